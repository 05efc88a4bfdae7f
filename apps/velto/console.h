// What velto needs of the console: Ctrl-C as a window message, and whether the output is a
// terminal (live progress) or not (plain lines). One file per target.
#pragma once

#include "platform/win32.h"

namespace velto {

// From now on an interrupt (Ctrl-C; on posix also SIGTERM and SIGHUP) posts `message` to
// `window` instead of ending the process. Call once, on the UI thread.
void RouteInterruptsTo(win32::HWND window, win32::UINT message);

// True when standard output is a terminal that understands cursor movement.
bool OutputIsTerminal();
// The terminal's width in columns (80 when unknown).
int TerminalColumns();

}  // namespace velto
