#pragma once
// A counting semaphore that can also wait for every permit to come home.
//
// The bounded fan-out pattern: create it with the bound, Wait before posting
// each work item, Release in each item's completion, WaitAll after the last
// post; WaitAll returns once every posted item has completed.
//
// Thread safety: Wait and Release from any number of threads; WaitAll callers
// are serialised among themselves but do not keep new Wait callers out. A
// Release touches nothing of the semaphore once its permit is visible, so the
// WaitAll caller may destroy the semaphore as soon as WaitAll returns.
// Failures (a count of 0, releasing more than was taken) are assertion
// failures.

#include <cstdint>
#include <memory>

namespace QorMisc {

class SemaphoreImpl;

class Semaphore {
 public:
  // All maxCount permits free. Fails the assertion "_maxCount > 0" for 0.
  explicit Semaphore(uint64_t maxCount);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one permit, blocking without limit until one is free.
  void Wait();
  // Returns one permit; returning more than were taken fails the assertion
  // "result == TRUE".
  void Release();
  // Collects every permit one by one, blocking while any is taken, then returns
  // them all.
  void WaitAll();

 private:
  std::unique_ptr<SemaphoreImpl> impl_;
};

}  // namespace QorMisc
