// The "CleanerEngine" module: scans the user's junk places and deletes what a scan found.
//
//   "Exam_Clean_Scan"        scan every place          "Exam_Clean_Scan_Stop"   stop a scan
//   "Exam_Clean_FixUp"       delete the exam's finds   "Exam_Clean_FixUp_Stop"  stop a fix-up
//   "CleanerMonitorScan"     scan the temporary folder "Exam_Opt_FixUp_Stop"    stop a fix-up
//   "CleanerMonitorClean"    delete the monitor's finds
//
// One piece of work runs at a time in the whole service, on a thread of its own; its progress
// and results are pushed to the UI that asked (payloads: EngineMessages.proto's Cleaner*
// messages, listed in docs/kernel-messages.md). The findings of the last exam scan and of the
// last monitor scan are the service's, not a UI's: the files belong to the service's user, and
// any UI of that user may have them deleted. A fix-up uses its findings up. Only a UI running as
// the service's own user is served.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "suite/kernel_service/cleaner/junk_places.h"
#include "suite/kernel_service/cleaner/junk_work.h"
#include "suite/kernel_service/cleaner/progress_throttle.h"
#include "suite/kernel_service/module.h"
#include "suite/kernel_service/work_group.h"

namespace kernel {
namespace cleaner {

class CleanerEngine : public Module {
 public:
  using Clock = ProgressThrottle::Clock;
  static constexpr std::chrono::milliseconds kProgressInterval{100};

  CleanerEngine();
  // `clock` paces the progress messages and times the work.
  explicit CleanerEngine(Clock clock);
  ~CleanerEngine() override;

  vt::WString Name() const override;
  void Start(const ServiceContext& context) override;
  void OnMessage(const Message& message) override;
  void OnClientGone(const std::shared_ptr<Client>& client) override;
  void Stop() override;

 private:
  struct Job;
  class JobObserver;

  void StartScan(const Message& message, int kind);
  void StartFixUp(const Message& message, int kind);
  void StopWork(const Message& message, bool scans);
  // Checks what every command needs; refuses it (with its result) when that is missing.
  bool Admitted(const Message& message, int kind);
  void Refuse(const Message& message, int kind, int refusal, const std::string& reason);
  std::shared_ptr<Job> NewJob(const Message& message, int kind);
  // Makes `job` the running one (a fix-up also takes its findings); refuses the command when
  // another runs, the service stops, or a fix-up has no findings.
  bool Claim(const Message& message, const std::shared_ptr<Job>& job, std::shared_ptr<const Findings>* findings);
  void Unclaim(const Message& message, const std::shared_ptr<Job>& job);
  void RunScan(const std::shared_ptr<Job>& job, const StopSignal& group);
  void RunFixUp(const std::shared_ptr<Job>& job, const std::shared_ptr<const Findings>& findings,
                const StopSignal& group);
  // Ends the running job and keeps its findings (a scan's); returns the stops that wait for it.
  std::vector<std::shared_ptr<Reply>> Finish(const std::shared_ptr<Job>& job, std::shared_ptr<const Findings> findings);
  void AnswerStops(const Job& job, const std::vector<std::shared_ptr<Reply>>& replies, bool stopped);
  std::shared_ptr<const Findings>& FindingsFor(int kind);  // m_lock held

  Clock m_clock;
  CleanerSettings m_settings;

  std::mutex m_lock;  // guards everything below
  std::shared_ptr<Job> m_running;
  std::shared_ptr<const Findings> m_examFindings;
  std::shared_ptr<const Findings> m_monitorFindings;
  bool m_bStopping = false;

  WorkGroup m_work;  // last: stopped (joined) before the rest goes
};

}  // namespace cleaner
}  // namespace kernel
