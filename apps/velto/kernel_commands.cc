/*
 * Runs the velto commands that talk to the kernel service directly: starting, stopping and
 * querying the service, posting or sending one raw message, and monitoring what the service
 * pushes. The raw commands first turn the payload argument into bytes, then open a Session. Only
 * ServiceStart lets the Session start a missing service. They then use the session's store
 * manager. When the Session is destroyed it closes the link and stops a service it started, unless
 * KeepService was called. Failures are reported on stderr and mapped to the exit codes of
 * exit_codes.h.
 */
#include "apps/velto/kernel_commands.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "apps/velto/decode.h"
#include "apps/velto/exit_codes.h"
#include "apps/velto/listener.h"
#include "apps/velto/session.h"

namespace velto {
namespace {

// Callers treat any nonzero result as a failure and return it unchanged, so an interrupt during
// startup is told apart from a service that cannot be reached.
int Opened(Session& session, bool mayStart) {
  std::string error;
  if (session.Open(mayStart, &error)) return kExitOk;
  std::fprintf(stderr, "velto: %s\n", error.c_str());
  return session.Interrupted() ? kExitInterrupted : kExitNoService;
}

// Local wall time as HH:MM:SS.mmm; the milliseconds are the epoch count modulo 1000, so 1234567 ms
// gives 567.
std::string Clock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

// An empty argument means no payload and succeeds with empty bytes. "@data.bin" reads that whole
// file. Anything else must parse as hex.
bool ReadPayloadArgument(const std::string& argument, std::string* bytes) {
  bytes->clear();
  if (argument.empty()) return true;
  if (argument[0] == '@') {
    std::ifstream file(argument.substr(1), std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "velto: cannot read the payload file %s\n", argument.c_str() + 1);
      return false;
    }
    // Stream-buffer iterators copy every byte, including whitespace and zero bytes, which
    // formatted extraction would skip.
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
  }
  if (!ParseHex(argument, bytes)) {
    std::fprintf(stderr, "velto: the payload must be hex bytes (\"0a 1b\", \"0a1b\") or @FILE\n");
    return false;
  }
  return true;
}

int ServiceStart() {
  Session session;
  // Only this command passes mayStart as true.
  if (const int code = Opened(session, true)) return code;
  std::printf(session.StartedService() ? "the kernel service has started\n" : "the kernel service was running\n");
  // Clears the started flag so the Session destructor does not run the stop program.
  session.KeepService();  // asked for: it outlives this command
  return kExitOk;
}

int ServiceStop() {
  // Runs in a separate process; -1 means that process could not be launched at all, and any other
  // nonzero exit is a failure with no further message here.
  const int code = Session::RunServiceProgram("--stop");
  if (code < 0) {
    std::fprintf(stderr, "velto: the service program could not be run\n");
    return kExitFailed;
  }
  if (code != 0) return kExitFailed;
  std::printf("the kernel service is not running\n");
  return kExitOk;
}

int ServiceStatus() {
  const int code = Session::RunServiceProgram("--status");  // prints the service's figures
  if (code < 0) {
    std::fprintf(stderr, "velto: the service program could not be run\n");
    return kExitFailed;
  }
  // Every nonzero exit of the status run is read as "not running".
  return code == 0 ? kExitOk : kExitNoService;
}

int PostRaw(const std::string& module, const std::string& command, const std::string& payload) {
  std::string bytes;
  // The payload is checked before any session opens, so a bad argument never touches the service.
  if (!ReadPayloadArgument(payload, &bytes)) return kExitUsage;
  Session session;
  if (const int code = Opened(session, false)) return code;
  // An empty payload goes as a null pointer with size 0; const_cast only fits the API's non-const
  // pointer type, and `bytes` outlives the call.
  const int posted = session.Store()->PostKrnMsg(vt::Utf8ToUtf16(module), vt::Utf8ToUtf16(command),
                                                 bytes.empty() ? nullptr : const_cast<char*>(bytes.data()),
                                                 static_cast<unsigned long>(bytes.size()), vt::WString());
  if (posted != 1) {
    std::fprintf(stderr, "velto: the message could not be handed to the kernel channel\n");
    return kExitFailed;
  }
  return kExitOk;
}

int SendRaw(const std::string& module, const std::string& command, const std::string& payload) {
  std::string bytes;
  if (!ReadPayloadArgument(payload, &bytes)) return kExitUsage;
  Session session;
  if (const int code = Opened(session, false)) return code;
  CMsg answer;
  const int answered = session.Store()->SendKrnMsg(vt::Utf8ToUtf16(module), vt::Utf8ToUtf16(command),
                                                   bytes.empty() ? nullptr : const_cast<char*>(bytes.data()),
                                                   static_cast<unsigned long>(bytes.size()), answer);
  // A result other than 1 means no answer was filled into `answer`.
  if (answered != 1) {
    std::printf("no answer (the request ended without one, or the channel was lost)\n");
    return kExitFailed;
  }
  std::printf("%s\n", DescribeMessage(answer).c_str());
  return kExitOk;
}

int Monitor(const std::string& module, const std::string& command, const std::string& payload) {
  // A command without a module is already rejected by the parser; this check covers the other half
  // of the pair.
  if (!module.empty() && command.empty()) {
    std::fprintf(stderr, "velto: monitor MODULE needs a COMMAND to post\n");
    return kExitUsage;
  }
  std::string bytes;
  if (!ReadPayloadArgument(payload, &bytes)) return kExitUsage;
  Session session;
  if (const int code = Opened(session, false)) return code;
  // Each line is flushed so that piped output shows up as the message arrives.
  FunctionListener printer(TEXT("velto-monitor"), [](const CMsg& message) {
    std::printf("%s %s\n", Clock().c_str(), DescribeMessage(message).c_str());
    std::fflush(stdout);
  });
  std::fprintf(stderr, "velto: monitoring the kernel link; Ctrl-C ends\n");
  if (!module.empty() &&
      session.Store()->PostKrnMsg(vt::Utf8ToUtf16(module), vt::Utf8ToUtf16(command),
                                  bytes.empty() ? nullptr : const_cast<char*>(bytes.data()),
                                  static_cast<unsigned long>(bytes.size()), vt::WString()) != 1) {
    std::fprintf(stderr, "velto: the message could not be handed to the kernel channel\n");
    return kExitFailed;
  }
  // The done test never holds and no time limit is given, so the loop ends only on Ctrl-C or
  // channel loss.
  const Session::LoopEnd end = session.Run([] { return false; });
  if (end == Session::LoopEnd::kChannelLost) {
    std::fprintf(stderr, "velto: the kernel service has gone\n");
    return kExitServiceLost;
  }
  // Ctrl-C is the normal way to end a monitor, so it counts as success.
  return end == Session::LoopEnd::kInterrupted ? kExitOk : kExitFailed;
}

}  // namespace velto
