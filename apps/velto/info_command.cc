// velto info [--watch]: what the SystemInformation engine tells of this machine.
#include <cstdio>
#include <string>
#include <vector>

#include "apps/velto/console.h"
#include "apps/velto/decode.h"
#include "apps/velto/engine_commands.h"
#include "apps/velto/engine_watch.h"
#include "apps/velto/exit_codes.h"
#include "apps/velto/listener.h"
#include "apps/velto/session.h"
#include "protocol/EngineMessages.pb.h"

namespace velto {
namespace {

// How long one round of requests may wait for its answers.
constexpr win32::DWORD kAnswerLimitMs = 15000;
// The period of the --watch refresh, counted from when each round's requests go out.
constexpr win32::DWORD kRefreshMs = 1000;

// Days, then hours:minutes, with seconds dropped. For example, 93784 s gives "1 d 02:03".
std::string Duration(uint64_t seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu d %02llu:%02llu", static_cast<unsigned long long>(seconds / 86400),
                static_cast<unsigned long long>(seconds / 3600 % 24), static_cast<unsigned long long>(seconds / 60 % 60));
  return text;
}

std::vector<std::string> StaticLines(const VeltoEngine::InfoStatic& info) {
  std::vector<std::string> lines;
  // The runtime is appended only when the engine reports one.
  lines.push_back("System:   " + info.os_name() + " (" + info.os_version() + ", " + info.architecture() + ")" +
                  (info.runtime().empty() ? "" : " on " + info.runtime()));
  lines.push_back("Machine:  " + info.machine_name());
  lines.push_back("CPU:      " + info.cpu_model() + ", " + std::to_string(info.logical_cores()) + " logical cores");
  lines.push_back("Memory:   " + Bytes(info.memory_total_bytes()));
  for (const auto& disk : info.disks()) {
    lines.push_back("Disk:     " + disk.mount() + " (" + disk.file_system() + ") " + Bytes(disk.free_bytes()) +
                    " free of " + Bytes(disk.total_bytes()));
  }
  return lines;
}

// Network lines are added only when the flow answer parsed, so a missing or bad flow answer leaves
// just the CPU and memory lines.
std::vector<std::string> DynamicLines(const VeltoEngine::InfoDynamic& dynamic, const VeltoEngine::InfoNetFlow& flow,
                                      bool haveFlow) {
  std::vector<std::string> lines;
  char cpu[64];
  // %5.1f pads the number to five characters, so the column keeps its place between refreshes. For
  // example, 7.5 prints as "  7.5%".
  std::snprintf(cpu, sizeof cpu, "%5.1f%%", dynamic.cpu_load_percent());
  lines.push_back(std::string("CPU load: ") + cpu + "   processes: " + std::to_string(dynamic.process_count()) +
                  "   up: " + Duration(dynamic.uptime_seconds()));
  lines.push_back("Memory:   " + Bytes(dynamic.memory_used_bytes()) + " used of " + Bytes(dynamic.memory_total_bytes()));
  if (haveFlow) {
    for (const auto& nic : flow.interfaces()) {
      lines.push_back("Net " + nic.name() + ": in " + Bytes(nic.bytes_in_per_second()) + "/s, out " +
                      Bytes(nic.bytes_out_per_second()) + "/s");
    }
  }
  return lines;
}

}  // namespace

// The two failed paths of the open mirror those of Opened in engine_commands.
int Info(bool watch, bool json) {
  Session session;
  std::string error;
  if (!session.Open(true, &error)) {
    std::fprintf(stderr, "velto: %s\n", error.c_str());
    return session.Interrupted() ? kExitInterrupted : kExitNoService;
  }
  VeltoEngine::InfoStatic info;
  VeltoEngine::InfoDynamic dynamic;
  VeltoEngine::InfoNetFlow flow;
  bool haveStatic = false, haveDynamic = false, haveFlow = false;
  // Every pushed message passes through here, and only SystemInformation's three answers are kept.
  // Each have-flag records whether the latest answer of its kind parsed, so a bad answer clears it
  // again.
  FunctionListener listener(TEXT("velto-info"), [&](const CMsg& message) {
    if (Utf8(message.szSource) != "SystemInformation") return;
    const std::string command = Utf8(message.szCommand);
    const std::string payload = PayloadOf(message);
    if (command == "SysInfoStatic") haveStatic = info.ParseFromString(payload);
    if (command == "SysInfoDynamic") haveDynamic = dynamic.ParseFromString(payload);
    if (command == "SysFlowMonitor") haveFlow = flow.ParseFromString(payload);
  });
  CVeltoStoreMgr& store = *session.Store();
  // The three requests go out only after the listener exists, so no answer arrives before
  // something is listening for it.
  store.DoGetStaticSystemInfo();
  store.DoGetDynamicSystemInfo();
  store.DoGetNetFlowInfo();
  // Ends as soon as all three answers are in, or when the limit runs out with whatever has
  // arrived.
  Session::LoopEnd end = session.Run([&] { return haveStatic && haveDynamic && haveFlow; }, kAnswerLimitMs);
  if (end == Session::LoopEnd::kInterrupted) return kExitInterrupted;
  if (end == Session::LoopEnd::kChannelLost) {
    std::fprintf(stderr, "velto: the kernel service has gone\n");
    return kExitServiceLost;
  }
  // Only the static answer is required. A missing dynamic or network answer just leaves out its
  // lines or JSON keys.
  if (!haveStatic) {
    std::fprintf(stderr, "velto: the SystemInformation engine did not answer\n");
    return kExitFailed;
  }
  // JSON is printed only for a single reading. With --watch the output is always text, even when
  // JSON was asked for.
  if (json && !watch) {
    nlohmann::ordered_json document;
    document["static"] = ToJson(info);
    if (haveDynamic) document["dynamic"] = ToJson(dynamic);
    if (haveFlow) document["network"] = ToJson(flow);
    std::printf("%s\n", document.dump(2).c_str());
    return kExitOk;
  }
  for (const std::string& line : StaticLines(info)) std::printf("%s\n", line.c_str());
  if (haveDynamic) {
    for (const std::string& line : DynamicLines(dynamic, flow, haveFlow)) std::printf("%s\n", line.c_str());
  }
  if (!watch) return kExitOk;

  // Refreshed every second until Ctrl-C: in place on a terminal, a block per refresh elsewhere.
  const bool terminal = OutputIsTerminal();
  // Counts the lines already on screen, so the first refresh can move the cursor up over exactly
  // those lines.
  size_t shown = haveDynamic ? DynamicLines(dynamic, flow, haveFlow).size() : 0;
  for (;;) {
    // The flags are reset so that each round waits for fresh answers rather than ending at once on
    // the previous round's.
    haveDynamic = haveFlow = false;
    store.DoGetDynamicSystemInfo();
    store.DoGetNetFlowInfo();
    const win32::DWORD started = win32::GetTickCount();
    // A timeout here still redraws with what arrived, and Ctrl-C ends the watch with kExitOk,
    // unlike the first wait.
    end = session.Run([&] { return haveDynamic && haveFlow; }, kAnswerLimitMs);
    if (end == Session::LoopEnd::kInterrupted) return kExitOk;
    if (end == Session::LoopEnd::kChannelLost) {
      std::fprintf(stderr, "velto: the kernel service has gone\n");
      return kExitServiceLost;
    }
    const std::vector<std::string> lines = DynamicLines(dynamic, flow, haveFlow);
    // \x1b[nA moves the cursor up n lines, so after 3 lines it moves up 3 and the new block
    // overwrites the old one. \x1b[2K then clears each line, so a shorter line leaves no leftover
    // text.
    if (terminal && shown > 0) std::printf("\x1b[%zuA", shown);
    for (const std::string& line : lines) std::printf(terminal ? "\r\x1b[2K%s\n" : "%s\n", line.c_str());
    // Off a terminal each refresh is a separate block, separated by a blank line.
    if (!terminal) std::printf("\n");
    std::fflush(stdout);
    shown = lines.size();
    // Unsigned subtraction gives the right elapsed time even when GetTickCount wraps around.
    const win32::DWORD spent = win32::GetTickCount() - started;
    // Sleeps out the rest of the second with a predicate that never ends the wait early, and acts
    // only on an interruption. A round that took 300 ms waits 700 ms more, and a round slower than
    // a second refreshes at once.
    if (spent < kRefreshMs &&
        session.Run([] { return false; }, kRefreshMs - spent) == Session::LoopEnd::kInterrupted) {
      return kExitOk;
    }
  }
}

}  // namespace velto
