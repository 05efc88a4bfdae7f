#include <windows.h>

#include <io.h>

#include "apps/velto/console.h"

namespace velto {
namespace {

HWND g_window = nullptr;
UINT g_message = 0;

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    PostMessageW(g_window, g_message, 0, 0);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void RouteInterruptsTo(HWND window, UINT message) {
  g_window = window;
  g_message = message;
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

bool OutputIsTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  // Cursor movement needs virtual-terminal processing (Windows 10 and later, and Wine).
  return SetConsoleMode(out, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 20) return columns;
  }
  return 80;
}

}  // namespace velto
