/*
 * Splits a job into numbered parts that the calling thread and posted helpers take from a shared
 * counter. Because the caller works too, the run finishes even if no helper starts. The caller
 * returns once all parts are done, rethrowing the first recorded exception.
 */
#include "clients/core/PartitionedWork.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace QorCoreClient {

namespace {

// Shared by the caller and its helpers; a helper keeps it alive after the
// caller has returned.
struct PartitionedRun {
  PartitionedRun(size_t parts, const std::function<void(size_t)>* body) : Parts(parts), Body(body) {}

  void Work() {
    for (;;) {
      // Each index goes to one thread. A helper that starts late draws Parts or more and returns
      // without touching Body.
      const size_t part = Next.fetch_add(1);
      if (part >= Parts) return;
      std::exception_ptr failure;
      try {
        (*Body)(part);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(Mutex);
      if (failure != nullptr && Failure == nullptr) Failure = failure;
      // A part that threw counts as done too; otherwise the caller would wait forever.
      if (++Done == Parts) AllDone.notify_all();
    }
  }

  const size_t Parts;
  // Valid while the caller waits, which is as long as any part can run.
  const std::function<void(size_t)>* const Body;
  std::atomic<size_t> Next{0};
  std::mutex Mutex;
  std::condition_variable AllDone;
  size_t Done = 0;
  std::exception_ptr Failure;
};

}  // namespace

void RunPartitioned(size_t parts, const std::function<void(size_t part)>& body, const HelperPoster& postHelper) {
  if (parts == 0) return;
  if (parts == 1) {
    body(0);
    return;
  }
  const auto run = std::make_shared<PartitionedRun>(parts, &body);
  for (size_t helper = 1; helper < parts; ++helper) {
    bool posted = false;
    try {
      posted = postHelper([run] { run->Work(); });
    } catch (...) {
      posted = false;
    }
    if (!posted) break;
  }
  run->Work();
  std::unique_lock lock(run->Mutex);
  run->AllDone.wait(lock, [&] { return run->Done == run->Parts; });
  if (run->Failure != nullptr) std::rethrow_exception(run->Failure);
}

size_t PartsForRecords(size_t records, size_t recordSize) {
  constexpr size_t kPartBytes = size_t{512} << 10;
  // hardware_concurrency may return 0, hence the floor of 1.
  static const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  // Rounds up: 3 records of 200000 bytes make 600000, which needs 2 parts of 524288.
  const size_t bySize = (records * recordSize + kPartBytes - 1) / kPartBytes;
  return std::max<size_t>(1, std::min({threads, records, bySize}));
}

size_t PartsForKeys(size_t records, size_t recordSize) {
  constexpr size_t kKeyLanes = 16;
  // 40 records allow at most 40 / 16 = 2 parts; below 16 the quotient 0 is raised to 1.
  return std::max<size_t>(1, std::min(PartsForRecords(records, recordSize), records / kKeyLanes));
}

}  // namespace QorCoreClient
