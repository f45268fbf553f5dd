#include "server/foundation/util/Semaphore.h"

#include "server/foundation/errors/Assert.h"

#include <condition_variable>
#include <mutex>

namespace QorMisc {

class SemaphoreImpl {
 public:
  explicit SemaphoreImpl(uint64_t maxCount) : _maxCount(maxCount), free_(maxCount) {
    QOR_ASSERT_IN("QorMisc::SemaphoreImpl::SemaphoreImpl", _maxCount > 0 && "_maxCount > 0");
  }

  void Wait() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }

  void Release() {
    bool result;
    {
      std::lock_guard lock(mutex_);
      result = free_ < _maxCount;
      if (result) ++free_;
      // Notified under the mutex: once the last permit is back, a WaitAll
      // caller may destroy the semaphore, so nothing of it may be touched
      // after the mutex is released.
      if (result) released_.notify_all();
    }
    if (!result) FailAssertion("QorMisc::SemaphoreImpl::Release", "result == TRUE && \"result == TRUE\"");
  }

  void WaitAll() {
    std::lock_guard serialise(waitAllGuard_);
    std::unique_lock lock(mutex_);
    // Permits are collected as they come back, so a permit that is taken and
    // released again by a plain Wait while we collect only delays us.
    uint64_t collected = 0;
    while (collected < _maxCount) {
      released_.wait(lock, [this] { return free_ > 0; });
      collected += free_;
      free_ = 0;
    }
    free_ = _maxCount;
    lock.unlock();
    released_.notify_all();
  }

 private:
  const uint64_t _maxCount;
  uint64_t free_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::mutex waitAllGuard_;
};

Semaphore::Semaphore(uint64_t maxCount) : impl_(std::make_unique<SemaphoreImpl>(maxCount)) {}

Semaphore::~Semaphore() = default;

void Semaphore::Wait() { impl_->Wait(); }

void Semaphore::Release() { impl_->Release(); }

void Semaphore::WaitAll() { impl_->WaitAll(); }

}  // namespace QorMisc
