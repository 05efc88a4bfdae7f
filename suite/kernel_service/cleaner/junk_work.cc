/*
 * Runs the cleaner's scan and fix-up. Scan resolves every place before walking any, so that each
 * PlaceWalk can leave the other places' roots to them. It then walks the places in order, counting
 * matching files into both the place's result and running totals shared by all walks, and records
 * each file as a FoundFile indexed back to its place. FixUp replays Findings::files in that order,
 * deleting each file only if it is unchanged, and counts deletions, failures and what a stop left.
 * Both poll the observer's Stopped and report percent progress through it.
 */
#include "suite/kernel_service/cleaner/junk_work.h"

#include <algorithm>

#include "common/text.h"
#include "suite/log/log.h"

namespace kernel {
namespace cleaner {
namespace {

// Unreadable entries logged one by one per place; past that only their number.
constexpr uint32_t kLoggedUnreadable = 10;

vt::WString Wide(const std::string& utf8) { return vt::Utf8ToUtf16(utf8); }

// Joins with exactly one separator, for log and failure text; an empty root gives the relative
// path alone.
NativePath Below(const NativePath& root, const NativePath& relative) {
  if (root.empty() || root.back() == kSeparator) return root + relative;
  return root + kSeparator + relative;
}

// A folder systemd made as a running service's private temporary folder: what is in it is that
// service's, however old (systemd's own clean-up leaves these alone for the same reason).
bool ServicePrivateFolder(const NativePath& full) {
#ifdef _WIN32
  (void)full;
  return false;
#else
  // Only the last component is looked at; a path with no '/' is its own name.
  const size_t slash = full.find_last_of('/');
  const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
  return name.rfind("systemd-private-", 0) == 0;
#endif
}

// One place's walk: keeps the files its rules count and reports progress.
class PlaceWalk : public WalkVisitor {
 public:
  // `files` and `bytes` point at Scan's totals over all places, so progress keeps growing across
  // places instead of restarting at each one.
  PlaceWalk(Findings& findings, uint32_t index, const JunkPlace& place, int64_t oldest, WorkObserver& observer,
            uint64_t* files, uint64_t* bytes)
      : m_findings(findings), m_index(index), m_place(place), m_oldest(oldest), m_observer(observer),
        m_files(files), m_bytes(bytes) {}

  bool Stopped() override { return m_observer.Stopped(); }

  bool Enter(const NativePath& full) override {
    // In the temporary place, such a folder is skipped unless it is the place's root itself, so a
    // setting that points straight at one still walks it.
    if (m_place.oldOwnedOnly && ServicePrivateFolder(full) && !SamePath(full, m_findings.places[m_index].root)) {
      return false;
    }
    // A folder that is another place's resolved root is left to that place. Missing places have
    // empty roots and are passed over.
    for (size_t j = 0; j < m_findings.places.size(); ++j) {
      const PlaceResult& other = m_findings.places[j];
      if (j != m_index && !other.root.empty() && SamePath(full, other.root)) return false;
    }
    return true;
  }

  void OnFile(const NativePath& relative, const NativePath& name, const FileFacts& facts) override {
    // The pattern is tried on the bare name, never on the relative path.
    if (!m_place.pattern.empty() && !NameMatches(name, m_place.pattern)) return;
    // The temporary place keeps only the user's own files whose later stamp is no later than
    // `oldest`. With 7 days, a file written 10 days ago but read yesterday is skipped.
    if (m_place.oldOwnedOnly) {
      // A file read or written lately may be in use, whatever its modification time says.
      if (!facts.ownedByUser || std::max(facts.modified, facts.accessed) > m_oldest) return;
    }
    // Each file counts twice: once in its place's own result and once in the totals shared with
    // Scan.
    PlaceResult& result = m_findings.places[m_index];
    ++result.files;
    result.bytes += facts.size;
    ++*m_files;
    *m_bytes += facts.size;
    m_findings.files.push_back(FoundFile{m_index, relative, facts});
    Report();
  }

  void OnUnreadable(const NativePath& relative, const std::string& why) override {
    PlaceResult& result = m_findings.places[m_index];
    // The count always grows, but only the first kLoggedUnreadable (10) are logged one by one;
    // Scan logs the total after the walk.
    if (++result.unreadable <= kLoggedUnreadable) {
      WriteLog("cleaner::Scan", __LINE__, 3, TEXT("[TidewellSvc] CleanerEngine: skipped %s: %s"),
               Wide(DisplayPath(Below(result.root, relative))).c_str(), Wide(why).c_str());
    }
  }

  void OnRootProgress(size_t done, size_t total) override {
    // A root with no entries counts as fully walked.
    m_fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    Report();
  }

 private:
  void Report() {
    const double places = static_cast<double>(m_findings.places.size());
    // Each place is an equal slice of 100, and the root fraction moves within it. With 4 places,
    // index 2 and 3 of 6 root entries done gives 100 * 2.5 / 4 = 62.
    const auto percent = static_cast<uint32_t>(100.0 * (m_index + m_fraction) / places);
    m_observer.OnProgress(std::min<uint32_t>(percent, 100), m_place.category, *m_files, *m_bytes);
  }

  Findings& m_findings;
  const uint32_t m_index;
  const JunkPlace& m_place;
  const int64_t m_oldest;
  WorkObserver& m_observer;
  uint64_t* m_files;
  uint64_t* m_bytes;
  // Progress through the current root's top-level entries; it stays 0 until the first
  // OnRootProgress.
  double m_fraction = 0.0;
};

}  // namespace

uint64_t Findings::Files() const { return files.size(); }

// Sums the per-place bytes; each counted file adds its size there as well as to the FoundFile
// list.
uint64_t Findings::Bytes() const {
  uint64_t bytes = 0;
  for (const PlaceResult& place : places) bytes += place.bytes;
  return bytes;
}

Findings Scan(const std::vector<JunkPlace>& places, uint32_t minAgeDays, WorkObserver& observer) {
  Findings findings;
  // Every place resolved first, so that each walk can leave the others' folders out.
  for (const JunkPlace& place : places) {
    PlaceResult result;
    result.category = place.category;
    std::string why;
    // A place that does not resolve keeps an empty root, so other walks and the repeat check pass
    // over it, and it shows its configured path.
    if (ResolvePlace(place.configured, &result.root, &why)) {
      result.display = DisplayPath(result.root);
    } else {
      result.state = PlaceState::kMissing;
      result.root.clear();
      result.display = DisplayPath(place.configured);
      WriteLog("cleaner::Scan", __LINE__, 3, TEXT("[TidewellSvc] CleanerEngine: the %s place \"%s\" %s"),
               Wide(CategoryName(place.category)).c_str(), Wide(result.display).c_str(), Wide(why).c_str());
    }
    findings.places.push_back(result);
  }
  // Files whose later stamp is after this cut-off count as recent. On posix with 7 days, it is now
  // minus 7 * 86400 * 10^9 ns.
  const int64_t oldest = NowStamp() - static_cast<int64_t>(minAgeDays) * DayStamp();
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < places.size(); ++i) {
    PlaceResult& result = findings.places[i];
    // A missing place, and every place after a stop, is still reported as done with its state as
    // it stands: missing, or the default not reached.
    if (result.state == PlaceState::kMissing || observer.Stopped()) {
      observer.OnPlaceDone(result);
      continue;
    }
    bool walkedBefore = false;
    // Compares the root with those of all earlier places, including missing ones, whose empty root
    // never equals a resolved one.
    for (uint32_t j = 0; j < i; ++j) walkedBefore = walkedBefore || SamePath(findings.places[j].root, result.root);
    if (walkedBefore) {
      // The same folder twice: its files count once, in the first place's category.
      WriteLog("cleaner::Scan", __LINE__, 3, TEXT("[TidewellSvc] CleanerEngine: the %s place \"%s\" was walked already"),
               Wide(CategoryName(result.category)).c_str(), Wide(result.display).c_str());
      result.state = PlaceState::kWalked;
      observer.OnPlaceDone(result);
      continue;
    }
    // Each place's start is progress too: an empty place tells the UI what is being looked at.
    observer.OnProgress(static_cast<uint32_t>(100 * i / places.size()), result.category, files, bytes);
    // PlaceWalk appends only to findings.files and never to findings.places, so the `result`
    // reference stays valid through the walk.
    PlaceWalk walk(findings, i, places[i], oldest, observer, &files, &bytes);
    std::string why;
    if (!Walk(result.root, walk, &why)) {
      result.state = PlaceState::kUnreadable;
      WriteLog("cleaner::Scan", __LINE__, 3, TEXT("[TidewellSvc] CleanerEngine: the %s place \"%s\" cannot be listed: %s"),
               Wide(CategoryName(result.category)).c_str(), Wide(result.display).c_str(), Wide(why).c_str());
    } else {
      // A walk cut short by a stop still returns true, so the place is marked not reached; the
      // files it counted stay in the findings.
      result.state = observer.Stopped() ? PlaceState::kNotReached : PlaceState::kWalked;
    }
    if (result.unreadable > kLoggedUnreadable) {
      WriteLog("cleaner::Scan", __LINE__, 3, TEXT("[TidewellSvc] CleanerEngine: %u entries of \"%s\" skipped in all"),
               result.unreadable, Wide(result.display).c_str());
    }
    observer.OnPlaceDone(result);
  }
  return findings;
}

// Deletes in the scan's order and checks Stopped before each file; on a stop, every file not yet
// tried counts as not reached.
FixUpResult FixUp(const Findings& findings, WorkObserver& observer) {
  FixUpResult result;
  const size_t total = findings.files.size();
  for (size_t k = 0; k < total; ++k) {
    if (observer.Stopped()) {
      result.notReached = total - k;
      break;
    }
    const FoundFile& file = findings.files[k];
    const PlaceResult& place = findings.places[file.place];
    std::string detail;
    // Each file is removed relative to its place's resolved root. Missing places were never
    // walked, so no file refers to an empty root.
    const RemoveStatus status = RemoveIfUnchanged(place.root, file.relative, file.facts, &detail);
    if (status == RemoveStatus::kRemoved) {
      ++result.filesDeleted;
      result.bytesFreed += file.facts.size;
    } else if (++result.failed <= kMaxListedFailures) {
      Failure failure{place.category, DisplayPath(Below(place.root, file.relative)), status, detail};
      WriteLog("cleaner::FixUp", __LINE__, 3, TEXT("[TidewellSvc] CleanerEngine: not deleted %s: %s"),
               Wide(failure.path).c_str(), Wide(detail).c_str());
      result.failures.push_back(std::move(failure));
    }
    // The percent is taken after k + 1 of total files: file 3 of 8 gives 37. Inside the loop total
    // is at least 1, so the division is defined.
    observer.OnProgress(static_cast<uint32_t>((k + 1) * 100 / total), place.category, result.filesDeleted,
                        result.bytesFreed);
  }
  return result;
}

}  // namespace cleaner
}  // namespace kernel
