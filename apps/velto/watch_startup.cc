// The startup scan and boot time of SysOptEngine.
#include <cstdio>

#include "apps/velto/engine_watch.h"
#include "protocol/EngineMessages.pb.h"

namespace velto {
namespace {

// Finishes only after two separate answers have parsed, the boot time and the scan result,
// whichever order they arrive in.
class StartupScan : public EngineWatch {
 public:
  std::string Title() const override { return "startup entries"; }
  std::string Module() const override { return "SysOptEngine"; }
  void Start(CVeltoStoreMgr& store) override {
    // Both requests go out together, and the engine answers each with its own command.
    store.DoGetBootTime();
    store.DoExamOptScan();
  }
  void Stop(CVeltoStoreMgr& store) override { store.DoExamOptScanStop(); }

  void OnMessage(const std::string& command, const std::string& payload) override {
    if (command == "BootTime") {
      // A boot payload that fails to parse leaves m_bBoot false, so the watch does not finish
      // until a later BootTime parses.
      m_bBoot = m_boot.ParseFromString(payload);
    } else if (command == "Exam_Opt_Scan_Progress") {
      VeltoEngine::OptScanProgress progress;
      if (!progress.ParseFromString(payload)) return;
      Progress(-1, progress.place() + ": " + std::to_string(progress.entries()) + " entries, " +
                       std::to_string(progress.broken()) + " broken");
    } else if (command == "Exam_Opt_Scan_Result") {
      // A result that fails to parse leaves m_bScanned false, which keeps the watch waiting.
      if (!m_result.ParseFromString(payload)) return;
      m_bScanned = true;
    }
    // This is checked after every message, and the !Done() test keeps Finish from being called
    // twice once both parts are in.
    if (m_bScanned && m_bBoot && !Done()) {
      switch (m_result.outcome()) {
        case VeltoEngine::OUTCOME_DONE:
          Finish(std::to_string(m_result.entries_size()) + " entries, " + std::to_string(m_result.broken()) + " broken");
          break;
        case VeltoEngine::OUTCOME_STOPPED: Finish("stopped"); break;
        default: Finish("failed: " + m_result.reason()); break;
      }
    }
  }

  void Summarize(std::vector<SummaryRow>* rows) const override {
    if (m_bBoot) {
      // With 9,000 seconds of uptime: 9000/3600 gives 2 h, and 9000/60 is 150, which mod 60 is 30,
      // so the row reads "up 2 h 30 min".
      std::string boot = "up " + std::to_string(m_boot.uptime_seconds() / 3600) + " h " +
                         std::to_string(m_boot.uptime_seconds() / 60 % 60) + " min";
      if (m_boot.durations_known()) {
        char took[48];
        // A total_ms of 12,345 prints ", last boot took 12.3 s"; the 48-byte buffer leaves room
        // for long figures, and snprintf truncates anything longer.
        std::snprintf(took, sizeof took, ", last boot took %.1f s", m_boot.total_ms() / 1000.0);
        boot += took;
      }
      rows->push_back({"Boot", boot, ""});
    }
    // The boot row is added independently, so it can appear even when the scan gave no result.
    if (!m_bScanned) {
      rows->push_back({"Startup entries", Outcome().empty() ? "no result" : Outcome(), ""});
      return;
    }
    rows->push_back({"Startup entries", std::to_string(m_result.entries_size()) + " entries, " +
                                            std::to_string(m_result.broken()) + " broken",
                     m_result.broken() > 0 ? "move " + std::to_string(m_result.broken()) +
                                                 " broken entries to the backup (restorable)"
                                           : ""});
  }

  nlohmann::json Json() const override {
    nlohmann::json json;
    json["scan"] = ToJson(m_result);
    // The boot part is left out when no boot time parsed, while the scan part is always present.
    if (m_bBoot) json["boot"] = ToJson(m_boot);
    json["outcome_text"] = Outcome();
    return json;
  }

 private:
  VeltoEngine::OptScanResult m_result;
  VeltoEngine::OptBootTime m_boot;
  bool m_bScanned = false;
  bool m_bBoot = false;
};

}  // namespace

std::unique_ptr<EngineWatch> WatchStartupScan() { return std::unique_ptr<EngineWatch>(new StartupScan); }

}  // namespace velto
