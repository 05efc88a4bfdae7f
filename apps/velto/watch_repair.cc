// The broken-shortcut scan of SysRepair.
#include "apps/velto/engine_watch.h"
#include "protocol/EngineMessages.pb.h"

namespace velto {
namespace {

// Shows progress per place while the scan runs, then keeps the final RepairScanResult for the
// summary and the JSON.
class RepairScan : public EngineWatch {
 public:
  std::string Title() const override { return "broken shortcuts"; }
  std::string Module() const override { return "SysRepair"; }
  void Start(CVeltoStoreMgr& store) override { store.DoExamSysRepairScan(); }

  void OnMessage(const std::string& command, const std::string& payload) override {
    if (command == "ExamSysRepairScan_Progress") {
      VeltoEngine::RepairScanProgress progress;
      // A progress payload that fails to parse is ignored; the progress shown is the last one that
      // parsed.
      if (!progress.ParseFromString(payload)) return;
      Progress(-1, progress.place() + ": " + std::to_string(progress.checked()) + " checked, " +
                       std::to_string(progress.broken()) + " broken");
    } else if (command == "ExamSysRepairScan_Result") {
      if (!m_result.ParseFromString(payload)) return;
      m_bScanned = true;
      // OUTCOME_DONE reports the counts and OUTCOME_STOPPED reads "stopped"; any other outcome
      // appends the engine's reason text.
      switch (m_result.outcome()) {
        case VeltoEngine::OUTCOME_DONE:
          Finish(std::to_string(m_result.checked()) + " checked, " + std::to_string(m_result.broken_size()) + " broken");
          break;
        case VeltoEngine::OUTCOME_STOPPED: Finish("stopped"); break;
        default: Finish("failed: " + m_result.reason()); break;
      }
    }
  }

  void Summarize(std::vector<SummaryRow>* rows) const override {
    // m_bScanned becomes true only once a result has parsed; before that the row shows the finish
    // text, or "no result".
    if (!m_bScanned) {
      rows->push_back({"Shortcuts", Outcome().empty() ? "no result" : Outcome(), ""});
      return;
    }
    // checked is a count the engine reports, while broken is the number of listed entries, so the
    // two need not add up.
    rows->push_back({"Shortcuts", std::to_string(m_result.checked()) + " checked, " +
                                      std::to_string(m_result.broken_size()) + " broken",
                     m_result.broken_size() > 0 ? "review the broken ones (velto check --json lists them)" : ""});
  }

  nlohmann::json Json() const override {
    // Without a parsed result, this serializes a default-constructed RepairScanResult.
    nlohmann::json json = ToJson(m_result);
    json["outcome_text"] = Outcome();
    return json;
  }

 private:
  VeltoEngine::RepairScanResult m_result;
  bool m_bScanned = false;
};

}  // namespace

std::unique_ptr<EngineWatch> WatchRepairScan() { return std::unique_ptr<EngineWatch>(new RepairScan); }

}  // namespace velto
