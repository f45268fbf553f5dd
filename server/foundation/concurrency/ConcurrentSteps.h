#pragma once
// Runs a few independent blocking steps (syncs of different files, say) at
// the same time: the first on the calling thread, each other one on the
// global thread pool. A step the pool has not started by the time the caller
// is done with its own is run by the caller instead, so the caller never
// waits on a queued task: a busy pool only costs the overlap, and a caller
// that is itself a pool thread cannot dead-lock the pool. No thread is made
// per call.
//
// Run returns once every step has ended. Every step runs, also when another
// fails; afterwards the failure of the earliest failing step in the given
// order is rethrown (the others are dropped), the same one a caller running
// the steps one after another in that order would report first.
//
// Without a global thread pool (a process that never started one) the steps
// run one after another on the caller, in order, and the first failure ends
// the call before the later steps run. A step the pool refuses to queue (out
// of memory) is run by the caller too, like every step after it.
//
// Sync point (tests): "ConcurrentSteps::StepPosted" after each step queued on
// the pool.
//
// Thread safety: Run may be called from any thread, also from a pool thread.
// The steps must be safe to run on any thread and at the same time as each
// other; they are not copied, and each runs exactly once.

#include <functional>
#include <initializer_list>

namespace QorMisc::Concurrency {

class ConcurrentSteps {
 public:
  static void Run(std::initializer_list<std::function<void()>> steps);
};

}  // namespace QorMisc::Concurrency
