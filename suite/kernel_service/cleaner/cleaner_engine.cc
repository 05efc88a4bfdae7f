/*
 * Runs the service's junk cleaner, one piece of work at a time. OnMessage routes each command to
 * StartScan, StartFixUp or StopWork. A start passes Admitted (a client, no payload, the service's
 * own user), then Claim, which under m_lock makes the job the single m_running one and, for a
 * fix-up, takes the stored findings. The job then runs on m_work as RunScan or RunFixUp and
 * reports through a JobObserver. It ends in Finish, which clears m_running, keeps a scan's
 * findings and hands back the stop requests that waited; AnswerStops answers them once the done
 * message is out.
 */
#include "suite/kernel_service/cleaner/cleaner_engine.h"

#include <utility>
#include <vector>

#include "protocol/EngineMessages.pb.h"
#include "suite/log/log.h"

namespace kernel {
namespace cleaner {
namespace {

using VeltoEngine::CleanerJob;

// kName is the module's Name and the sender of every push; the others name the pushed or answered
// results.
const vt::WString kName = TEXT("CleanerEngine");
const vt::WString kProgress = TEXT("CleanerProgress");
const vt::WString kCategory = TEXT("CleanerCategory");
const vt::WString kScanDone = TEXT("CleanerScanDone");
const vt::WString kFixUpDone = TEXT("CleanerFixUpDone");
const vt::WString kStopAnswer = TEXT("CleanerStopAnswer");

// The log format strings are wide, so each UTF-8 argument is converted first.
vt::WString Wide(const std::string& utf8) { return vt::Utf8ToUtf16(utf8); }

// Only for log lines and refusal reasons; any kind other than the first three,
// CLEANER_MONITOR_CLEAN included, reads "monitor clean".
vt::WString JobName(int kind) {
  switch (kind) {
    case VeltoEngine::CLEANER_EXAM_SCAN:
      return TEXT("exam scan");
    case VeltoEngine::CLEANER_EXAM_FIXUP:
      return TEXT("exam fix-up");
    case VeltoEngine::CLEANER_MONITOR_SCAN:
      return TEXT("monitor scan");
    default:
      return TEXT("monitor clean");
  }
}

// Decides whether a job's result is a CleanerScanDone or a CleanerFixUpDone, and which running job
// a stop command matches.
bool IsScan(int kind) { return kind == VeltoEngine::CLEANER_EXAM_SCAN || kind == VeltoEngine::CLEANER_MONITOR_SCAN; }

// The result of a piece of work that did not start.
template <class Done>
std::string RefusalBytes(int kind, VeltoEngine::CleanerRefusal refusal, const std::string& reason) {
  // Done is CleanerScanDone or CleanerFixUpDone: a refused command still yields the same done
  // message a UI waits for, with outcome failed, the refusal and its reason, and no counts.
  Done done;
  done.set_job(static_cast<CleanerJob>(kind));
  done.set_outcome(VeltoEngine::OUTCOME_FAILED);
  done.set_refused(refusal);
  done.set_reason(reason);
  return Serialized(done);
}

// Truncates to whole milliseconds, then narrows to 32 bits for the elapsed_ms fields.
uint32_t Milliseconds(std::chrono::steady_clock::duration elapsed) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// One place's result, used both for the immediate per-place push and for the list in
// CleanerScanDone. The enums are cast by value, so the engine's and the protocol's numbering must
// stay equal.
VeltoEngine::CleanerCategoryResult CategoryMessage(int kind, const PlaceResult& place) {
  VeltoEngine::CleanerCategoryResult message;
  message.set_job(static_cast<CleanerJob>(kind));
  message.set_category(static_cast<VeltoEngine::CleanerCategory>(place.category));
  message.set_state(static_cast<VeltoEngine::CleanerPlaceState>(place.state));
  message.set_place(place.display);
  message.set_files(place.files);
  message.set_bytes(place.bytes);
  message.set_unreadable(place.unreadable);
  return message;
}

// Any status not listed, including ones added later, maps to CLEANER_FAILURE_ERROR.
VeltoEngine::CleanerFailureReason ReasonOf(RemoveStatus status) {
  switch (status) {
    case RemoveStatus::kGone:
      return VeltoEngine::CLEANER_FAILURE_GONE;
    case RemoveStatus::kChanged:
      return VeltoEngine::CLEANER_FAILURE_CHANGED;
    case RemoveStatus::kLink:
      return VeltoEngine::CLEANER_FAILURE_LINK;
    case RemoveStatus::kOutside:
      return VeltoEngine::CLEANER_FAILURE_OUTSIDE;
    case RemoveStatus::kDenied:
      return VeltoEngine::CLEANER_FAILURE_DENIED;
    default:
      return VeltoEngine::CLEANER_FAILURE_ERROR;
  }
}

}  // namespace

// Shared by m_running, the work lambda and the observer; the lambda's copy of the pointer keeps it
// alive until the work function returns.
struct CleanerEngine::Job {
  int kind = 0;
  std::shared_ptr<Client> client;
  std::shared_ptr<Reply> reply;
  vt::WString source;
  StopSignal stop;
  bool clientGone = false;                          // engine's m_lock
  std::vector<std::shared_ptr<Reply>> stopReplies;  // engine's m_lock
};

// Reports a job's work to its UI: progress paced by the throttle, each scanned place at once.
class CleanerEngine::JobObserver : public WorkObserver {
 public:
  // Holds references only: it lives on the work function's stack, inside the lifetime of the job
  // and the group signal.
  JobObserver(Job& job, const StopSignal& group, Clock clock)
      : m_job(job), m_group(group), m_throttle(std::move(clock), kProgressInterval) {}

  // True on either the job's own signal (a stop command or its UI gone) or the work group's
  // signal.
  bool Stopped() override { return m_job.stop.Raised() || m_group.Raised(); }

  void OnProgress(uint32_t percent, Category category, uint64_t files, uint64_t bytes) override {
    // Progress arriving while the throttle is not due is dropped, not delayed, so only a sample of
    // the updates reaches the UI.
    if (!m_throttle.Due()) return;
    VeltoEngine::CleanerProgress progress;
    progress.set_job(static_cast<CleanerJob>(m_job.kind));
    progress.set_percent(percent);
    progress.set_category(static_cast<VeltoEngine::CleanerCategory>(category));
    progress.set_files(files);
    progress.set_bytes(bytes);
    m_job.client->Push(kName, kProgress, Serialized(progress));
  }

  void OnPlaceDone(const PlaceResult& place) override {
    // Place results skip the throttle, so the UI gets every place exactly when it is finished.
    m_job.client->Push(kName, kCategory, Serialized(CategoryMessage(m_job.kind, place)));
  }

 private:
  Job& m_job;
  const StopSignal& m_group;
  ProgressThrottle m_throttle;
};

// The steady clock cannot go backwards, so elapsed times and pacing are never negative.
CleanerEngine::CleanerEngine() : CleanerEngine([] { return std::chrono::steady_clock::now(); }) {}

CleanerEngine::CleanerEngine(Clock clock) : m_clock(std::move(clock)) {}

// Stops the work group first, so no work thread is still inside RunScan or RunFixUp using `this`
// while the members go.
CleanerEngine::~CleanerEngine() { m_work.Stop(); }

vt::WString CleanerEngine::Name() const { return kName; }

// Must run before any command: the work threads read m_settings without the lock, and only Start
// writes it.
void CleanerEngine::Start(const ServiceContext& context) {
  m_settings = ReadCleanerSettings(context.setting, SystemDefaultPlaces());
  for (const JunkPlace& place : m_settings.places) {
    // One log line per configured place; the ", named" part appears only when the place has a file
    // pattern.
    WriteLog("CleanerEngine::Start", __LINE__, 2, TEXT("[TidewellSvc] CleanerEngine: %s in \"%s\"%s"),
             Wide(CategoryName(place.category)).c_str(), Wide(DisplayPath(place.configured)).c_str(),
             place.pattern.empty() ? TEXT("") : Wide(", named " + ToUtf8(place.pattern)).c_str());
  }
  WriteLog("CleanerEngine::Start", __LINE__, 2, TEXT("[TidewellSvc] CleanerEngine: temporary files count from %u days old"),
           m_settings.minAgeDays);
}

// "Exam_Clean_Scan_Stop" stops a scan of either kind; both fix-up stops, "Exam_Opt_FixUp_Stop"
// included, stop a fix-up of either kind. An unknown command is only logged and gets no answer.
void CleanerEngine::OnMessage(const Message& message) {
  const vt::WString& command = message.command;
  if (command == TEXT("Exam_Clean_Scan")) {
    StartScan(message, VeltoEngine::CLEANER_EXAM_SCAN);
  } else if (command == TEXT("CleanerMonitorScan")) {
    StartScan(message, VeltoEngine::CLEANER_MONITOR_SCAN);
  } else if (command == TEXT("Exam_Clean_FixUp")) {
    StartFixUp(message, VeltoEngine::CLEANER_EXAM_FIXUP);
  } else if (command == TEXT("CleanerMonitorClean")) {
    StartFixUp(message, VeltoEngine::CLEANER_MONITOR_CLEAN);
  } else if (command == TEXT("Exam_Clean_Scan_Stop")) {
    StopWork(message, true);
  } else if (command == TEXT("Exam_Clean_FixUp_Stop") || command == TEXT("Exam_Opt_FixUp_Stop")) {
    StopWork(message, false);
  } else {
    LogUnknownCommand(kName, message);
  }
}

// kind is 0 for a stop command, which Refuse answers without pushing. A message without a client
// is dropped silently, because a refusal is pushed to that client.
bool CleanerEngine::Admitted(const Message& message, int kind) {
  if (!message.client) return false;  // nobody to report to
  if (!message.payload.empty()) {
    WriteLog("CleanerEngine::OnMessage", __LINE__, 4,
             TEXT("[TidewellSvc] CleanerEngine: \"%s\" from %s carries %u payload bytes; it takes none: refused"),
             message.command.c_str(), message.source.c_str(), static_cast<unsigned>(message.payload.size()));
    Refuse(message, kind, VeltoEngine::CLEANER_REFUSED_MALFORMED, "the command takes no payload");
    return false;
  }
  if (!message.client->SameUserAsService()) {
    WriteLog("CleanerEngine::OnMessage", __LINE__, 4,
             TEXT("[TidewellSvc] CleanerEngine: \"%s\" from %s refused: the UI runs as another user"),
             message.command.c_str(), message.source.c_str());
    Refuse(message, kind, VeltoEngine::CLEANER_REFUSED_OTHER_USER, "the UI runs as another user than the service");
    return false;
  }
  return true;
}

// The same refusal bytes go both to the client as a push and to the request's reply, when it has
// one.
void CleanerEngine::Refuse(const Message& message, int kind, int refusal, const std::string& reason) {
  const auto why = static_cast<VeltoEngine::CleanerRefusal>(refusal);
  std::string bytes;
  vt::WString command;
  if (kind == 0) {  // a stop: answered only
    VeltoEngine::CleanerStopAnswer answer;
    answer.set_stopped(false);
    if (message.reply) message.reply->Answer(kStopAnswer, Serialized(answer));
    return;
  }
  if (IsScan(kind)) {
    bytes = RefusalBytes<VeltoEngine::CleanerScanDone>(kind, why, reason);
    command = kScanDone;
  } else {
    bytes = RefusalBytes<VeltoEngine::CleanerFixUpDone>(kind, why, reason);
    command = kFixUpDone;
  }
  message.client->Push(kName, command, bytes);
  if (message.reply) message.reply->Answer(command, bytes);
}

// Returns the slot itself, so callers can reset it or move into and out of it. Both exam kinds
// share m_examFindings; both monitor kinds share m_monitorFindings.
std::shared_ptr<const Findings>& CleanerEngine::FindingsFor(int kind) {
  const bool exam = kind == VeltoEngine::CLEANER_EXAM_SCAN || kind == VeltoEngine::CLEANER_EXAM_FIXUP;
  return exam ? m_examFindings : m_monitorFindings;
}

// Claim comes before m_work.Run, so two starts can never both run. When Run does not take the job,
// Unclaim clears m_running again and refuses the command.
void CleanerEngine::StartScan(const Message& message, int kind) {
  if (!Admitted(message, kind)) return;
  auto job = NewJob(message, kind);
  if (!Claim(message, job, nullptr)) return;
  WriteLog("CleanerEngine::StartScan", __LINE__, 2, TEXT("[TidewellSvc] CleanerEngine: %s for %s"), JobName(kind).c_str(),
           message.source.c_str());
  if (!m_work.Run([this, job](const StopSignal& group) { RunScan(job, group); })) Unclaim(message, job);
}

void CleanerEngine::StartFixUp(const Message& message, int kind) {
  if (!Admitted(message, kind)) return;
  auto job = NewJob(message, kind);
  std::shared_ptr<const Findings> findings;
  // On success `findings` holds the scan's results and the slot is empty; the lambda shares them
  // with the work thread.
  if (!Claim(message, job, &findings)) return;
  WriteLog("CleanerEngine::StartFixUp", __LINE__, 2, TEXT("[TidewellSvc] CleanerEngine: %s of %u files for %s"),
           JobName(kind).c_str(), static_cast<unsigned>(findings->files.size()), message.source.c_str());
  if (!m_work.Run([this, job, findings](const StopSignal& group) { RunFixUp(job, findings, group); })) {
    Unclaim(message, job);
  }
}

std::shared_ptr<CleanerEngine::Job> CleanerEngine::NewJob(const Message& message, int kind) {
  auto job = std::make_shared<Job>();
  job->kind = kind;
  job->client = message.client;
  job->reply = message.reply;
  job->source = message.source;
  return job;
}

// The checks go in order: service stopping, any job running (of any kind), then the findings.
// Example: an exam scan stores its findings; the next exam fix-up moves them out; a second fix-up
// is refused CLEANER_REFUSED_NO_SCAN until another exam scan ends. The log and refusal happen
// after m_lock is released.
bool CleanerEngine::Claim(const Message& message, const std::shared_ptr<Job>& job,
                          std::shared_ptr<const Findings>* findings) {
  const int kind = job->kind;
  int refusal = 0;
  std::string reason;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bStopping) {
      refusal = VeltoEngine::CLEANER_REFUSED_SHUTTING_DOWN;
      reason = "the service is stopping";
    } else if (m_running) {
      refusal = VeltoEngine::CLEANER_REFUSED_BUSY;
      reason = "the " + vt::Utf16ToUtf8(JobName(m_running->kind)) + " runs";
    } else if (findings == nullptr) {
      // From the claim on, the earlier findings of this kind are gone; if this scan's UI leaves,
      // nothing replaces them and fix-ups are refused until a new scan.
      FindingsFor(kind).reset();  // the last scan is this one from now on
      m_running = job;
    } else if (!FindingsFor(kind)) {
      refusal = VeltoEngine::CLEANER_REFUSED_NO_SCAN;
      reason = kind == VeltoEngine::CLEANER_EXAM_FIXUP ? "no exam scan to act on: scan first"
                                                       : "no monitor scan to act on: scan first";
    } else {
      *findings = std::move(FindingsFor(kind));  // used up: deleted files are not tried twice
      FindingsFor(kind).reset();
      m_running = job;
    }
  }
  if (refusal == 0) return true;
  WriteLog("CleanerEngine::Claim", __LINE__, 3, TEXT("[TidewellSvc] CleanerEngine: %s from %s refused: %s"),
           JobName(kind).c_str(), message.source.c_str(), Wide(reason).c_str());
  Refuse(message, kind, refusal, reason);
  return false;
}

// Clears m_running only if it is still this job, then reports the command as refused by a stopping
// service.
void CleanerEngine::Unclaim(const Message& message, const std::shared_ptr<Job>& job) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_running == job) m_running.reset();
  }
  Refuse(message, job->kind, VeltoEngine::CLEANER_REFUSED_SHUTTING_DOWN, "the service is stopping");
}

// Does not end the job: it raises its signal and keeps the reply in stopReplies, answered after
// the done message. Without a reply the stop still takes effect. A stop for a kind that is not
// running is answered at once with stopped=false.
void CleanerEngine::StopWork(const Message& message, bool scans) {
  if (!Admitted(message, 0)) return;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_running && IsScan(m_running->kind) == scans) {
    WriteLog("CleanerEngine::StopWork", __LINE__, 2, TEXT("[TidewellSvc] CleanerEngine: \"%s\" from %s stops the %s"),
             message.command.c_str(), message.source.c_str(), JobName(m_running->kind).c_str());
    m_running->stop.Raise();
    if (message.reply) m_running->stopReplies.push_back(message.reply);  // answered once it has ended
    return;
  }
  WriteLog("CleanerEngine::StopWork", __LINE__, 3, TEXT("[TidewellSvc] CleanerEngine: \"%s\" from %s: no %s runs, nothing stopped"),
           message.command.c_str(), message.source.c_str(), scans ? TEXT("scan") : TEXT("fix-up"));
  VeltoEngine::CleanerStopAnswer answer;
  answer.set_stopped(false);
  if (message.reply) message.reply->Answer(kStopAnswer, Serialized(answer));
}

// Only the running job of this client is affected; clientGone makes its outcome CLIENT_GONE unless
// it had already reached its end, and a scan's findings are then dropped.
void CleanerEngine::OnClientGone(const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_running || m_running->client != client) return;
  WriteLog("CleanerEngine::OnClientGone", __LINE__, 2, TEXT("[TidewellSvc] CleanerEngine: %s has gone: its %s stops"),
           m_running->source.c_str(), JobName(m_running->kind).c_str());
  m_running->clientGone = true;
  m_running->stop.Raise();
}

// m_bStopping is set under the lock first, so every later Claim refuses; m_work.Stop is called
// outside it, since finishing jobs take m_lock in Finish.
void CleanerEngine::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bStopping = true;
  }
  m_work.Stop();
}

namespace {

// How the job ended, and in words.
VeltoEngine::Outcome OutcomeOf(bool clientGone, bool stopped, bool serviceStopping, std::string* reason) {
  if (clientGone) {
    *reason = "the UI has gone";
    return VeltoEngine::OUTCOME_CLIENT_GONE;
  }
  if (stopped) {
    *reason = "stopped by a stop command";
    return VeltoEngine::OUTCOME_STOPPED;
  }
  if (serviceStopping) {
    *reason = "the service is stopping";
    return VeltoEngine::OUTCOME_STOPPED;
  }
  return VeltoEngine::OUTCOME_DONE;
}

}  // namespace

// A monitor scan covers only the temporary places; an exam scan covers every configured place.
void CleanerEngine::RunScan(const std::shared_ptr<Job>& job, const StopSignal& group) {
  const auto start = m_clock();
  JobObserver observer(*job, group, m_clock);
  const std::vector<JunkPlace> places =
      job->kind == VeltoEngine::CLEANER_MONITOR_SCAN ? m_settings.TempOnly() : m_settings.places;
  auto findings = std::make_shared<Findings>(Scan(places, m_settings.minAgeDays, observer));

  bool clientGone;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    clientGone = job->clientGone;
  }
  // A scan that walked every place ran to its end, whatever stop came after.
  bool ended = true;
  // Example: three places with the last one kNotReached gives ended false, so the outcome comes
  // from OutcomeOf. With no places at all, ended stays true.
  for (const PlaceResult& place : findings->places) ended = ended && place.state != PlaceState::kNotReached;
  std::string reason;
  const VeltoEngine::Outcome outcome =
      ended ? VeltoEngine::OUTCOME_DONE : OutcomeOf(clientGone, job->stop.Raised(), group.Raised(), &reason);
  VeltoEngine::CleanerScanDone done;
  done.set_job(static_cast<CleanerJob>(job->kind));
  done.set_outcome(outcome);
  if (!reason.empty()) done.set_reason(reason);
  for (const PlaceResult& place : findings->places) *done.add_categories() = CategoryMessage(job->kind, place);
  done.set_files(findings->Files());
  done.set_bytes(findings->Bytes());
  done.set_elapsed_ms(Milliseconds(m_clock() - start));
  WriteLog("CleanerEngine::RunScan", __LINE__, 2, TEXT("[TidewellSvc] CleanerEngine: %s for %s: %llu files, %llu bytes, %u ms%s%s"),
           JobName(job->kind).c_str(), job->source.c_str(), static_cast<unsigned long long>(done.files()),
           static_cast<unsigned long long>(done.bytes()), done.elapsed_ms(), reason.empty() ? TEXT("") : TEXT(": "),
           Wide(reason).c_str());

  // A stopped scan's findings were shown to the UI and stay for the fix-up; those of a scan whose
  // UI has gone were seen by no one.
  const auto stops = Finish(job, outcome == VeltoEngine::OUTCOME_CLIENT_GONE ? nullptr : findings);
  // Finish has already cleared m_running, so a UI reacting to this done message can start its next
  // job at once.
  const std::string bytes = Serialized(done);
  job->client->Push(kName, kScanDone, bytes);
  if (job->reply) job->reply->Answer(kScanDone, bytes);
  // Stops are answered stopped=true only for OUTCOME_STOPPED; a job whose UI left answers them
  // stopped=false.
  AnswerStops(*job, stops, outcome == VeltoEngine::OUTCOME_STOPPED);
}

// The findings were taken out of their slot by Claim; this function uses them once.
void CleanerEngine::RunFixUp(const std::shared_ptr<Job>& job, const std::shared_ptr<const Findings>& findings,
                             const StopSignal& group) {
  const auto start = m_clock();
  JobObserver observer(*job, group, m_clock);
  const FixUpResult result = FixUp(*findings, observer);

  bool clientGone;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    clientGone = job->clientGone;
  }
  std::string reason;
  // Work that reached its last file ran to its end, whatever stop came after.
  const bool ended = result.notReached == 0;
  const VeltoEngine::Outcome outcome =
      ended ? VeltoEngine::OUTCOME_DONE : OutcomeOf(clientGone, job->stop.Raised(), group.Raised(), &reason);
  VeltoEngine::CleanerFixUpDone done;
  done.set_job(static_cast<CleanerJob>(job->kind));
  done.set_outcome(outcome);
  if (!reason.empty()) done.set_reason(reason);
  done.set_files_deleted(result.filesDeleted);
  done.set_bytes_freed(result.bytesFreed);
  done.set_failed(result.failed);
  for (const Failure& failure : result.failures) {
    VeltoEngine::CleanerFailure* out = done.add_failures();
    out->set_path(failure.path);
    out->set_reason(ReasonOf(failure.status));
    out->set_detail(failure.detail);
    out->set_category(static_cast<VeltoEngine::CleanerCategory>(failure.category));
  }
  done.set_not_reached(result.notReached);
  done.set_elapsed_ms(Milliseconds(m_clock() - start));
  WriteLog("CleanerEngine::RunFixUp", __LINE__, 2,
           TEXT("[TidewellSvc] CleanerEngine: %s for %s: %llu files deleted, %llu bytes freed, %llu not deleted, %llu not reached, %u ms%s%s"),
           JobName(job->kind).c_str(), job->source.c_str(), static_cast<unsigned long long>(result.filesDeleted),
           static_cast<unsigned long long>(result.bytesFreed), static_cast<unsigned long long>(result.failed),
           static_cast<unsigned long long>(result.notReached), done.elapsed_ms(), reason.empty() ? TEXT("") : TEXT(": "),
           Wide(reason).c_str());

  // A fix-up never puts findings back: after a stopped fix-up, the files not reached need a new
  // scan before they can be deleted.
  const auto stops = Finish(job, nullptr);
  const std::string bytes = Serialized(done);
  job->client->Push(kName, kFixUpDone, bytes);
  if (job->reply) job->reply->Answer(kFixUpDone, bytes);
  AnswerStops(*job, stops, outcome == VeltoEngine::OUTCOME_STOPPED);
}

// Runs under m_lock: StopWork adds replies only while m_running is this job, and the swap here
// empties the list before m_running is cleared. Each stop command is therefore answered exactly
// once, either here or at once by StopWork.
std::vector<std::shared_ptr<Reply>> CleanerEngine::Finish(const std::shared_ptr<Job>& job,
                                                         std::shared_ptr<const Findings> findings) {
  std::vector<std::shared_ptr<Reply>> stopReplies;
  std::lock_guard<std::mutex> guard(m_lock);
  if (findings) FindingsFor(job->kind) = std::move(findings);
  if (m_running == job) m_running.reset();
  stopReplies.swap(job->stopReplies);
  return stopReplies;
}

// Called outside m_lock; every waiting stop gets the same answer, carrying the job's kind.
void CleanerEngine::AnswerStops(const Job& job, const std::vector<std::shared_ptr<Reply>>& replies, bool stopped) {
  VeltoEngine::CleanerStopAnswer answer;
  answer.set_stopped(stopped);
  answer.set_job(static_cast<CleanerJob>(job.kind));
  const std::string bytes = Serialized(answer);
  for (const auto& reply : replies) reply->Answer(kStopAnswer, bytes);
}

}  // namespace cleaner
}  // namespace kernel
