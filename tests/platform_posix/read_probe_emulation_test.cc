// The read probe over ranges that end, or break off, in pages that cannot be read: only the
// emulation can make such pages without help from the test (mmap and mprotect).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "platform/win32.h"

namespace {

class Pages {
 public:
  explicit Pages(size_t count) : size_(count * PageSize()) {
    memory_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Pages() { munmap(memory_, size_); }
  static size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
  char* Page(size_t index) const { return memory_ + index * PageSize(); }
  void Forbid(size_t index) const { mprotect(Page(index), PageSize(), PROT_NONE); }
  bool Made() const { return memory_ != MAP_FAILED; }

 private:
  size_t size_;
  char* memory_;
};

TEST(ReadProbe, FindsTheFirstUnreadablePageOfALongRange) {
  const size_t page = Pages::PageSize();
  // More pages than the probe asks the kernel about at once.
  Pages pages(200);
  ASSERT_TRUE(pages.Made());
  pages.Forbid(150);
  struct Case {
    size_t first_page, offset, length;
    bool bad;
  } cases[] = {
      {0, 0, 150 * page, false},           // every page up to the forbidden one
      {0, 0, 150 * page + 1, true},        // one byte into it
      {0, 17, 150 * page - 17, false},     // starts inside a page, ends just before it
      {149, page - 1, 2, true},            // two bytes across the boundary
      {151, 0, 49 * page, false},          // after it, to the end
      {10, 5, 140 * page, true},           // a batch boundary before the forbidden page
      {150, 10, 1, true},                  // inside it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::IsBadReadPtr(pages.Page(c.first_page) + c.offset, c.length) != win32::FALSE, c.bad)
        << "page " << c.first_page << " +" << c.offset << ", " << c.length << " bytes";
  }
}

TEST(ReadProbe, AnswersAgainInAForkedChild) {
  Pages pages(2);
  ASSERT_TRUE(pages.Made());
  EXPECT_FALSE(win32::IsBadReadPtr(pages.Page(0), 2 * Pages::PageSize()));
  const pid_t child = fork();
  if (child == 0) {
    // The child's own mapping changes; the parent's does not.
    pages.Forbid(1);
    _exit(win32::IsBadReadPtr(pages.Page(0), 2 * Pages::PageSize()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(win32::IsBadReadPtr(pages.Page(0), 2 * Pages::PageSize()));
}

}  // namespace
