#pragma once
// The core client's worker threads, started as the work needs them instead of
// all at once. A host's batch task holds its worker while it waits for the
// server, so the pool must be able to run as many tasks at once as a host
// keeps in flight (up to `maxThreads`); but starting every one of those
// threads up front costs the host tens of milliseconds before its first
// write (each start maps a stack, and waits behind any page fault of the
// process while doing so), for threads a host with a few batches in flight
// never uses.
//
// A task is taken by a waiting worker; when every worker is busy, Post starts
// one more on the calling thread, up to `maxThreads`. Beyond that tasks wait
// in first-in-first-out order for a worker to free up, as in a fixed pool of
// that size. Workers, once started, stay until the pool is destroyed. The
// first worker starts in the constructor, so a pool always has one; when a
// later start fails (the system is out of threads or memory) the task stays
// queued for a worker that frees up.
//
// A task that throws does not end its worker: the failure is logged and the
// worker serves the next task.
//
// The destructor runs every task still queued, then joins the workers; it
// must not run on one of them, and no Post may run concurrently with it.
//
// Thread safety: Post and Threads from any thread, also from the pool's own
// tasks. The constructor throws std::system_error when the first worker
// cannot start; Post throws std::bad_alloc when the task cannot be queued.

#include "server/foundation/concurrency/ThreadGroup.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace QorCoreClient {

class WorkerPool {
 public:
  // `maxThreads` at least 1; `stackBytes` as ThreadGroup (0: the platform's
  // default stack).
  WorkerPool(size_t maxThreads, size_t stackBytes);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);

  // The workers started so far.
  size_t Threads() const;
  // The workers waiting for a task now.
  size_t Idle() const;

 private:
  // Starts one worker; false when it could not be started.
  bool Start() noexcept;
  void WorkerLoop();

  const size_t maxThreads_;
  QorMisc::Concurrency::ThreadGroup group_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  // Workers started or being started; of them, those not yet serving and
  // those waiting for a task.
  size_t threads_ = 0;
  size_t starting_ = 0;
  size_t waiting_ = 0;
  bool stopped_ = false;
};

}  // namespace QorCoreClient
