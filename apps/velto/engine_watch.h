// What velto follows of one engine while it works: the commands that start and stop it, the
// progress its pushed messages tell, and its result, for the summary and for JSON. One class per
// engine (watch_*.cc); they know the engines' messages, velto's commands know only this.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "store/store_mgr.h"

namespace velto {

// One line of a summary table.
struct SummaryRow {
  std::string area;    // "Junk files", "Startup entries"...
  std::string found;   // what was found
  std::string action;  // what a fix-up would do (empty: nothing to do)
};

class EngineWatch {
 public:
  virtual ~EngineWatch() = default;
  // The row's name, e.g. "junk files".
  virtual std::string Title() const = 0;
  // The module whose messages this watch reads (the messages' source).
  virtual std::string Module() const = 0;
  virtual void Start(CVeltoStoreMgr& store) = 0;
  // Asks the engine to stop; the watch ends when its (stopped) result arrives.
  virtual void Stop(CVeltoStoreMgr& store) { (void)store; }
  // A message the module pushed to this UI.
  virtual void OnMessage(const std::string& command, const std::string& payload) = 0;
  virtual void Summarize(std::vector<SummaryRow>* rows) const = 0;
  virtual nlohmann::json Json() const = 0;

  bool Done() const { return m_bDone; }
  int Percent() const { return m_nPercent; }  // -1: unknown
  const std::string& Step() const { return m_strStep; }
  // Once done: the outcome in words ("done", "stopped", "failed: ...").
  const std::string& Outcome() const { return m_strOutcome; }

 protected:
  void Progress(int percent, std::string step) {
    m_nPercent = percent;
    m_strStep = std::move(step);
  }
  void Finish(std::string outcome) {
    m_bDone = true;
    m_nPercent = 100;
    m_strOutcome = std::move(outcome);
    m_strStep = m_strOutcome;
  }

 private:
  bool m_bDone = false;
  int m_nPercent = -1;
  std::string m_strStep = "starting";
  std::string m_strOutcome;
};

std::unique_ptr<EngineWatch> WatchSystemInformation();
std::unique_ptr<EngineWatch> WatchJunkScan();
std::unique_ptr<EngineWatch> WatchStartupScan();
std::unique_ptr<EngineWatch> WatchRepairScan();
std::unique_ptr<EngineWatch> WatchLeakScan();

// Shared wording.
std::string Bytes(uint64_t bytes);  // "12.3 MB"
// A protocol-buffer message as JSON (field names as in the schema).
nlohmann::json ToJson(const google::protobuf::Message& message);

}  // namespace velto
