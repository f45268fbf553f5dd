/*
 * Keeps one pool pointer that is set either by counted acquisitions, which own the pool, or by an
 * attachment, which does not. The mutex orders changes to pointer and count, while lookups read
 * only the atomic pointer and so never wait for a start or stop. Acquiring with 8 and then 16
 * threads leaves one pool of 8 and a count of 2.
 */
#include "server/foundation/concurrency/GlobalThreadPool.h"

#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/Assert.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace QorMisc::Concurrency {

namespace {

struct GlobalPoolState {
  std::mutex mutex;  // guards owned and references; current is read without it
  std::unique_ptr<ThreadPool> owned;
  size_t references = 0;
  std::atomic<ThreadPool*> current{nullptr};
};

GlobalPoolState& State() {
  static GlobalPoolState state;
  return state;
}

}  // namespace

void AcquireGlobalThreadPool(size_t threadsCount) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (state.references == 0) {
    QOR_ASSERT(state.current.load() == nullptr && "the global thread pool is attached from another library");
    state.owned = std::make_unique<ThreadPool>(threadsCount);
    state.current.store(state.owned.get());
  }
  // Counted only once the pool exists: if its construction throws, the count stays 0 and the next
  // call tries again.
  ++state.references;
}

void ReleaseGlobalThreadPool() {
  auto& state = State();
  std::unique_ptr<ThreadPool> last;
  {
    std::lock_guard lock(state.mutex);
    if (state.references == 0) return;
    if (--state.references != 0) return;
    // Cleared before the drain, so an acquisition arriving meanwhile passes its assertion and
    // builds a new pool beside the old one.
    state.current.store(nullptr);
    last = std::move(state.owned);
  }
  // Draining happens outside the mutex: a queued task may still start or stop
  // a server of its own.
  last.reset();
}

void AttachGlobalThreadPool(ThreadPool* pool) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  QOR_ASSERT(state.references == 0 && "this library owns its global thread pool");
  state.current.store(pool);
}

ThreadPool* FindGlobalThreadPool() noexcept { return State().current.load(); }

ThreadPool& GetGlobalThreadPool() {
  ThreadPool* pool = FindGlobalThreadPool();
  if (pool == nullptr) {
    throw InvalidOperationException(
        "Attempt to use QorMisc::Concurrency operation without previous initialization of global thread pool.");
  }
  return *pool;
}

}  // namespace QorMisc::Concurrency
