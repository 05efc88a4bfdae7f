// TidewellSvc: the kernel service.
//
//   TidewellSvc -s [--set key=value ...]   serve the kernel channel until stopped
//   TidewellSvc --stop                     stop the running service, wait until it has ended
//   TidewellSvc --status                   tell whether a service runs
//
// One service runs per machine: a second "-s" finds the channel served, says so in its log
// and ends with 0. The log goes to the file VELTO_SERVICE_LOG names, else to TidewellSvc.log
// beside the program. Exit codes: 0 done (or running, for --status), 1 failed, 2 bad
// arguments, 3 not running (--status).
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "ipc/client_channel.h"
#include "protocol/EngineMessages.pb.h"
#include "store/krn_msg.h"
#include "suite/kernel_service/kernel_service.h"
#include "suite/kernel_service/probes/process_probe.h"
#include "suite/log/log.h"

using namespace win32;

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;
constexpr uint32_t kStopLimitMs = 30000;

const WCHAR kSelfName[] = TEXT("TidewellSvc");

void Usage() {
  std::fprintf(stderr,
               "usage: TidewellSvc -s [--set key=value ...]   serve the kernel channel\n"
               "       TidewellSvc --stop                     stop the running service\n"
               "       TidewellSvc --status                   tell whether it runs\n");
}

std::string Environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : std::string();
}

void OpenLog() {
  const std::string configured = Environment("VELTO_SERVICE_LOG");
  const vt::WString path =
      configured.empty() ? vt::ExecutableDirectory() + TEXT("TidewellSvc.log") : vt::Utf8ToUtf16(configured);
  LogSetFile(path.c_str());
}

// A sent KrnMsg to the running service's Diagnostics module; its last answer, if any.
class ServiceLine {
 public:
  ServiceLine() {
    m_pChannel = ipc::GetClientChannel(KRN_UI_protocol::kKernelChannelName, 0, GetModuleHandleW(nullptr),
                                       std::function<void()>(), 1);
  }
  ~ServiceLine() {
    if (m_pChannel != nullptr) ipc::CloseChannel(m_pChannel);
  }
  bool Connected() const { return m_pChannel != nullptr; }
  bool Send(const WCHAR* command, const std::string& payload, std::string* answer) {
    KRN_UI_protocol::Msg::KrnMsg record;
    record.dwType = KRN_UI_protocol::Msg::kSent;
    record.msg.SetTarget(TEXT("Diagnostics"));
    record.msg.SetSource(kSelfName);
    record.msg.SetPayload(payload.data(), static_cast<DWORD>(payload.size()));
    record.msg.SetCommand(command);
    ipc::RequestHandleData* request = ipc::SendRequest(m_pChannel, KRN_UI_protocol::kKrnMsgName, &record, nullptr, nullptr);
    if (request == nullptr) return false;
    bool answered = false;
    while (ipc::WaitResponse(request, -1)) {
      KRN_UI_protocol::Msg::KrnMsg received;
      if (!ipc::GetResponse(request, &received)) continue;
      answered = true;
      if (answer != nullptr && received.msg.GetPayload() != nullptr) {
        answer->assign(reinterpret_cast<const char*>(received.msg.GetPayload()), received.msg.GetPayloadSize());
      }
    }
    ipc::CloseRequest(request);
    return answered;
  }

 private:
  ipc::ChannelHandleData* m_pChannel = nullptr;
};

int Serve(const std::map<std::string, std::string>& settings) {
  kernel::KernelService::Options options;
  options.context.programFolder = vt::ExecutableDirectory();
  options.context.setting = [settings](const std::string& key) {
    auto found = settings.find(key);
    if (found != settings.end()) return found->second;
    std::string variable = "VELTO_";
    for (char c : key) variable.push_back(c == '.' || c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return Environment(variable);
  };
  kernel::KernelService service(std::move(options));
  switch (service.Start()) {
    case kernel::KernelService::StartResult::kAlreadyServed:
      WriteLog("TidewellSvc", __LINE__, 2, TEXT("[TidewellSvc] the kernel channel is served already: this one ends"));
      return kExitDone;
    case kernel::KernelService::StartResult::kFailed:
      return kExitFailed;
    case kernel::KernelService::StartResult::kServing:
      break;
  }
  service.WaitForStopRequest();
  service.Stop();
  return kExitDone;
}

int Stop() {
  uint32_t processId = 0;
  {
    ServiceLine line;
    if (!line.Connected()) return kExitDone;  // nothing runs
    std::string answer;
    VeltoEngine::DiagStats stats;
    if (line.Send(TEXT("Stats"), std::string(), &answer) && stats.ParseFromString(answer)) processId = stats.process_id();
    line.Send(TEXT("Stop"), std::string(), nullptr);
  }
  if (!kernel::probe::WaitForProcessExit(processId, kStopLimitMs)) {
    std::fprintf(stderr, "TidewellSvc: the service (process %u) did not end\n", processId);
    return kExitFailed;
  }
  return kExitDone;
}

int Status() {
  ServiceLine line;
  std::string answer;
  VeltoEngine::DiagStats stats;
  if (!line.Connected() || !line.Send(TEXT("Stats"), std::string(), &answer) || !stats.ParseFromString(answer)) {
    std::printf("not running\n");
    return kExitNotRunning;
  }
  std::printf("running: process %u, %u subscriptions, %llu requests, %llu pushed\n", stats.process_id(),
              stats.subscriptions(), static_cast<unsigned long long>(stats.requests()),
              static_cast<unsigned long long>(stats.pushed()));
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  OpenLog();
  std::string mode;
  std::map<std::string, std::string> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-s" || arg == "--stop" || arg == "--status") {
      if (!mode.empty()) {
        Usage();
        return kExitUsage;
      }
      mode = arg;
    } else if (arg == "--set" && i + 1 < argc) {
      const std::string pair = argv[++i];
      const size_t equals = pair.find('=');
      if (equals == std::string::npos || equals == 0) {
        Usage();
        return kExitUsage;
      }
      settings[pair.substr(0, equals)] = pair.substr(equals + 1);
    } else {
      Usage();
      return kExitUsage;
    }
  }
  if (mode == "-s") {
    kernel::probe::SetUpAllocatorForLongRun();  // before the serving threads start
    const int code = Serve(settings);
#ifdef _WIN32
    // Everything the service opened is closed and its log written by now. Under Wine the C
    // runtime's exit path after that sometimes never returns (seen as a service that logged
    // "stopped" and went on running), and `--stop` waits for the process itself: end it here.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
    return code;
  }
  if (mode == "--stop") return Stop();
  if (mode == "--status") return Status();
  Usage();
  return kExitUsage;
}
