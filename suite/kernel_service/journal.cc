/*
 * Keeps the journal entries in a deque under one mutex, numbering each entry as it arrives.
 * m_nDropped plus the deque size always equals m_nNext, which lets Read turn a sequence number
 * into a deque index.
 */
#include "suite/kernel_service/journal.h"

#include <algorithm>
#include <utility>

namespace kernel {

void Journal::Add(JournalEntry entry) {
  std::lock_guard<std::mutex> guard(m_lock);
  entry.sequence = m_nNext++;
  m_nBytes += entry.payload.size();
  m_entries.push_back(std::move(entry));
  // Drops the oldest entries first. A lowered SetMaxEntries takes effect here, on the next Add.
  while (!m_entries.empty() && (m_entries.size() > m_nMaxEntries || m_nBytes > kMaxBytes)) {
    m_nBytes -= m_entries.front().payload.size();
    m_entries.pop_front();
    ++m_nDropped;
  }
}

void Journal::SetMaxEntries(size_t entries) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_nMaxEntries = std::min(std::max<size_t>(entries, 1), kMaxEntries);
}

Journal::Page Journal::Read(uint64_t first, size_t max) const {
  std::lock_guard<std::mutex> guard(m_lock);
  Page page;
  page.total = m_nNext;
  page.dropped = m_nDropped;
  // Dropped sequences are skipped. With 6 dropped of 10, Read(2, 3) returns 6, 7 and 8, with next
  // 9.
  uint64_t at = std::max(first, m_nDropped);
  for (; at < m_nNext && page.entries.size() < max; ++at) page.entries.push_back(m_entries[at - m_nDropped]);
  page.next = at;
  return page;
}

}  // namespace kernel
