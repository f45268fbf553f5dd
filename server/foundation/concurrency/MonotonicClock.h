#pragma once
// The monotonic time source of the scheduler, the activity monitor and the
// statistics, in nanoseconds. It is an interface so that tests can drive time
// themselves instead of waiting for it.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace QorMisc {

class IMonotonicClock {
 public:
  virtual ~IMonotonicClock() = default;

  virtual int64_t NowNanoseconds() const = 0;

  // Waits on `condition` (whose mutex `lock` holds) until it is notified or
  // this clock has reached `deadlineNanoseconds`. May return early; callers
  // check their own condition and the time again.
  virtual void WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         int64_t deadlineNanoseconds) = 0;
};

// std::chrono::steady_clock.
class SteadyMonotonicClock : public IMonotonicClock {
 public:
  int64_t NowNanoseconds() const override;
  void WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 int64_t deadlineNanoseconds) override;
};

// The process's steady clock; lives as long as the process.
IMonotonicClock& DefaultMonotonicClock();

}  // namespace QorMisc
