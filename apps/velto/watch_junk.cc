// The junk scan of CleanerEngine.
#include "apps/velto/engine_watch.h"
#include "protocol/EngineMessages.pb.h"

namespace velto {
namespace {

// An unknown category is shown by number, for example "category 7".
std::string CategoryName(int category) {
  switch (category) {
    case VeltoEngine::CLEANER_TEMP: return "temporary files";
    case VeltoEngine::CLEANER_CACHE: return "caches";
    case VeltoEngine::CLEANER_THUMBNAILS: return "thumbnails";
    case VeltoEngine::CLEANER_TRASH: return "trash";
    default: return "category " + std::to_string(category);
  }
}

// Watches the junk scan of CleanerEngine. Progress messages of the exam scan feed Progress, and
// its done message feeds Finish and is kept. Summarize and Json are built from that kept result.
class JunkScan : public EngineWatch {
 public:
  std::string Title() const override { return "junk files"; }
  std::string Module() const override { return "CleanerEngine"; }
  void Start(CVeltoStoreMgr& store) override { store.DoExamCleanScan(); }
  void Stop(CVeltoStoreMgr& store) override { store.DoExamCleanScanStop(); }

  void OnMessage(const std::string& command, const std::string& payload) override {
    if (command == "CleanerProgress") {
      VeltoEngine::CleanerProgress progress;
      // Payloads that fail to parse, or that belong to another cleaner job, are ignored.
      if (!progress.ParseFromString(payload) || progress.job() != VeltoEngine::CLEANER_EXAM_SCAN) return;
      Progress(static_cast<int>(progress.percent()), CategoryName(progress.category()) + ": " +
                                                          std::to_string(progress.files()) + " files, " +
                                                          Bytes(progress.bytes()));
    } else if (command == "CleanerScanDone") {
      VeltoEngine::CleanerScanDone done;
      if (!done.ParseFromString(payload) || done.job() != VeltoEngine::CLEANER_EXAM_SCAN) return;
      // Kept for every outcome, so stopped or failed scans still summarize their categories.
      m_result = done;
      switch (done.outcome()) {
        case VeltoEngine::OUTCOME_DONE:
          Finish(std::to_string(done.files()) + " files, " + Bytes(done.bytes()));
          break;
        case VeltoEngine::OUTCOME_STOPPED: Finish("stopped"); break;
        default: Finish("failed: " + done.reason()); break;
      }
    }
  }

  void Summarize(std::vector<SummaryRow>* rows) const override {
    // Without a done message the result is the default message with no outcome, so one row reports
    // the outcome text or "no result".
    if (!m_result.has_outcome()) {
      rows->push_back({"Junk files", Outcome().empty() ? "no result" : Outcome(), ""});
      return;
    }
    for (const auto& category : m_result.categories()) {
      std::string found;
      switch (category.state()) {
        case VeltoEngine::CLEANER_PLACE_MISSING: found = "(no such place)"; break;
        case VeltoEngine::CLEANER_PLACE_UNREADABLE: found = "(unreadable)"; break;
        case VeltoEngine::CLEANER_PLACE_NOT_REACHED: found = "(not reached)"; break;
        default: found = std::to_string(category.files()) + " files, " + Bytes(category.bytes()); break;
      }
      // An action is offered only for categories with files.
      rows->push_back({"Junk: " + CategoryName(category.category()), found,
                       category.files() > 0 ? "delete, freeing " + Bytes(category.bytes()) : ""});
    }
    // A scan that did not finish adds one more row naming how it ended.
    if (m_result.outcome() != VeltoEngine::OUTCOME_DONE) rows->push_back({"Junk files", Outcome(), ""});
  }

  nlohmann::json Json() const override {
    // Without a done message this is the JSON of a default message, with only outcome_text added.
    nlohmann::json json = ToJson(m_result);
    json["outcome_text"] = Outcome();
    return json;
  }

 private:
  VeltoEngine::CleanerScanDone m_result;
};

}  // namespace

std::unique_ptr<EngineWatch> WatchJunkScan() { return std::unique_ptr<EngineWatch>(new JunkScan); }

}  // namespace velto
