#pragma once
// Shares the syncs of a log among callers whose changes are numbered in the
// order they completed (marks from 1): a caller whose change is covered by a
// sync that began after the change completed needs no sync of its own. While
// a sync runs, the callers it does not cover wait for it to end; then one of
// them runs the next sync for all of them. The sync runs under none of this
// object's locks, and under none of the owner's unless its own step takes them.
//
// A sync covers the marks up to what `completed` returned when it began. A
// failed sync fails every caller it covered, and every later caller with such
// a mark too: after a failed sync the log's bytes it covered may never reach
// the disk, whatever a later sync reports.
//
// Thread safety: WaitDurable may run on any number of threads at once;
// `completed` and `sync` must not call WaitDurable. Callers wait without a
// time limit: a sync that never returns holds up every caller after it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace QorMisc {

class SequencedSync {
 public:
  // `completed`: the highest mark whose change, and every lower one, is
  // complete. `sync`: makes every change complete when it began durable, or
  // throws.
  SequencedSync(std::function<uint64_t()> completed, std::function<void()> sync);
  SequencedSync(const SequencedSync&) = delete;
  SequencedSync& operator=(const SequencedSync&) = delete;

  // Returns once a sync that began after the change `mark` completed has
  // succeeded: at once for mark 0 or a mark a sync covered already. Call it
  // only after the change completed. Rethrows the failure of a sync that
  // covered the mark.
  void WaitDurable(uint64_t mark);

  // Syncs begun, and callers waiting for a sync to end (for tests).
  uint64_t SyncCount();
  size_t WaitingCount();

 private:
  // The marks From < mark <= To that a failed sync covered.
  struct FailedRange {
    uint64_t From = 0;
    uint64_t To = 0;
    std::exception_ptr Failure;
  };
  // Kept ranges at most; beyond, the oldest two merge (failing the marks
  // between them too: a failure never turns into a success).
  static constexpr size_t MaxFailedRanges = 64;

  // Call with mutex_ held.
  std::exception_ptr FailureOf(uint64_t mark) const;
  void RecordFailure(uint64_t from, uint64_t to, std::exception_ptr failure);

  const std::function<uint64_t()> completed_;
  const std::function<void()> sync_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool syncing_ = false;
  // The highest mark a successful sync covered, and the highest a failed
  // one did: a mark above the latter and up to the former is durable.
  std::atomic<uint64_t> synced_{0};
  std::atomic<uint64_t> failedUpTo_{0};
  std::vector<FailedRange> failed_;
  uint64_t syncs_ = 0;
  size_t waiting_ = 0;
};

}  // namespace QorMisc
