// "SysOptEngine": the machine's boot time, and its startup entries: the scan lists them and
// marks those whose program is missing; the fix-up moves exactly those to the startup backup
// (startup_backup.h), from which "Exam_Opt_Restore" puts them back. Payloads are
// EngineMessages.proto's Opt* messages; the places come from the settings "sysopt.*"
// (probes/startup_probe.h).
//
// One scan, fix-up or restore runs at a time. The fix-up works on the last scan that ran to its
// end, once: it lists the entries again and moves an entry only when it is still there,
// unchanged (same fingerprint) and still broken. Changing startup entries is done only for a UI
// of the service's own user.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "protocol/EngineMessages.pb.h"
#include "suite/kernel_service/engine_job.h"
#include "suite/kernel_service/module.h"
#include "suite/kernel_service/probes/boot_probe.h"
#include "suite/kernel_service/probes/startup_probe.h"
#include "suite/kernel_service/startup_backup.h"
#include "suite/kernel_service/work_group.h"
#include "suite/log/log.h"

namespace kernel {
namespace {

// Each command is either handled on the message thread or handed to a job. Boot time runs as a
// plain WorkGroup task, while scan, fix-up and restore each go through m_slot.Start, which lets
// one such job run and otherwise reports what holds the slot for the refusal. Scan fills
// m_lastScan under m_lock only when it ends done. FixUp takes the broken entries and empties the
// scan in one locked step, then compares them with a fresh listing before handing each to
// StartupBackup::Put. Start must set m_places before any job or backup list reads it.
const vt::WString kName = TEXT("SysOptEngine");
const char kScan[] = "scan";
const char kFixUp[] = "fix-up";
const char kRestore[] = "restore";

// Copies every field of a startup entry into its message; problem is only set when the entry has a
// non-empty one.
void FillEntry(const probe::StartupEntry& entry, VeltoEngine::OptStartupEntry* out) {
  out->set_id(entry.id);
  out->set_kind(entry.kind);
  out->set_scope(entry.scope);
  out->set_location(entry.location);
  out->set_name(entry.name);
  out->set_command(entry.command);
  out->set_program(entry.program);
  out->set_broken(entry.broken);
  if (!entry.problem.empty()) out->set_problem(entry.problem);
}

// Used for both moved and restored entries: the entry as backed up, plus the backup's id (what
// Exam_Opt_Restore takes back in backup_ids) and its folder.
void FillMoved(const BackupItem& item, VeltoEngine::OptMovedEntry* out) {
  FillEntry(item.entry, out->mutable_entry());
  out->set_backup_id(item.id);
  out->set_backup_place(item.folder);
}

void FillFailed(const probe::StartupEntry& entry, const std::string& reason, VeltoEngine::OptFailedEntry* out) {
  FillEntry(entry, out->mutable_entry());
  out->set_reason(reason);
}

class SysOptEngine : public Module {
 public:
  vt::WString Name() const override { return kName; }
  void Start(const ServiceContext& context) override {
    // With no settings source, a settings callable that answers every key with an empty string is
    // passed, so StartupPlacesFrom always receives a callable.
    m_places = probe::StartupPlacesFrom(context.setting ? context.setting : probe::Settings([](const std::string&) {
      return std::string();
    }));
  }
  void Stop() override { m_work.Stop(); }
  void OnClientGone(const std::shared_ptr<Client>& client) override { m_slot.ClientGone(client); }

  void OnMessage(const Message& message) override {
    const vt::WString& command = message.command;
    // Both boot-time commands give the same reply, pushed under "BootTime"; it runs on m_work, and
    // when Run returns false the request is only logged and gets no answer.
    if (command == TEXT("GetBootTime") || command == TEXT("InitBootTime")) {
      IgnorePayload(kName, message);
      if (!m_work.Run([message](const StopSignal&) { PushAndAnswer(kName, message, TEXT("BootTime"), Serialized(BootTime())); })) {
        LogStopping(message);
      }
    } else if (command == TEXT("Exam_Opt_Scan")) {
      IgnorePayload(kName, message);
      StartScan(message);
    } else if (command == TEXT("Exam_Opt_FixUp")) {
      IgnorePayload(kName, message);
      StartFixUp(message);
    } else if (command == TEXT("Exam_Opt_Scan_Stop")) {
      StopJob(message, kScan);
    } else if (command == TEXT("Exam_Opt_FixUp_Stop")) {
      StopJob(message, kFixUp);
    } else if (command == TEXT("Exam_Opt_Backups")) {
      // The backup list is read on the message thread, outside the job slot, so it can be asked
      // for while a scan, fix-up or restore runs; the notes from List travel with the list.
      VeltoEngine::OptBackupList list;
      std::vector<std::string> notes;
      for (const BackupItem& item : StartupBackup(m_places).List(&notes)) FillMoved(item, list.add_entries());
      for (const std::string& note : notes) list.add_notes(note);
      PushAndAnswer(kName, message, TEXT("Exam_Opt_Backups"), Serialized(list));
    } else if (command == TEXT("Exam_Opt_Restore")) {
      // The restore payload is not ignored: StartRestore parses it for the backup ids.
      StartRestore(message);
    } else {
      LogUnknownCommand(kName, message);
    }
  }

 private:
  static VeltoEngine::OptBootTime BootTime() {
    const probe::BootFigures figures = probe::ReadBootFigures();
    VeltoEngine::OptBootTime boot;
    boot.set_boot_time_unix(figures.bootTimeUnix);
    // Integer division drops the part second: 90999 ms gives 90 s.
    boot.set_uptime_seconds(figures.uptimeMs / 1000);
    boot.set_durations_known(figures.durationsKnown);
    // The per-stage figures are set only when known; durations_source is set either way.
    if (figures.durationsKnown) {
      boot.set_firmware_ms(figures.firmwareMs);
      boot.set_loader_ms(figures.loaderMs);
      boot.set_kernel_ms(figures.kernelMs);
      boot.set_initrd_ms(figures.initrdMs);
      boot.set_userspace_ms(figures.userspaceMs);
      boot.set_total_ms(figures.totalMs);
    }
    boot.set_durations_source(figures.durationsSource);
    return boot;
  }

  static void LogStopping(const Message& message) {
    WriteLog("SysOptEngine::OnMessage", __LINE__, 4, TEXT("[TidewellSvc] SysOptEngine: stopping, \"%s\" not served"),
             message.command.c_str());
  }

  // A piece of work that cannot start: its result says why, and the log too.
  template <class Result>
  static void Refuse(const Message& message, const vt::WString& resultCommand, const std::string& reason) {
    WriteLog("SysOptEngine::Refuse", __LINE__, 4, TEXT("[TidewellSvc] SysOptEngine: \"%s\" from %s refused: %S"),
             message.command.c_str(), message.source.c_str(), reason.c_str());
    // Result is one of the Opt*Result messages; only outcome and reason are set, so a refused scan
    // carries no entries and a refused fix-up no moved or failed lists.
    Result result;
    result.set_outcome(VeltoEngine::OUTCOME_FAILED);
    result.set_reason(reason);
    PushAndAnswer(kName, message, resultCommand, Serialized(result));
  }

  // An empty `running` from m_slot.Start is reported as the engine stopping; otherwise it names
  // the job in the way, e.g. "fix-up" gives "a fix-up is running".
  static std::string BusyReason(const std::string& running) {
    return running.empty() ? std::string("the engine is stopping") : "a " + running + " is running";
  }

  void StartScan(const Message& message) {
    std::string running;
    // message is copied into the job's closure because the job runs after OnMessage returns; on
    // refusal `running` tells which kind holds the slot.
    const bool started = m_slot.Start(m_work, kScan, message.client, [this, message](Job& job) { Scan(job, message); }, &running);
    if (!started) Refuse<VeltoEngine::OptScanResult>(message, TEXT("Exam_Opt_Scan_Result"), BusyReason(running));
  }

  void Scan(Job& job, const Message& message) {
    const auto start = std::chrono::steady_clock::now();
    {
      // Cleared before listing, so while this scan runs, or after it is stopped or fails, a fix-up
      // finds no scan and is refused.
      std::lock_guard<std::mutex> guard(m_lock);
      m_lastScan.clear();  // a scan that does not finish leaves nothing to fix
      m_bHaveScan = false;
    }
    ProgressPace pace;
    std::vector<std::string> notes;
    const std::vector<probe::StartupEntry> entries = probe::ListStartupEntries(
        m_places, [&job] { return job.Stopped(); },
        [&](const std::string& place, const std::vector<probe::StartupEntry>& soFar) {
          // The progress callback is throttled by pace; when due, it recounts the broken entries
          // over everything found so far, so each push costs a pass over soFar.
          if (!pace.Due()) return;
          VeltoEngine::OptScanProgress progress;
          progress.set_place(place);
          progress.set_entries(static_cast<uint32_t>(soFar.size()));
          uint32_t broken = 0;
          for (const probe::StartupEntry& entry : soFar) broken += entry.broken ? 1 : 0;
          progress.set_broken(broken);
          job.ClientOf()->Push(kName, TEXT("Exam_Opt_Scan_Progress"), Serialized(progress));
        },
        &notes);
    VeltoEngine::OptScanResult result;
    result.set_outcome(job.Outcome());
    uint32_t broken = 0;
    for (const probe::StartupEntry& entry : entries) {
      FillEntry(entry, result.add_entries());
      broken += entry.broken ? 1 : 0;
    }
    result.set_broken(broken);
    for (const std::string& note : notes) result.add_notes(note);
    result.set_elapsed_ms(MillisecondsSince(start));
    // Only a scan that ended done is kept for FixUp; the copy is made under m_lock because FixUp
    // reads it from another job.
    if (result.outcome() == VeltoEngine::OUTCOME_DONE) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_lastScan = entries;
      m_bHaveScan = true;
    }
    WriteLog("SysOptEngine::Scan", __LINE__, 2, TEXT("[TidewellSvc] SysOptEngine: scan for %s ended (%d): %u entries, %u broken, %u ms"),
             message.source.c_str(), static_cast<int>(result.outcome()), static_cast<unsigned>(entries.size()), broken,
             result.elapsed_ms());
    // Finish comes before the result push here and in the other jobs, including FixUp's no-scan
    // path.
    job.Finish();
    PushAndAnswer(kName, message, TEXT("Exam_Opt_Scan_Result"), Serialized(result));
  }

  void StartFixUp(const Message& message) {
    // The user check comes before the slot, so a refused UI never takes the slot or consumes the
    // last scan.
    if (!message.client->SameUserAsService()) {
      Refuse<VeltoEngine::OptFixUpResult>(message, TEXT("Exam_Opt_FixUp_Result"),
                                          "only a UI of the service's own user may change startup entries");
      return;
    }
    std::string running;
    const bool started =
        m_slot.Start(m_work, kFixUp, message.client, [this, message](Job& job) { FixUp(job, message); }, &running);
    if (!started) Refuse<VeltoEngine::OptFixUpResult>(message, TEXT("Exam_Opt_FixUp_Result"), BusyReason(running));
  }

  void FixUp(Job& job, const Message& message) {
    std::vector<probe::StartupEntry> scanned;
    bool haveScan = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      haveScan = m_bHaveScan;
      // Only the broken entries are carried over, and the whole scan is dropped in the same locked
      // step, so a second fix-up, even after this one is stopped, finds no scan.
      for (const probe::StartupEntry& entry : m_lastScan) {
        if (entry.broken) scanned.push_back(entry);
      }
      m_lastScan.clear();  // one fix-up per scan
      m_bHaveScan = false;
    }
    VeltoEngine::OptFixUpResult result;
    // The refusal goes out under the same Exam_Opt_FixUp_Result command as a normal end, with
    // outcome failed.
    if (!haveScan) {
      job.Finish();
      Refuse<VeltoEngine::OptFixUpResult>(message, TEXT("Exam_Opt_FixUp_Result"),
                                          "no finished scan to fix: run Exam_Opt_Scan first");
      return;
    }
    // What is there now, to move only what is still as the scan found it.
    std::vector<std::string> notes;
    // Keyed by id; if two listed entries share an id, the later one wins.
    std::map<std::string, probe::StartupEntry> now;
    // This listing has no progress callback and stops with the job; what it finds is all that each
    // scanned entry is compared against.
    for (probe::StartupEntry& entry : probe::ListStartupEntries(
             m_places, [&job] { return job.Stopped(); }, [](const std::string&, const std::vector<probe::StartupEntry>&) {},
             &notes)) {
      now[entry.id] = std::move(entry);
    }
    StartupBackup backup(m_places);
    uint32_t done = 0;
    for (const probe::StartupEntry& entry : scanned) {
      if (job.Stopped()) break;
      VeltoEngine::OptFixUpProgress progress;
      // done counts the entries taken up before this one, so the first push says 0 of total and
      // the last says total minus 1.
      progress.set_done(done++);
      progress.set_total(static_cast<uint32_t>(scanned.size()));
      progress.set_current(entry.name);
      job.ClientOf()->Push(kName, TEXT("Exam_Opt_FixUp_Progress"), Serialized(progress));
      if (job.Stopped()) break;  // the push may have waited on a slow UI
      auto found = now.find(entry.id);
      std::string problem;
      // The checks run in order (gone, then changed fingerprint, then no longer broken); the first
      // that holds is the reason put in the failed list.
      if (found == now.end()) {
        problem = "it is gone since the scan";
      } else if (found->second.fingerprint != entry.fingerprint) {
        problem = "it changed since the scan";
      } else if (!found->second.broken) {
        problem = "it is no longer broken";
      }
      BackupItem item;
      // found is only dereferenced when problem is still empty, which means the entry was found;
      // the current listing's entry is the one backed up, and if Put fails its own problem text is
      // the reason.
      if (problem.empty() && backup.Put(found->second, &item, &problem)) {
        FillMoved(item, result.add_moved());
        WriteLog("SysOptEngine::FixUp", __LINE__, 2, TEXT("[TidewellSvc] SysOptEngine: took %S out of startup, backup %S"),
                 entry.location.c_str(), item.folder.c_str());
      } else {
        FillFailed(entry, problem, result.add_failed());
        WriteLog("SysOptEngine::FixUp", __LINE__, 4, TEXT("[TidewellSvc] SysOptEngine: %S left in place: %S"),
                 entry.location.c_str(), problem.c_str());
      }
    }
    // After a stop, the entries not reached are in neither moved nor failed; the outcome is
    // whatever job.Outcome reports.
    result.set_outcome(job.Outcome());
    job.Finish();
    PushAndAnswer(kName, message, TEXT("Exam_Opt_FixUp_Result"), Serialized(result));
  }

  void StopJob(const Message& message, const char* kind) {
    IgnorePayload(kName, message);
    VeltoEngine::OptStopAnswer answer;
    // was_running carries what m_slot.Stop returns for this kind, and false is also logged; the
    // answer is given only to a sent message, never pushed.
    answer.set_was_running(m_slot.Stop(kind));
    if (!answer.was_running()) {
      WriteLog("SysOptEngine::StopJob", __LINE__, 4, TEXT("[TidewellSvc] SysOptEngine: \"%s\" from %s: no %S is running"),
               message.command.c_str(), message.source.c_str(), kind);
    }
    if (message.Sent()) message.reply->Answer(message.command, Serialized(answer));
  }

  void StartRestore(const Message& message) {
    VeltoEngine::OptRestore request;
    // The payload is parsed before the user check, so a malformed payload is refused for its form
    // whichever user sent it.
    if (!request.ParseFromString(message.payload)) {
      Refuse<VeltoEngine::OptRestoreResult>(message, TEXT("Exam_Opt_Restore_Result"),
                                            "the payload is not an OptRestore message");
      return;
    }
    if (!message.client->SameUserAsService()) {
      Refuse<VeltoEngine::OptRestoreResult>(message, TEXT("Exam_Opt_Restore_Result"),
                                            "only a UI of the service's own user may change startup entries");
      return;
    }
    std::string running;
    const bool started = m_slot.Start(
        m_work, kRestore, message.client, [this, message, request](Job& job) { Restore(job, message, request); },
        &running);
    if (!started) Refuse<VeltoEngine::OptRestoreResult>(message, TEXT("Exam_Opt_Restore_Result"), BusyReason(running));
  }

  void Restore(Job& job, const Message& message, const VeltoEngine::OptRestore& request) {
    StartupBackup backup(m_places);
    std::vector<std::string> notes;
    std::map<std::string, BackupItem> items;
    // Backups are indexed by id; if two share an id, the last listed one is kept.
    for (BackupItem& item : backup.List(&notes)) items[item.id] = std::move(item);
    std::vector<std::string> wanted(request.backup_ids().begin(), request.backup_ids().end());
    // Asking for no ids means all backups, taken in ascending id order as the map holds them.
    if (wanted.empty()) {
      for (const auto& pair : items) wanted.push_back(pair.first);
    }
    VeltoEngine::OptRestoreResult result;
    for (const std::string& id : wanted) {
      if (job.Stopped()) break;
      auto found = items.find(id);
      // An unknown id gives a failed entry that carries only that id, and the loop goes on with
      // the rest.
      if (found == items.end()) {
        VeltoEngine::OptFailedEntry* failed = result.add_failed();
        failed->mutable_entry()->set_id(id);
        failed->set_reason("no backup has this id");
        continue;
      }
      std::string problem;
      // An id asked for twice is tried twice against the same listed item.
      if (backup.Restore(found->second, &problem)) {
        FillMoved(found->second, result.add_restored());
        WriteLog("SysOptEngine::Restore", __LINE__, 2, TEXT("[TidewellSvc] SysOptEngine: put back %S"),
                 found->second.entry.location.c_str());
      } else {
        FillFailed(found->second.entry, problem, result.add_failed());
        WriteLog("SysOptEngine::Restore", __LINE__, 4, TEXT("[TidewellSvc] SysOptEngine: %S not put back: %S"),
                 found->second.entry.location.c_str(), problem.c_str());
      }
    }
    result.set_outcome(job.Outcome());
    job.Finish();
    PushAndAnswer(kName, message, TEXT("Exam_Opt_Restore_Result"), Serialized(result));
  }

  probe::StartupPlaces m_places;  // set at Start, read-only after
  // m_lock guards only the last-scan pair; the jobs themselves are kept apart by m_slot.
  std::mutex m_lock;
  std::vector<probe::StartupEntry> m_lastScan;  // guarded by m_lock
  // Tells a done scan that found no entries apart from no scan at all.
  bool m_bHaveScan = false;                     // guarded by m_lock
  // Holds the one running scan, fix-up or restore, and is told of clients that leave.
  JobSlot m_slot;
  WorkGroup m_work;  // last: its end joins the jobs before what they use goes
};

}  // namespace
}  // namespace kernel

using kernel::SysOptEngine;
VELTO_KERNEL_MODULE(SysOptEngine)
