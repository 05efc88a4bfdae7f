// The update (leak) scan of LeakRepair, a simulation over the service's update catalogue.
#include "apps/velto/engine_watch.h"
#include "protocol/LeakRepair.pb.h"

namespace velto {
namespace {

// Counts scan notices as they arrive and keeps the final OUTDATA_SCANLEAK message, which Summarize
// and Json read later.
class LeakScan : public EngineWatch {
 public:
  std::string Title() const override { return "updates (simulated)"; }
  std::string Module() const override { return "LeakRepair"; }
  void Start(CVeltoStoreMgr& store) override {
    // Resetting here means a watch restarted after a reconnection counts from zero again instead
    // of adding to the old counts.
    m_nChecked = m_nMissing = 0;
    store.DoExamLeakScan();
  }
  void Stop(CVeltoStoreMgr& store) override { store.DoExamLeakScanStop(); }

  void OnMessage(const std::string& command, const std::string& payload) override {
    if (command == "Exam_Leak_Scan_Notify") {
      LeakRepair::NOTIFYDATA_SCANLEAK notify;
      // A notice that fails to parse is dropped and not counted.
      if (!notify.ParseFromString(payload)) return;
      ++m_nChecked;
      // Every parsed notice counts as checked, and those with a nonzero bupdate also count as
      // missing; 40 notices with 3 flagged read "40 checked, 3 missing".
      if (notify.bupdate() != 0) ++m_nMissing;
      Progress(-1, std::to_string(m_nChecked) + " checked, " + std::to_string(m_nMissing) + " missing");
    } else if (command == "Exam_Leak_Scan_Result" || command == "Exam_Leak_Scan_Stopped") {
      // The result and the stopped message share one payload type; if the payload fails to parse,
      // the watch stays unfinished.
      if (!m_result.ParseFromString(payload)) return;
      m_bScanned = true;
      // The command is tested before bsuccess, so a stopped scan reads "stopped" whatever its
      // header says.
      if (command == "Exam_Leak_Scan_Stopped") {
        Finish("stopped");
      } else if (m_result.header().bsuccess() != 0) {
        Finish(std::to_string(m_result.hotfixinfo_size()) + " updates missing");
      } else {
        Finish("failed (see the service's log)");
      }
    }
  }

  void Summarize(std::vector<SummaryRow>* rows) const override {
    if (!m_bScanned || m_result.header().bsuccess() == 0) {
      rows->push_back({"Updates (simulated)", Outcome().empty() ? "no result" : Outcome(), ""});
      return;
    }
    int serious = 0;
    uint64_t bytes = 0;
    for (const auto& hotfix : m_result.hotfixinfo()) {
      // Counts the serious hotfixes and sums dwfilesize over all listed hotfixes, which gives the
      // size in the suggested action.
      serious += hotfix.elevel() == LeakRepair::HOTFIXLEVEL_SERIOUS ? 1 : 0;
      bytes += hotfix.dwfilesize();
    }
    const int missing = m_result.hotfixinfo_size();
    // The suggestion column stays empty when nothing is missing.
    rows->push_back({"Updates (simulated)", std::to_string(missing) + " missing, " + std::to_string(serious) + " serious",
                     missing > 0 ? "install " + std::to_string(missing) + " updates (" + Bytes(bytes) + ")" : ""});
  }

  nlohmann::json Json() const override {
    nlohmann::json json = ToJson(m_result);
    json["outcome_text"] = Outcome();
    return json;
  }

 private:
  LeakRepair::OUTDATA_SCANLEAK m_result;
  bool m_bScanned = false;
  int m_nChecked = 0;
  int m_nMissing = 0;
};

}  // namespace

std::unique_ptr<EngineWatch> WatchLeakScan() { return std::unique_ptr<EngineWatch>(new LeakScan); }

}  // namespace velto
