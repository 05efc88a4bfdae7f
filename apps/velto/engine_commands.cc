/*
 * Runs velto's health check and junk clean-up through a Session and WatchRun. Check runs five scan
 * watches in one run and prints either their JSON, keyed by module, or a summary table. Clean runs
 * the junk scan and shows what it found. It asks before deleting unless told not to, then runs a
 * JunkFixUp watch on the same session and lists the files it left alone. Opened turns a failed
 * Session::Open into a printed error and an exit code, so each command can return early.
 */
#include "apps/velto/engine_commands.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "apps/velto/console.h"
#include "apps/velto/decode.h"
#include "apps/velto/exit_codes.h"
#include "apps/velto/listener.h"
#include "apps/velto/session.h"
#include "apps/velto/summary_table.h"
#include "apps/velto/watch_runner.h"
#include "protocol/EngineMessages.pb.h"

namespace velto {
namespace {

// Returns 0 on success, so callers can write if (const int code = Opened(session)). An open that
// fails because of an interruption reports kExitInterrupted rather than kExitNoService.
int Opened(Session& session) {
  std::string error;
  if (session.Open(true, &error)) return kExitOk;
  std::fprintf(stderr, "velto: %s\n", error.c_str());
  return session.Interrupted() ? kExitInterrupted : kExitNoService;
}

// The fix-up of the junk the last scan found.
class JunkFixUp : public EngineWatch {
 public:
  std::string Title() const override { return "junk clean-up"; }
  std::string Module() const override { return "CleanerEngine"; }
  void Start(CVeltoStoreMgr& store) override { store.DoExamCleanFixUp(); }
  void Stop(CVeltoStoreMgr& store) override { store.DoExamCleanFixupStop(); }
  // Only CleanerProgress and CleanerFixUpDone are handled. Messages for any job other than
  // CLEANER_EXAM_FIXUP, or that fail to parse, are ignored and leave the watch as it was.
  void OnMessage(const std::string& command, const std::string& payload) override {
    if (command == "CleanerProgress") {
      VeltoEngine::CleanerProgress progress;
      if (!progress.ParseFromString(payload) || progress.job() != VeltoEngine::CLEANER_EXAM_FIXUP) return;
      Progress(static_cast<int>(progress.percent()),
               std::to_string(progress.files()) + " files deleted, " + Bytes(progress.bytes()) + " freed");
    } else if (command == "CleanerFixUpDone") {
      // A payload that fails to parse, or that belongs to another job, returns before Finish, so
      // the watch keeps running.
      if (!m_result.ParseFromString(payload) || m_result.job() != VeltoEngine::CLEANER_EXAM_FIXUP) return;
      const std::string freed = std::to_string(m_result.files_deleted()) + " files deleted, " +
                                Bytes(m_result.bytes_freed()) + " freed";
      // Any outcome other than done or stopped counts as a failure and is reported with the
      // engine's reason.
      switch (m_result.outcome()) {
        case VeltoEngine::OUTCOME_DONE: Finish(freed); break;
        case VeltoEngine::OUTCOME_STOPPED: Finish("stopped: " + freed); break;
        default: Finish("failed: " + m_result.reason()); break;
      }
    }
  }
  void Summarize(std::vector<SummaryRow>* rows) const override {
    rows->push_back({"Deleted", std::to_string(m_result.files_deleted()) + " files, " + Bytes(m_result.bytes_freed()), ""});
    // The row appears only when some files failed, so a clean run shows only the Deleted row.
    if (m_result.failed() > 0) {
      rows->push_back({"Left alone", std::to_string(m_result.failed()) + " files (changed, gone or refused)", ""});
    }
  }
  nlohmann::json Json() const override { return ToJson(m_result); }
  const VeltoEngine::CleanerFixUpDone& Result() const { return m_result; }

 private:
  VeltoEngine::CleanerFixUpDone m_result;
};

// Maps the engine's failure codes to the words shown after "left alone". Any code not listed shows
// as "error".
std::string FailureReason(int reason) {
  switch (reason) {
    case VeltoEngine::CLEANER_FAILURE_GONE: return "gone";
    case VeltoEngine::CLEANER_FAILURE_CHANGED: return "changed since the scan";
    case VeltoEngine::CLEANER_FAILURE_LINK: return "behind a link";
    case VeltoEngine::CLEANER_FAILURE_OUTSIDE: return "outside the scanned place";
    case VeltoEngine::CLEANER_FAILURE_DENIED: return "refused by the system";
    default: return "error";
  }
}

}  // namespace

// Both failed paths of the open return before any scan starts.
int Check(bool json) {
  Session session;
  if (const int code = Opened(session)) return code;
  WatchRun run;
  run.watches.push_back(WatchSystemInformation());
  run.watches.push_back(WatchJunkScan());
  run.watches.push_back(WatchStartupScan());
  run.watches.push_back(WatchRepairScan());
  run.watches.push_back(WatchLeakScan());
  run.progressOut = json ? stderr : stdout;  // stdout holds nothing but the document
  run.reconnectOnce = true;
  const int code = RunWatches(session, run);
  // Only an interruption or losing the service stops Check. Any other nonzero code from RunWatches
  // still leads to the report, with whatever each watch gathered.
  if (code == kExitInterrupted || code == kExitServiceLost) return code;
  if (json) {
    nlohmann::ordered_json document;
    for (const auto& watch : run.watches) document[watch->Module()] = watch->Json();
    std::printf("%s\n", document.dump(2).c_str());
    return kExitOk;
  }
  std::vector<SummaryRow> rows;
  for (const auto& watch : run.watches) watch->Summarize(&rows);
  std::printf("\n");
  PrintSummary(stdout, rows);
  return kExitOk;
}

int Clean(bool yes) {
  Session session;
  if (const int code = Opened(session)) return code;
  WatchRun scan;
  scan.watches.push_back(WatchJunkScan());
  // Unlike Check, any nonzero code from the scan ends Clean, so no deletion is offered after an
  // incomplete scan.
  if (const int code = RunWatches(session, scan)) return code;
  std::vector<SummaryRow> rows;
  scan.watches[0]->Summarize(&rows);
  std::printf("\n");
  PrintSummary(stdout, rows);
  const nlohmann::json found = scan.watches[0]->Json();
  // 64-bit counts are strings in protobuf's JSON.
  const auto count = found.find("files");
  uint64_t files = 0;
  // Example: "1234" becomes 1234. A missing key leaves 0, which reads as nothing to delete.
  if (count != found.end()) files = count->is_string() ? std::stoull(count->get<std::string>()) : count->get<uint64_t>();
  if (files == 0) {
    std::printf("\nnothing to delete\n");
    return kExitOk;
  }
  if (!yes) {
    std::printf("\ndelete these %llu files? [y/N] ", static_cast<unsigned long long>(files));
    std::fflush(stdout);
    std::string answer;
    // End of input, or any answer other than y, Y or yes, declines, and declining still exits with
    // kExitOk.
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes")) {
      std::printf("nothing deleted\n");
      return kExitOk;
    }
  }
  WatchRun fixUp;
  // The fix-up runs on the session the scan used. The engine deletes what the last scan found.
  fixUp.watches.emplace_back(new JunkFixUp);
  if (const int code = RunWatches(session, fixUp)) return code;
  // The only watch in fixUp is the JunkFixUp created above, which this static_cast relies on.
  const auto& result = static_cast<const JunkFixUp&>(*fixUp.watches[0]).Result();
  std::printf("\n%llu files deleted, %s freed\n", static_cast<unsigned long long>(result.files_deleted()),
              Bytes(result.bytes_freed()).c_str());
  for (const auto& failure : result.failures()) {
    std::printf("  left alone: %s (%s%s%s)\n", failure.path().c_str(), FailureReason(failure.reason()).c_str(),
                failure.detail().empty() ? "" : ": ", failure.detail().c_str());
  }
  // The failures list can be shorter than the failed count. For example, failed 12 with 10 listed
  // prints "... and 2 more left alone".
  if (result.failed() > static_cast<uint64_t>(result.failures_size())) {
    std::printf("  ... and %llu more left alone\n",
                static_cast<unsigned long long>(result.failed() - result.failures_size()));
  }
  // A stopped or failed fix-up exits with kExitFailed even though some files may already have been
  // deleted.
  return result.outcome() == VeltoEngine::OUTCOME_DONE ? kExitOk : kExitFailed;
}

}  // namespace velto
