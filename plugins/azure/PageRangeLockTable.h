#pragma once
// Locks on page ranges of one page-blob file: reads of overlapping pages
// share, a write keeps every read and write that touches one of its pages
// out, so the read-modify-write of a partial page is never interleaved.
// Acquire waits while a conflicting range is held; Release wakes the
// waiters. Thread-safe; the table must outlive its holders.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace QorAzure::Filesystem {

class PageRangeLockTable {
 public:
  static constexpr uint64_t PageSize = 512;
  enum class Mode : uint32_t { Shared = 1, Exclusive = 2 };

  struct Range {
    uint64_t FirstPage = 0;
    uint64_t PageCount = 0;
  };
  // The pages a byte range touches; a length of 0 touches none.
  static Range PagesOf(uint64_t offset, uint64_t length);

  void Acquire(const Range& range, Mode mode);
  void Release(const Range& range, Mode mode);

 private:
  struct Entry {
    Range Pages;
    Mode LockMode;
    uint64_t Holders;
  };
  bool Conflicts(const Range& range, Mode mode) const;

  std::mutex mutex_;
  std::condition_variable released_;
  std::list<Entry> entries_;
};

// Holds a range of a table for a scope.
class PageRangeLock {
 public:
  PageRangeLock(PageRangeLockTable& table, PageRangeLockTable::Range range, PageRangeLockTable::Mode mode)
      : table_(table), range_(range), mode_(mode) {
    table_.Acquire(range_, mode_);
  }
  ~PageRangeLock() { table_.Release(range_, mode_); }
  PageRangeLock(const PageRangeLock&) = delete;
  PageRangeLock& operator=(const PageRangeLock&) = delete;

 private:
  PageRangeLockTable& table_;
  PageRangeLockTable::Range range_;
  PageRangeLockTable::Mode mode_;
};

}  // namespace QorAzure::Filesystem
