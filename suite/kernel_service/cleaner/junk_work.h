// The cleaner's two pieces of work, apart from how they are asked for and reported: a scan
// walks the junk places read-only and keeps what it found; a fix-up deletes exactly those files
// that are still as the scan found them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "suite/kernel_service/cleaner/file_system.h"
#include "suite/kernel_service/cleaner/junk_places.h"

namespace kernel {
namespace cleaner {

// The values are those of the CleanerPlaceState messages.
enum class PlaceState : int { kWalked = 1, kMissing = 2, kUnreadable = 3, kNotReached = 4 };

struct PlaceResult {
  Category category = Category::kTemp;
  PlaceState state = PlaceState::kNotReached;
  NativePath root;      // resolved; empty when missing
  std::string display;  // the place as people read it
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint32_t unreadable = 0;
};

struct FoundFile {
  uint32_t place = 0;  // index into Findings::places
  NativePath relative;
  FileFacts facts;
};

struct Findings {
  std::vector<PlaceResult> places;
  std::vector<FoundFile> files;
  uint64_t Files() const;
  uint64_t Bytes() const;
};

// What the work reports while it runs.
class WorkObserver {
 public:
  virtual ~WorkObserver() = default;
  // Looked at before each entry and file: true ends the work.
  virtual bool Stopped() = 0;
  // After each file; `files` and `bytes` count over the whole piece of work.
  virtual void OnProgress(uint32_t percent, Category category, uint64_t files, uint64_t bytes) = 0;
  // A scan's place, once walked (or found missing, or left unwalked by a stop).
  virtual void OnPlaceDone(const PlaceResult& place) = 0;
};

// Walks `places` in order. Each place's folder is left out of the others' walks, so that a
// place inside another (the thumbnails inside the caches) is counted once.
Findings Scan(const std::vector<JunkPlace>& places, uint32_t minAgeDays, WorkObserver& observer);

struct Failure {
  Category category = Category::kTemp;
  std::string path;
  RemoveStatus status = RemoveStatus::kError;
  std::string detail;
};

struct FixUpResult {
  uint64_t filesDeleted = 0;
  uint64_t bytesFreed = 0;
  uint64_t failed = 0;
  std::vector<Failure> failures;  // the first kMaxListedFailures
  uint64_t notReached = 0;
};
constexpr size_t kMaxListedFailures = 500;

// Deletes the found files that are unchanged since the scan.
FixUpResult FixUp(const Findings& findings, WorkObserver& observer);

}  // namespace cleaner
}  // namespace kernel
