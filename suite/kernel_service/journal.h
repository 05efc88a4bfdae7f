// The service's journal: every request it received (KrnMsg and InitTask), in arrival order,
// for tests, tools and benchmarks to read back through the Diagnostics module.
//
// Bounded: at most kMaxEntries entries and kMaxBytes of payload are kept; older entries are
// dropped first and counted. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"

namespace kernel {

struct JournalEntry {
  uint64_t sequence = 0;  // 0 for the first entry ever recorded
  std::string request;    // "KrnMsg" or "InitTask"
  int32_t type = 0;
  vt::WString command;
  vt::WString source;
  vt::WString target;
  std::string payload;
  uint32_t processId = 0;
};

class Journal {
 public:
  static constexpr size_t kMaxEntries = 200000;
  static constexpr size_t kMaxBytes = 64 * 1024 * 1024;

  // Keeps at most `entries` entries from now on (at least one): a run that measures the
  // service's memory keeps the journal small, so that what it holds does not count as growth.
  void SetMaxEntries(size_t entries);

  void Add(JournalEntry entry);
  // Entries from `first` on (at most `max`), with where the next read starts, the number of
  // entries recorded so far and the number dropped.
  struct Page {
    std::vector<JournalEntry> entries;
    uint64_t next = 0;
    uint64_t total = 0;
    uint64_t dropped = 0;
  };
  Page Read(uint64_t first, size_t max) const;

 private:
  mutable std::mutex m_lock;
  std::deque<JournalEntry> m_entries;
  uint64_t m_nNext = 0;     // sequence of the next entry
  uint64_t m_nDropped = 0;  // entries before m_entries.front()
  size_t m_nBytes = 0;
  size_t m_nMaxEntries = kMaxEntries;
};

}  // namespace kernel
