#pragma once
// Shares the syncs of a log among callers whose changes are numbered in the
// order they completed (marks from 1): a caller whose change is covered by a
// sync that began after the change completed needs no sync of its own. While
// a sync runs, the callers it does not cover wait for it to end; then one of
// them runs the next sync for all of them. The sync runs under none of this
// object's locks, and under none of the owner's unless its own step takes them.
//
// A sync covers the marks up to what `completed` returned when it began.
//
// One failed sync ends the log's durability for the rest of the process: a
// failed fsync may have dropped the pages it could not write and marked them
// clean, so a later sync succeeds without them, and a log read up to its
// first damaged entry would lose even the changes that sync reported. From
// the failure on, no sync runs and every mark no earlier successful sync
// covered fails, whether the failed sync covered it or not; a restart then
// reads what really reached the disk. The failure every such caller gets is a
// FilesystemException naming the log and the first failure: "<log> cannot be
// made durable until the service restarts: a sync of it failed (<its first
// line>)", with the first failure's errno (its code follows it: 107 for a
// full disk, else 14); without an errno, the first failure's code when it
// was a FilesystemException, else 14.
//
// Thread safety: WaitDurable, Fail and Failure may run on any number of
// threads at once; `completed` and `sync` must not call WaitDurable. Callers
// wait without a time limit: a sync that never returns holds up every caller
// after it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace QorMisc {

class SequencedSync {
 public:
  // `log`: the file the syncs make durable, as the failure names it.
  // `completed`: the highest mark whose change, and every lower one, is
  // complete. `sync`: makes every change complete when it began durable, or
  // throws.
  SequencedSync(std::string log, std::function<uint64_t()> completed, std::function<void()> sync);
  SequencedSync(const SequencedSync&) = delete;
  SequencedSync& operator=(const SequencedSync&) = delete;

  // Returns once a sync that began after the change `mark` completed has
  // succeeded: at once for mark 0 or a mark a sync covered already. Call it
  // only after the change completed. Throws the log's failure (see above)
  // when the log failed before such a sync succeeded.
  void WaitDurable(uint64_t mark);

  // A sync of the log made outside this object (by the log's own code)
  // failed: the same as a failed sync of ours. A sync of ours under way when
  // it is called reports no mark durable either. The first failure is the
  // one named.
  void Fail(std::exception_ptr failure);
  // The failure every change not yet durable gets; null while no sync failed.
  std::exception_ptr Failure();

  // Syncs begun, and callers waiting for a sync to end (for tests).
  uint64_t SyncCount();
  size_t WaitingCount();

 private:
  // Call with mutex_ held.
  void RecordFailure(std::exception_ptr failure);

  const std::string log_;
  const std::function<uint64_t()> completed_;
  const std::function<void()> sync_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool syncing_ = false;
  // The highest mark a successful sync covered; it no longer grows once the
  // log failed.
  std::atomic<uint64_t> synced_{0};
  // Set once, under mutex_: the failure every later caller gets.
  std::exception_ptr failure_;
  uint64_t syncs_ = 0;
  size_t waiting_ = 0;
};

}  // namespace QorMisc
