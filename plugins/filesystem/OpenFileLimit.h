#pragma once
// A bound on the files that may be closed while idle and opened again on their
// next use (the files of active datastores, see ReopenableFile): past the
// maximum, opening one closes others that nobody uses at the moment. Write
// sessions that a client leaves unfinished thus hold no descriptors, however
// many there are, and the process keeps descriptors for everything else.
//
// The choice is the clock (second-chance) approximation of least recently
// used: every use of a file sets its entry's mark without any lock of this
// object; a sweep clears marks and closes the first unmarked files it meets.
// Files in use at the moment are skipped, so the open count may exceed the
// maximum by the files in use at once, and by a file whose close failed.
//
// Thread safety: every operation may be called from any thread. The mutex
// guards the ring of open entries and the count only; closes (which sync)
// run outside it, in the thread whose open went past the maximum.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace QorFilesystem {

class OpenFileLimit {
 public:
  // A file the limit may close. Implementations call Opened after each open
  // and Closed after each close (their own or CloseIfIdle's), and must stay
  // alive while the limit holds them for a sweep (the limit keeps weak
  // references and locks them for that).
  class Entry {
   public:
    virtual ~Entry() = default;
    // Closes the file unless it is in use now or already closed; never
    // blocks on a user of the file. Failures are the entry's to keep: this
    // never throws.
    virtual void CloseIfIdle() noexcept = 0;
    // Marks the file as used: the next sweep passes it over once.
    void MarkUsed() { used_.store(true, std::memory_order_relaxed); }

   private:
    friend class OpenFileLimit;
    std::atomic<bool> used_{true};
    // Under the limit's mutex.
    bool inRing_ = false;
    std::list<std::weak_ptr<Entry>>::iterator position_;
  };

  // `maximum` 0 counts as 1.
  explicit OpenFileLimit(size_t maximum);
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

  // Half of the process's soft descriptor limit (RLIMIT_NOFILE), at least 16;
  // 65536 when the limit is unbounded or cannot be read.
  static size_t DefaultMaximum();

  // Counts the entry's file as open; past the maximum, closes idle files of
  // other entries (outside the mutex). Call without holding any lock of an
  // entry.
  void Opened(const std::shared_ptr<Entry>& entry);
  // The entry's file has been closed. Call without holding the limit's
  // mutex; an entry that is not counted open is ignored.
  void Closed(Entry& entry);

  size_t Maximum() const { return maximum_; }
  size_t OpenCount() const;

 private:
  const size_t maximum_;
  mutable std::mutex mutex_;
  std::list<std::weak_ptr<Entry>> ring_;
  std::list<std::weak_ptr<Entry>>::iterator hand_ = ring_.end();
  size_t open_ = 0;
};

}  // namespace QorFilesystem
