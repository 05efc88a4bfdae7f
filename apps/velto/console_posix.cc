#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <cerrno>
#include <thread>

#include "apps/velto/console.h"

namespace velto {
namespace {

// The handler only writes a byte (all a signal handler may safely do); a thread of ours turns
// it into a window message. Handlers, unlike blocked signals, are not inherited by the programs
// this process starts (the service among them).
int g_wakeWrite = -1;

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = write(g_wakeWrite, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

void RouteInterruptsTo(win32::HWND window, win32::UINT message) {
  int fds[2];
  if (pipe(fds) != 0) return;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_wakeWrite = fds[1];
  const int readEnd = fds[0];
  std::thread([readEnd, window, message] {
    char byte;
    for (;;) {
      const ssize_t n = read(readEnd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      win32::PostMessageW(window, message, 0, 0);
    }
  }).detach();  // lives as long as the process: nothing of it needs an orderly end
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool OutputIsTerminal() {
  if (!isatty(STDOUT_FILENO)) return false;
  const char* term = getenv("TERM");
  return term != nullptr && *term != 0 && std::string(term) != "dumb";
}

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
  return 80;
}

}  // namespace velto
