// "LeakRepair": security updates (hotfixes). No operating-system update service exists here to
// ask, so this engine is a simulation, and says so: it reads the catalogue shipped beside the
// service, finds the entries not installed, and its fix-up marks them installed in its state
// file (leak_updates.h). Requests and results are LeakRepair.proto messages.
//
//   "Exam_Leak_Scan"         pushes one "Exam_Leak_Scan_Notify" (NOTIFYDATA_SCANLEAK) per
//                            catalogue entry, then "Exam_Leak_Scan_Result" (OUTDATA_SCANLEAK with
//                            the entries found), or "Exam_Leak_Scan_Stopped" when stopped
//   "Exam_Leak_FixUp"        installs what the last complete scan found: per entry
//                            "Exam_Leak_FixUp_Download" (NOTIFYDATA_DOWNLOADHOTFIX) and
//                            "Exam_Leak_FixUp_Install" (NOTIFYDATA_INSTALLHOTFIX), then
//                            "Exam_Leak_FixUp_Result" (NOTIFYDATA_REPAIRLEAK; bStop when stopped)
//   "..._Stop"               ends that work at once; the work pushes its result
//   "SetWindowsUpdateState"  keeps bStart; "SetPreDownload" keeps both numbers
//
// One scan or fix-up runs at a time, for the UI that asked; the stop commands and the UI's
// going end it. A sent command is answered under its own name: scans and fix-ups with their
// result when they end, stops with an OUTDATA_HEADER (bSuccess 0 when nothing was running),
// the settings with what was kept. A payload that does not parse is logged and its request
// ended unanswered, with nothing changed.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/LeakRepair.pb.h"
#include "protocol/leak_repair_records.h"
#include "suite/kernel_service/figure_signal.h"
#include "suite/kernel_service/leak_updates.h"
#include "suite/kernel_service/module.h"
#include "suite/kernel_service/work_group.h"
#include "suite/log/log.h"

namespace kernel {
namespace {

const vt::WString kName = TEXT("LeakRepair");
const vt::WString kScan = TEXT("Exam_Leak_Scan");
const vt::WString kScanStop = TEXT("Exam_Leak_Scan_Stop");
const vt::WString kFixUp = TEXT("Exam_Leak_FixUp");
const vt::WString kFixUpStop = TEXT("Exam_Leak_FixUp_Stop");
const vt::WString kSetWindowsUpdateState = TEXT("SetWindowsUpdateState");
const vt::WString kSetPreDownload = TEXT("SetPreDownload");

constexpr uint32_t kDefaultScanStepMs = 20;
constexpr uint32_t kDefaultFixUpStepMs = 200;
constexpr uint32_t kMaxStepMs = 3600 * 1000;

const win32::BYTE* BytesOf(const std::string& payload) { return reinterpret_cast<const win32::BYTE*>(payload.data()); }
win32::DWORD SizeOf(const std::string& payload) { return static_cast<win32::DWORD>(payload.size()); }

void LogMalformed(const Message& message) {
  WriteLog("LeakRepair::OnMessage", __LINE__, 4,
           TEXT("[TidewellSvc] LeakRepair: \"%s\" from %s has a payload that does not parse (%u bytes): ignored"),
           message.command.c_str(), message.source.c_str(), static_cast<unsigned>(message.payload.size()));
}

void FillHotfix(const leak::UpdateEntry& entry, LeakRepair::HOTFIXINFO* info) {
  info->set_dwid(entry.id);
  info->set_strname(entry.name);
  info->set_strsecuritybulletinid(entry.bulletin);
  info->set_strtitle(entry.title);
  info->set_elevel(entry.level);
  info->set_strpublishdate(entry.published);
  info->set_strdescription(entry.description);
  info->set_dwfilesize(entry.size);
  info->set_estate(LeakRepair::HOTFIXSTATE_INSTALLABLE);
}

class LeakRepairEngine : public Module {
 public:
  vt::WString Name() const override { return kName; }

  void Start(const ServiceContext& context) override {
    auto setting = [&context](const char* key) { return context.setting ? context.setting(key) : std::string(); };
    const std::string catalogue = setting("leakrepair.catalogue");
    const std::string state = setting("leakrepair.state");
    m_strCatalogue = catalogue.empty() ? context.programFolder + TEXT("LeakRepairCatalogue.xml") : vt::Utf8ToUtf16(catalogue);
    m_strState = state.empty() ? context.programFolder + TEXT("LeakRepairState.xml") : vt::Utf8ToUtf16(state);
    m_nScanStepMs = StepSetting("leakrepair.scan_step_ms", setting("leakrepair.scan_step_ms"), kDefaultScanStepMs);
    m_nFixUpStepMs = StepSetting("leakrepair.fixup_step_ms", setting("leakrepair.fixup_step_ms"), kDefaultFixUpStepMs);
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_pJob) m_pJob->stop.Raise();
    }
    m_work.Stop();
  }

  void OnClientGone(const std::shared_ptr<Client>& client) override {
    // Its results could go nowhere.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pJob && m_pJob->client == client) m_pJob->stop.Raise();
  }

  void OnMessage(const Message& message) override {
    const vt::WString& command = message.command;
    if (command == kScan) {
      StartWork(message, Kind::kScan);
    } else if (command == kFixUp) {
      StartWork(message, Kind::kFixUp);
    } else if (command == kScanStop) {
      StopWork(message, Kind::kScan);
    } else if (command == kFixUpStop) {
      StopWork(message, Kind::kFixUp);
    } else if (command == kSetWindowsUpdateState) {
      SetWindowsUpdateState(message);
    } else if (command == kSetPreDownload) {
      SetPreDownload(message);
    } else {
      LogUnknownCommand(kName, message);
    }
  }

 private:
  enum class Kind { kScan, kFixUp };

  // The scan or fix-up running now, for the UI that asked.
  struct Job {
    Kind kind = Kind::kScan;
    LeakRepair::LEAKREPAIRTYPE type = LeakRepair::LEAKREPAIRTYPE_UNKNOWN;
    std::shared_ptr<Client> client;
    std::shared_ptr<Reply> reply;
    vt::WString command;
    StopSignal stop;
    EngineWorkCount counted;
    bool Stopped() const { return stop.Raised() || !client->Alive(); }
  };

  static uint32_t StepSetting(const char* key, const std::string& text, uint32_t fallback) {
    if (text.empty()) return fallback;
    uint32_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || value > kMaxStepMs) {
        value = kMaxStepMs + 1;
        break;
      }
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value <= kMaxStepMs) return value;
    WriteLog("LeakRepair::Start", __LINE__, 4, TEXT("[TidewellSvc] LeakRepair: %S \"%S\" is no number of ms up to %u: %u used"),
             key, text.c_str(), kMaxStepMs, fallback);
    return fallback;
  }

  static const char* KindName(Kind kind) { return kind == Kind::kScan ? "scan" : "fix-up"; }

  // ---- scans and fix-ups ----------------------------------------------------------------------

  void StartWork(const Message& message, Kind kind) {
    INDATA_HEADER header;
    if (!header.Load(BytesOf(message.payload), SizeOf(message.payload))) {
      LogMalformed(message);
      return;
    }
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->type = header.eType;
    job->client = message.client;
    job->reply = message.reply;
    job->command = message.command;
    enum { kStarts, kBusy, kNoScan } verdict = kStarts;
    const char* running = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_pJob) {
        verdict = kBusy;
        running = KindName(m_pJob->kind);
      } else if (kind == Kind::kFixUp && !m_bScanned) {
        verdict = kNoScan;
      } else {
        m_pJob = job;
      }
    }
    // Answered and pushed outside the lock: a push waits for the UI to read.
    if (verdict == kBusy) {
      WriteLog("LeakRepair::StartWork", __LINE__, 4, TEXT("[TidewellSvc] LeakRepair: \"%s\" from %s refused: a %S runs already"),
               message.command.c_str(), message.source.c_str(), running);
      Refuse(*job);
      return;
    }
    if (verdict == kNoScan) {
      WriteLog("LeakRepair::StartWork", __LINE__, 4,
               TEXT("[TidewellSvc] LeakRepair: \"%s\" from %s: no complete scan before it, nothing to install"),
               message.command.c_str(), message.source.c_str());
      FinishFixUp(*job, false, false);
      return;
    }
    const bool started = m_work.Run([this, job](const StopSignal&) {
      if (job->kind == Kind::kScan) {
        Scan(job);
      } else {
        FixUp(job);
      }
    });
    if (!started) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_pJob.reset();
      WriteLog("LeakRepair::StartWork", __LINE__, 4, TEXT("[TidewellSvc] LeakRepair: stopping, %S not started"),
               KindName(kind));
    }
  }

  // The answer to work that could not start: a result that did not succeed, to the sender
  // alone (the work that runs has not ended).
  static void Refuse(const Job& job) {
    if (job.kind == Kind::kScan) {
      LeakRepair::OUTDATA_SCANLEAK result;
      result.mutable_header()->set_bsuccess(0);
      result.mutable_header()->set_etype(job.type);
      result.set_dwhotfixcount(0);
      job.reply->Answer(job.command, Serialized(result));
    } else {
      LeakRepair::NOTIFYDATA_REPAIRLEAK result;
      result.mutable_header()->set_etype(job.type);
      result.set_bstop(0);
      result.set_bsuccess(0);
      job.reply->Answer(job.command, Serialized(result));
    }
  }

  void StopWork(const Message& message, Kind kind) {
    INDATA_HEADER header;
    if (!header.Load(BytesOf(message.payload), SizeOf(message.payload))) {
      LogMalformed(message);
      return;
    }
    bool stopping = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Only the UI whose work it is stops it.
      stopping = m_pJob && m_pJob->kind == kind && m_pJob->client == message.client;
      if (stopping) m_pJob->stop.Raise();
    }
    if (!stopping) {
      WriteLog("LeakRepair::StopWork", __LINE__, 4, TEXT("[TidewellSvc] LeakRepair: \"%s\" from %s: no %S of its runs"),
               message.command.c_str(), message.source.c_str(), KindName(kind));
    }
    LeakRepair::OUTDATA_HEADER answer;
    answer.set_bsuccess(stopping ? 1 : 0);
    answer.set_etype(header.eType);
    message.reply->Answer(message.command, Serialized(answer));
  }

  // Takes the job out of the running slot before its result goes out: a UI that asks for the
  // next work as soon as it has the result finds the engine free.
  // A scan that could not run leaves nothing to install (`forgetScan`).
  void EndJob(const std::shared_ptr<Job>& job, bool forgetScan) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (forgetScan) {
      m_bScanned = false;
      m_vecFound.clear();
    }
    if (m_pJob == job) m_pJob.reset();
  }

  void Scan(const std::shared_ptr<Job>& job) {
    std::vector<leak::UpdateEntry> catalogue;
    std::string reason;
    if (!leak::ReadCatalogue(m_strCatalogue, &catalogue, &reason)) {
      WriteLog("LeakRepair::Scan", __LINE__, 4, TEXT("[TidewellSvc] LeakRepair: scan failed: %S"), reason.c_str());
      EndJob(job, true);
      FinishScan(*job, {}, false, false);
      return;
    }
    const leak::EngineState state = CurrentState();
    std::vector<leak::UpdateEntry> found;
    bool stopped = false;
    for (const leak::UpdateEntry& entry : catalogue) {
      // The simulated look at one update takes a step; a stop ends the wait at once.
      if (job->stop.WaitFor(std::chrono::milliseconds(m_nScanStepMs)) || job->Stopped()) {
        stopped = true;
        break;
      }
      const bool missing = !entry.installed && state.installed.count(entry.id) == 0;
      if (missing) found.push_back(entry);
      LeakRepair::NOTIFYDATA_SCANLEAK notify;
      notify.mutable_header()->set_etype(job->type);
      notify.set_bupdate(missing ? 1 : 0);
      job->client->Push(kName, TEXT("Exam_Leak_Scan_Notify"), Serialized(notify));
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // A fix-up installs what a complete scan found; a stopped scan leaves nothing to install.
      m_bScanned = !stopped;
      m_vecFound.clear();
      if (!stopped) {
        for (const leak::UpdateEntry& entry : found) m_vecFound.push_back(entry.id);
      }
      if (m_pJob == job) m_pJob.reset();
    }
    FinishScan(*job, found, !stopped, stopped);
  }

  static void FinishScan(const Job& job, const std::vector<leak::UpdateEntry>& found, bool success, bool stopped) {
    LeakRepair::OUTDATA_SCANLEAK result;
    result.mutable_header()->set_bsuccess(success ? 1 : 0);
    result.mutable_header()->set_etype(job.type);
    result.set_dwhotfixcount(static_cast<uint32_t>(found.size()));
    for (const leak::UpdateEntry& entry : found) FillHotfix(entry, result.add_hotfixinfo());
    const std::string bytes = Serialized(result);
    job.client->Push(kName, stopped ? TEXT("Exam_Leak_Scan_Stopped") : TEXT("Exam_Leak_Scan_Result"), bytes);
    job.reply->Answer(job.command, bytes);
    WriteLog("LeakRepair::Scan", __LINE__, 2, TEXT("[TidewellSvc] LeakRepair: scan for %s %S, %u updates missing"),
             job.client->Name().c_str(), stopped ? "stopped" : (success ? "done" : "failed"),
             static_cast<unsigned>(found.size()));
  }

  void FixUp(const std::shared_ptr<Job>& job) {
    std::vector<uint32_t> ids;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      ids = m_vecFound;
    }
    std::vector<leak::UpdateEntry> catalogue;
    std::string reason;
    if (!leak::ReadCatalogue(m_strCatalogue, &catalogue, &reason)) {
      WriteLog("LeakRepair::FixUp", __LINE__, 4, TEXT("[TidewellSvc] LeakRepair: fix-up failed: %S"), reason.c_str());
      EndJob(job, false);
      FinishFixUp(*job, false, false);
      return;
    }
    bool stopped = false, failed = false, first = true;
    std::vector<uint32_t> installed;
    for (uint32_t id : ids) {
      auto entry = std::find_if(catalogue.begin(), catalogue.end(), [id](const leak::UpdateEntry& e) { return e.id == id; });
      if (entry == catalogue.end()) continue;  // gone from the catalogue since the scan
      // The simulated download and install take a step; a stop ends the wait at once.
      if (job->stop.WaitFor(std::chrono::milliseconds(m_nFixUpStepMs)) || job->Stopped()) {
        stopped = true;
        break;
      }
      const bool done = MarkInstalled(id);
      if (done) {
        installed.push_back(id);
      } else {
        failed = true;
      }
      LeakRepair::NOTIFYDATA_DOWNLOADHOTFIX download;
      download.mutable_header()->set_etype(job->type);
      download.set_dwid(id);
      download.set_npercent(100);
      download.set_dwspeed(m_nFixUpStepMs != 0 ? static_cast<uint32_t>(uint64_t{entry->size} * 1000 / m_nFixUpStepMs)
                                               : entry->size);
      download.set_bfirst(first ? 1 : 0);
      download.set_bstop(0);
      job->client->Push(kName, TEXT("Exam_Leak_FixUp_Download"), Serialized(download));
      LeakRepair::NOTIFYDATA_INSTALLHOTFIX install;
      install.mutable_header()->set_etype(job->type);
      install.set_dwid(id);
      install.set_bresult(done ? 1 : 0);
      install.set_breboot(0);
      install.set_bcomplete(1);
      install.set_bfirst(first ? 1 : 0);
      install.set_bstop(0);
      job->client->Push(kName, TEXT("Exam_Leak_FixUp_Install"), Serialized(install));
      first = false;
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (uint32_t id : installed) m_vecFound.erase(std::remove(m_vecFound.begin(), m_vecFound.end(), id), m_vecFound.end());
      if (m_pJob == job) m_pJob.reset();
    }
    FinishFixUp(*job, !stopped && !failed, stopped);
    WriteLog("LeakRepair::FixUp", __LINE__, 2, TEXT("[TidewellSvc] LeakRepair: fix-up for %s %S, %u of %u installed"),
             job->client->Name().c_str(), stopped ? "stopped" : (failed ? "failed" : "done"),
             static_cast<unsigned>(installed.size()), static_cast<unsigned>(ids.size()));
  }

  static void FinishFixUp(const Job& job, bool success, bool stopped) {
    LeakRepair::NOTIFYDATA_REPAIRLEAK result;
    result.mutable_header()->set_etype(job.type);
    result.set_bstop(stopped ? 1 : 0);
    result.set_bsuccess(success ? 1 : 0);
    const std::string bytes = Serialized(result);
    job.client->Push(kName, TEXT("Exam_Leak_FixUp_Result"), bytes);
    job.reply->Answer(job.command, bytes);
  }

  // ---- the state file ------------------------------------------------------------------------

  // The state as the file holds it; a corrupt file is logged, moved aside, and read as empty.
  // m_stateLock held by the caller when it means to write.
  leak::EngineState LoadState() {
    leak::EngineState state;
    std::string reason;
    if (leak::ReadState(m_strState, &state, &reason) == leak::StateRead::kCorrupt) {
      std::string moved;
      const bool aside = leak::SetCorruptStateAside(m_strState, &moved);
      WriteLog("LeakRepair::LoadState", __LINE__, 4, TEXT("[TidewellSvc] LeakRepair: %S; %S"), reason.c_str(),
               aside ? "moved aside, starting afresh" : moved.c_str());
    }
    return state;
  }

  leak::EngineState CurrentState() {
    std::lock_guard<std::mutex> guard(m_stateLock);
    return LoadState();
  }

  // Reads, changes and writes the state under one lock, so that no change is lost to another.
  template <class Change>
  bool ChangeState(Change change) {
    std::lock_guard<std::mutex> guard(m_stateLock);
    leak::EngineState state = LoadState();
    change(state);
    std::string reason;
    if (leak::WriteState(m_strState, state, &reason)) return true;
    WriteLog("LeakRepair::ChangeState", __LINE__, 4, TEXT("[TidewellSvc] LeakRepair: state not kept: %S"), reason.c_str());
    return false;
  }

  bool MarkInstalled(uint32_t id) {
    const std::string today = leak::Today();
    return ChangeState([&](leak::EngineState& state) { state.installed[id] = today; });
  }

  void SetWindowsUpdateState(const Message& message) {
    INDATA_SETWINDOWSUPDATESTATE request;
    if (!request.Load(BytesOf(message.payload), SizeOf(message.payload))) {
      LogMalformed(message);
      return;
    }
    const bool kept = ChangeState([&](leak::EngineState& state) {
      state.hasWindowsUpdate = true;
      state.windowsUpdateStart = request.bStart;
    });
    LeakRepair::OUTDATA_GETWINDOWSUPDATESTATE answer;
    answer.mutable_header()->set_bsuccess(kept ? 1 : 0);
    answer.mutable_header()->set_etype(request.eType);
    answer.set_bstart(request.bStart);
    message.reply->Answer(message.command, Serialized(answer));
  }

  void SetPreDownload(const Message& message) {
    INDATA_SETPREDOWNLOAD request;
    if (!request.Load(BytesOf(message.payload), SizeOf(message.payload))) {
      LogMalformed(message);
      return;
    }
    const bool kept = ChangeState([&](leak::EngineState& state) {
      state.hasPreDownload = true;
      state.preDownload = request.bPreDownload;
      state.preDownloadNumber = request.dwPreDownloadNumber;
    });
    LeakRepair::OUTDATA_HEADER answer;
    answer.set_bsuccess(kept ? 1 : 0);
    answer.set_etype(request.eType);
    message.reply->Answer(message.command, Serialized(answer));
  }

  vt::WString m_strCatalogue;
  vt::WString m_strState;
  uint32_t m_nScanStepMs = kDefaultScanStepMs;
  uint32_t m_nFixUpStepMs = kDefaultFixUpStepMs;

  std::mutex m_lock;  // the three below
  std::shared_ptr<Job> m_pJob;
  bool m_bScanned = false;          // the last scan ran to its end
  std::vector<uint32_t> m_vecFound;  // what it found, less what a fix-up installed since

  std::mutex m_stateLock;  // around every read-change-write of the state file
  WorkGroup m_work;
};

}  // namespace
}  // namespace kernel

using kernel::LeakRepairEngine;
VELTO_KERNEL_MODULE(LeakRepairEngine)
