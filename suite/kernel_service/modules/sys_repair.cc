// "SysRepair": a read-only scan for broken shortcuts, desktop entries and links whose target is
// missing, in the places of the setting "sysrepair.places" (a list; empty: the system's own,
// probes/shortcut_probe.h). Folders are walked down to a fixed depth without following links
// to folders, so a link loop among folders cannot hold the walk. Payloads are
// EngineMessages.proto's Repair* messages. One scan at a time; "ExamSysRepairScan_Stop" ends it.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/EngineMessages.pb.h"
#include "suite/kernel_service/engine_job.h"
#include "suite/kernel_service/module.h"
#include "suite/kernel_service/probes/file_probe.h"
#include "suite/kernel_service/probes/shortcut_probe.h"
#include "suite/kernel_service/work_group.h"
#include "suite/log/log.h"

namespace kernel {
namespace {

// Start fixes the place list once. A scan request takes the module's single job slot and runs Scan
// on m_work, which walks each place through the recursive WalkFolder. All places share one Walk,
// so the checked, unchecked and broken counts and the progress pace run across the whole scan, not
// per place. A missing place or an unreadable folder only adds a note and the scan goes on. The
// result is pushed, and answered when sent, once every place is done or the job stops.
const vt::WString kName = TEXT("SysRepair");
const char kScan[] = "scan";
// A place is depth 0, so folders down to 15 levels below it are read; one at level 16 is only
// noted, and recursion stays within 16 calls.
constexpr int kDepthLimit = 16;

class SysRepair : public Module {
 public:
  vt::WString Name() const override { return kName; }
  void Start(const ServiceContext& context) override {
    // A missing settings source and an empty setting both fall back to the default places.
    const std::string configured = context.setting ? context.setting("sysrepair.places") : std::string();
    m_places = configured.empty() ? probe::DefaultRepairPlaces() : probe::SplitPlaceList(configured, probe::PlaceListSeparator());
  }
  void Stop() override { m_work.Stop(); }
  void OnClientGone(const std::shared_ptr<Client>& client) override { m_slot.ClientGone(client); }

  void OnMessage(const Message& message) override {
    if (message.command == TEXT("ExamSysRepairScan")) {
      IgnorePayload(kName, message);
      std::string running;
      if (!m_slot.Start(m_work, kScan, message.client, [this, message](Job& job) { Scan(job, message); }, &running)) {
        // A refused start gets a failed result under the normal result command; an empty `running`
        // is reported as the engine stopping.
        const std::string reason = running.empty() ? "the engine is stopping" : "a scan is running";
        WriteLog("SysRepair::OnMessage", __LINE__, 4, TEXT("[TidewellSvc] SysRepair: scan from %s refused: %S"),
                 message.source.c_str(), reason.c_str());
        VeltoEngine::RepairScanResult result;
        result.set_outcome(VeltoEngine::OUTCOME_FAILED);
        result.set_reason(reason);
        PushAndAnswer(kName, message, TEXT("ExamSysRepairScan_Result"), Serialized(result));
      }
    } else if (message.command == TEXT("ExamSysRepairScan_Stop")) {
      const bool stopped = m_slot.Stop(kScan);
      if (!stopped) {
        WriteLog("SysRepair::OnMessage", __LINE__, 4, TEXT("[TidewellSvc] SysRepair: stop from %s: no scan is running"),
                 message.source.c_str());
      }
      VeltoEngine::OptStopAnswer answer;
      answer.set_was_running(stopped);
      // Only a sent stop gets an answer; a false was_running is also logged.
      if (message.Sent()) message.reply->Answer(message.command, Serialized(answer));
    } else {
      LogUnknownCommand(kName, message);
    }
  }

 private:
  // One accumulator for the whole scan, passed down every level of WalkFolder.
  struct Walk {
    VeltoEngine::RepairScanResult result;
    ProgressPace pace;
  };

  void Scan(Job& job, const Message& message) {
    const auto start = std::chrono::steady_clock::now();
    Walk walk;
    for (const std::string& place : m_places) {
      if (job.Stopped()) break;
      // A missing place is noted, not failed, and the remaining places are still scanned.
      if (probe::KindOf(place) == probe::PathKind::kMissing) {
        walk.result.add_notes(place + " does not exist");
        continue;
      }
      WalkFolder(job, place, place, 0, &walk);
    }
    walk.result.set_outcome(job.Outcome());
    walk.result.set_elapsed_ms(MillisecondsSince(start));
    WriteLog("SysRepair::Scan", __LINE__, 2, TEXT("[TidewellSvc] SysRepair: scan for %s ended (%d): %u checked, %u broken, %u ms"),
             message.source.c_str(), static_cast<int>(walk.result.outcome()), walk.result.checked(),
             static_cast<unsigned>(walk.result.broken_size()), walk.result.elapsed_ms());
    job.Finish();
    PushAndAnswer(kName, message, TEXT("ExamSysRepairScan_Result"), Serialized(walk.result));
  }

  void WalkFolder(Job& job, const std::string& place, const std::string& folder, int depth, Walk* walk) {
    std::vector<probe::FolderItem> items;
    std::string problem;
    // An unreadable folder adds ListFolder's problem as a note and skips its subtree; the walk
    // goes on with that folder's siblings.
    if (!probe::ListFolder(folder, &items, &problem)) {
      walk->result.add_notes(problem);
      return;
    }
    for (const probe::FolderItem& item : items) {
      // Every level checks the stop, so a stop unwinds all levels after at most one more item
      // each.
      if (job.Stopped()) return;
      const std::string path = probe::JoinPath(folder, item.name);
      if (item.kind == probe::PathKind::kFolder) {
        // Trace: at depth 15 a subfolder gives 16, which is not below the limit, so it is noted
        // instead of read.
        if (depth + 1 < kDepthLimit) {
          WalkFolder(job, place, path, depth + 1, walk);
        } else {
          walk->result.add_notes(path + " lies deeper than " + std::to_string(kDepthLimit) + " folders: not read");
        }
        continue;
      }
      const probe::ShortcutJudgement judgement = probe::JudgeShortcut(path, item.kind);
      // Non-shortcuts are not counted; an unchecked shortcut counts in both checked and unchecked,
      // and only broken ones get a finding.
      if (judgement.state == probe::ShortcutState::kNotShortcut) continue;
      walk->result.set_checked(walk->result.checked() + 1);
      if (judgement.state == probe::ShortcutState::kUnchecked) walk->result.set_unchecked(walk->result.unchecked() + 1);
      if (judgement.state == probe::ShortcutState::kBroken) {
        VeltoEngine::RepairFinding* finding = walk->result.add_broken();
        finding->set_path(path);
        finding->set_kind(judgement.kind);
        finding->set_target(judgement.target);
        finding->set_problem(judgement.problem);
      }
      // Progress is considered only after a shortcut, is throttled by the shared pace, and reports
      // the place the walk started from rather than the current folder.
      if (walk->pace.Due()) {
        VeltoEngine::RepairScanProgress progress;
        progress.set_place(place);
        progress.set_checked(walk->result.checked());
        progress.set_broken(static_cast<uint32_t>(walk->result.broken_size()));
        job.ClientOf()->Push(kName, TEXT("ExamSysRepairScan_Progress"), Serialized(progress));
      }
    }
  }

  std::vector<std::string> m_places;  // set at Start, read-only after
  JobSlot m_slot;
  WorkGroup m_work;  // last: its end joins the jobs before what they use goes
};

}  // namespace
}  // namespace kernel

using kernel::SysRepair;
VELTO_KERNEL_MODULE(SysRepair)
