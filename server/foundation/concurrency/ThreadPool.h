#pragma once
// A fixed set of worker threads serving one first-in-first-out task queue, and
// the parallel loops built on it.
//
// Tasks start in queue order and run concurrently on the workers. A task that
// throws does not end its worker: the failure is logged and the worker serves
// the next task (an ExecuteAsync task's failure goes to its future instead).
// The destructor stops accepting tasks, runs every task still queued and joins
// the workers; it must not run on one of them. Sync point (tests):
// "ThreadPool::Stopped" once the destructor refuses new tasks.
//
// Thread safety: Post, ExecuteAsync and the loops may be called from any
// thread. A loop waits for its chunks without running other queued tasks, so
// a loop started from a task of the same pool can wait forever when every
// worker is busy waiting the same way; nest loops only on another pool.

#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ThreadGroup.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace QorMisc::Concurrency {

class ThreadPool {
 public:
  // Fails the assertion "threadsCount > 0" for 0. `stackBytes` (0: the
  // platform's default) is the stack of each worker (ThreadGroup.h). Throws
  // std::system_error when a worker cannot be started, once the workers
  // already started have been joined.
  explicit ThreadPool(size_t threadsCount, size_t stackBytes = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task without a result. Fails the assertion "!_stopped" once
  // destruction has begun; the task is then not queued.
  void Post(std::function<void()> task);

  // Queues a task; its result or exception arrives through the future. Fails
  // the assertion "!_stopped" once destruction has begun.
  template <typename Callable>
  auto ExecuteAsync(Callable&& callable) -> std::future<std::invoke_result_t<std::decay_t<Callable>&>>;

  // The number of workers asked for at construction.
  size_t GetThreadsCount() const { return threadsCount_; }

 private:
  using Task = std::unique_ptr<std::function<void()>>;

  void Enqueue(Task task, const char* functionName);
  void WorkerLoop();

  ThreadGroup group_;
  std::deque<Task> tasks_;
  std::mutex queueMutex_;
  std::condition_variable condition_;
  bool _stopped = false;
  size_t threadsCount_;
};

template <typename Callable>
auto ThreadPool::ExecuteAsync(Callable&& callable) -> std::future<std::invoke_result_t<std::decay_t<Callable>&>> {
  using Result = std::invoke_result_t<std::decay_t<Callable>&>;
  auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<Callable>(callable));
  auto future = packaged->get_future();
  Enqueue(std::make_unique<std::function<void()>>([packaged] { (*packaged)(); }),
          "QorMisc::Concurrency::ThreadPool::ExecuteAsync");
  return future;
}

namespace Detail {

// The failures of one parallel loop, in the order they were recorded.
class LoopErrors {
 public:
  void Add(std::exception_ptr error);
  // Throws one AggregateException when anything was recorded.
  void Rethrow();

 private:
  std::mutex mutex_;
  std::vector<std::exception_ptr> errors_;
};

// Waits for every chunk of a loop when the loop is left, also on an exception:
// the chunks refer to the caller's function and range.
class ChunkWaiter {
 public:
  explicit ChunkWaiter(size_t capacity) { futures_.reserve(capacity); }
  ~ChunkWaiter() { WaitAll(); }
  ChunkWaiter(const ChunkWaiter&) = delete;
  ChunkWaiter& operator=(const ChunkWaiter&) = delete;

  void Add(std::future<void> future) { futures_.push_back(std::move(future)); }
  // Waits in submission order; a chunk's own failure is recorded in `errors`.
  void WaitAll(LoopErrors* errors = nullptr);

 private:
  std::vector<std::future<void>> futures_;
};

}  // namespace Detail

// Calls fn(element) once for every element of [first, last) (forward
// iterators). The range is cut into at most one chunk per pool thread, run as
// pool tasks; the leftover of the division runs on the calling thread. Returns
// when every chunk has finished; a failing element does not stop the others,
// and all failures come back together as one AggregateException. An empty range
// returns at once; a reversed one fails the assertion "distance > 0".
template <typename ForwardIt, typename Fn>
void ParallelForEach(ThreadPool& pool, ForwardIt first, ForwardIt last, Fn&& fn) {
  const auto distance = std::distance(first, last);
  if (distance == 0) return;
  QOR_ASSERT_IN("QorMisc::Concurrency::ParallelForEach", distance > 0);
  const auto count = static_cast<uint64_t>(distance);
  const uint64_t chunks = std::min<uint64_t>(pool.GetThreadsCount(), count);
  const uint64_t chunkSize = count / chunks;
  const uint64_t leftover = count % chunks;

  Detail::LoopErrors errors;
  auto body = [&fn, &errors](ForwardIt begin, uint64_t elements) {
    for (uint64_t i = 0; i < elements; ++i, ++begin) {
      try {
        fn(*begin);
      } catch (...) {
        errors.Add(std::current_exception());
      }
    }
  };
  {
    Detail::ChunkWaiter waiter(chunks);
    ForwardIt chunkBegin = first;
    for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
      waiter.Add(pool.ExecuteAsync([&body, chunkBegin, chunkSize] { body(chunkBegin, chunkSize); }));
      std::advance(chunkBegin, static_cast<typename std::iterator_traits<ForwardIt>::difference_type>(chunkSize));
    }
    if (leftover != 0) body(chunkBegin, leftover);
    waiter.WaitAll(&errors);
  }
  errors.Rethrow();
}

// Calls fn(index) once for every index of [begin, end), chunked as
// ParallelForEach. begin == end returns at once; end < begin fails the
// assertion "end >= begin".
template <typename Fn>
void ParallelFor(ThreadPool& pool, uint64_t begin, uint64_t end, Fn&& fn) {
  if (begin == end) return;
  QOR_ASSERT_IN("QorMisc::Concurrency::ParallelFor", end >= begin);
  const uint64_t count = end - begin;
  const uint64_t chunks = std::min<uint64_t>(pool.GetThreadsCount(), count);
  const uint64_t chunkSize = count / chunks;

  Detail::LoopErrors errors;
  auto body = [&fn, &errors](uint64_t from, uint64_t to) {
    for (uint64_t index = from; index < to; ++index) {
      try {
        fn(index);
      } catch (...) {
        errors.Add(std::current_exception());
      }
    }
  };
  {
    Detail::ChunkWaiter waiter(chunks);
    for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
      const uint64_t from = begin + chunk * chunkSize;
      waiter.Add(pool.ExecuteAsync([&body, from, chunkSize] { body(from, from + chunkSize); }));
    }
    const uint64_t callerFrom = begin + chunks * chunkSize;
    if (callerFrom != end) body(callerFrom, end);
    waiter.WaitAll(&errors);
  }
  errors.Rethrow();
}

// The same on the global pool (GlobalThreadPool.h); without one they throw its
// InvalidOperationException, also for an empty range.
template <typename Callable>
auto ExecuteAsync(ThreadPool& pool, Callable&& callable) {
  return pool.ExecuteAsync(std::forward<Callable>(callable));
}

template <typename Callable>
auto ExecuteAsync(Callable&& callable) {
  return GetGlobalThreadPool().ExecuteAsync(std::forward<Callable>(callable));
}

template <typename ForwardIt, typename Fn>
void ParallelForEach(ForwardIt first, ForwardIt last, Fn&& fn) {
  ParallelForEach(GetGlobalThreadPool(), first, last, std::forward<Fn>(fn));
}

template <typename Fn>
void ParallelFor(uint64_t begin, uint64_t end, Fn&& fn) {
  ParallelFor(GetGlobalThreadPool(), begin, end, std::forward<Fn>(fn));
}

}  // namespace QorMisc::Concurrency
