// "VTKERNEL": what the UI asks of the service for itself. Switching its start at log-in on or
// off, asking it to restart or exit, and starting a program.
//
// The channel is open to every local user by design, so whatever acts on the machine (starting
// a program, changing a start-up entry) is done only for a UI of the same user as the
// service; any other is refused with a log line. Sent commands are answered under their own
// name with a VtKernelResult; restart and exit are pushed to the UI that asked, and to no
// other: only the sender is known to want it, and one user's UI must not close another's.
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/EngineMessages.pb.h"
#include "suite/kernel_service/formats/vtkernel_payloads.h"
#include "suite/kernel_service/module.h"
#include "suite/kernel_service/probes/autostart.h"
#include "suite/log/log.h"

namespace kernel {
namespace {

const vt::WString kName = TEXT("VTKERNEL");
const vt::WString kAutoRun = TEXT("com_ui_autorun");
const vt::WString kRestartWindow = TEXT("com_ui_restartwindow");
const vt::WString kExitWindow = TEXT("com_ui_exitwindow");
const vt::WString kShellExecute = TEXT("com_ui_shellexecute");

class VtKernel : public Module {
 public:
  vt::WString Name() const override { return kName; }
  void Start(const ServiceContext& context) override {
    if (context.setting) m_strAutoStartPlace = context.setting("vtkernel.autostart");
  }

  void OnMessage(const Message& message) override {
    if (message.command == kAutoRun) {
      AutoRun(message);
    } else if (message.command == kRestartWindow) {
      WindowRequest(message, 2, TEXT("RestartWindow"), true);
    } else if (message.command == kExitWindow) {
      WindowRequest(message, 1, TEXT("ExitWindow"), false);
    } else if (message.command == kShellExecute) {
      RunProgram(message);
    } else {
      LogUnknownCommand(kName, message);
    }
  }

 private:
  static void Answer(const Message& message, VeltoEngine::Outcome outcome, const std::string& reason,
                     bool refused = false, uint32_t shellResult = 0) {
    VeltoEngine::VtKernelResult result;
    result.set_outcome(outcome);
    if (refused) result.set_refused(true);
    if (!reason.empty()) result.set_reason(reason);
    if (message.command == kShellExecute) result.set_shell_result(shellResult);
    std::string bytes;
    result.SerializeToString(&bytes);
    message.reply->Answer(message.command, bytes);
  }

  static void Fail(const Message& message, const std::string& reason) {
    WriteLog("VtKernel::OnMessage", __LINE__, 4, TEXT("[TidewellSvc] VTKERNEL: \"%s\" from %s failed: %S"),
             message.command.c_str(), message.source.c_str(), reason.c_str());
    Answer(message, VeltoEngine::OUTCOME_FAILED, reason);
  }

  // Only a UI of the service's own user may have it act on the machine.
  static bool MayActFor(const Message& message) {
    if (message.client && message.client->SameUserAsService()) return true;
    WriteLog("VtKernel::MayActFor", __LINE__, 4,
             TEXT("[TidewellSvc] VTKERNEL: refused \"%s\" from %s: it does not run as the service's user"),
             message.command.c_str(), message.source.c_str());
    Answer(message, VeltoEngine::OUTCOME_FAILED, "the UI does not run as the service's user", true);
    return false;
  }

  // The two words of the auto-run, restart and exit payloads.
  static bool Words(const Message& message, uint32_t* first, uint32_t* second) {
    std::string reason;
    if (formats::DecodeWords(message.payload, first, second, &reason)) return true;
    Fail(message, reason);
    return false;
  }

  void AutoRun(const Message& message) {
    uint32_t first = 0, value = 0;
    if (!MayActFor(message) || !Words(message, &first, &value)) return;
    if (first != 0) {
      Fail(message, "the first word is " + std::to_string(first) + ", not 0");
      return;
    }
    // The entry starts the program the UI runs: the process behind its subscription, whose id
    // the service has checked against the connection.
    const vt::WString program = probe::ProgramOfProcess(message.client->ProcessId());
    if (program.empty()) {
      Fail(message, "the UI's program is not known (has it subscribed?)");
      return;
    }
    std::string reason;
    if (!probe::SetAutoStart(m_strAutoStartPlace, program, value != 0, &reason)) {
      Fail(message, reason);
      return;
    }
    WriteLog("VtKernel::AutoRun", __LINE__, 2, TEXT("[TidewellSvc] VTKERNEL: start at log-in %S for %s"),
             value != 0 ? "on" : "off", program.c_str());
    Answer(message, VeltoEngine::OUTCOME_DONE, std::string());
  }

  static void WindowRequest(const Message& message, uint32_t expected, const vt::WChar* pushed, bool restart) {
    uint32_t first = 0, second = 0;
    if (!Words(message, &first, &second)) return;
    if (first != expected || second != 1) {
      Fail(message, "the words are " + std::to_string(first) + ", " + std::to_string(second) + ", not " +
                        std::to_string(expected) + ", 1");
      return;
    }
    VeltoEngine::VtKernelWindowRequest request;
    request.set_restart(restart);
    std::string bytes;
    request.SerializeToString(&bytes);
    if (!message.client || !message.client->Push(kName, pushed, bytes)) {
      Fail(message, "the UI has no subscription to push to");
      return;
    }
    Answer(message, VeltoEngine::OUTCOME_DONE, std::string());
  }

  static void RunProgram(const Message& message) {
    if (!MayActFor(message)) return;
    formats::ShellRequest request;
    std::string reason;
    if (!formats::DecodeShellRequest(message.payload, &request, &reason)) {
      Fail(message, reason);
      return;
    }
    using namespace win32;
    const auto started = reinterpret_cast<uintptr_t>(ShellExecuteW(
        nullptr, nullptr, request.file.c_str(), request.parameters.empty() ? nullptr : request.parameters.c_str(),
        nullptr, SW_SHOWNORMAL));
    const auto code = static_cast<uint32_t>(started);
    if (started <= 32) {
      WriteLog("VtKernel::RunProgram", __LINE__, 4,
               TEXT("[TidewellSvc] VTKERNEL: %s could not be started for %s (ShellExecuteW gave %u)"),
               request.file.c_str(), message.source.c_str(), code);
      Answer(message, VeltoEngine::OUTCOME_FAILED, "the program could not be started", false, code);
      return;
    }
    WriteLog("VtKernel::RunProgram", __LINE__, 2, TEXT("[TidewellSvc] VTKERNEL: started %s for %s"),
             request.file.c_str(), message.source.c_str());
    Answer(message, VeltoEngine::OUTCOME_DONE, std::string(), false, code);
  }

  std::string m_strAutoStartPlace;  // the "vtkernel.autostart" setting; empty for the default
};

}  // namespace
}  // namespace kernel

using kernel::VtKernel;
VELTO_KERNEL_MODULE(VtKernel)
