#pragma once
// Runs the commits of full datastores off the writers' threads, so that a
// writer that filled a datastore goes on into a fresh one while the filled
// one is made durable. A fixed set of threads runs the commits in the order
// they were submitted. At most `maxPending` commits are queued or running at
// once: past that bound TrySubmit refuses, and the writer commits the
// datastore itself, as it would without a committer (so the writers wait
// when the bound is reached, and commits never run fewer at once than they
// would on the writers' threads). The bound keeps what is full but not yet
// durable (dirty data, metadata in memory, open files) bounded, whatever
// the writers' pace.
//
// A commit reports its own outcome (the write-session set keeps it for the
// session's flush); one that throws anyway is logged and dropped.
//
// Thread safety: TrySubmit and Stop may be called from any thread. Stop
// makes every later TrySubmit refuse and waits for the commits already
// submitted: the owner calls it before the services the commits work
// through go. The destructor does the same and joins the threads.
//
// Sync point (tests): "DatastoreCommitter::Full" each time TrySubmit finds
// the bound reached and refuses.

#include "server/foundation/concurrency/ThreadPool.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace QorCore {

class DatastoreCommitter {
 public:
  // 0 threads or a bound of 0 count as 1.
  DatastoreCommitter(size_t threads, size_t maxPending);
  ~DatastoreCommitter();
  DatastoreCommitter(const DatastoreCommitter&) = delete;
  DatastoreCommitter& operator=(const DatastoreCommitter&) = delete;

  // Queues `commit` and returns true when fewer than the bound are pending;
  // else false, and nothing is queued. Allocation failures propagate;
  // nothing is queued then.
  bool TrySubmit(std::function<void()> commit);

  // Refuses every later submission and returns once no commit is queued or
  // running. Idempotent.
  void Stop();

  // Commits queued or running.
  size_t PendingCount();
  // The most that were pending at once since construction (tests).
  size_t PeakPendingCount();
  size_t MaxPending() const { return maxPending_; }

 private:
  void Finished() noexcept;

  const size_t maxPending_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool stopped_ = false;
  size_t pending_ = 0;
  size_t peak_ = 0;
  // Last: it goes first, running what is queued while the counts above live.
  QorMisc::Concurrency::ThreadPool pool_;
};

}  // namespace QorCore
