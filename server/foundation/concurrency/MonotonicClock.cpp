#include "server/foundation/concurrency/MonotonicClock.h"

#include <chrono>

namespace QorMisc {

int64_t SteadyMonotonicClock::NowNanoseconds() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SteadyMonotonicClock::WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                                     int64_t deadlineNanoseconds) {
  condition.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::duration_cast<
                                 std::chrono::steady_clock::duration>(std::chrono::nanoseconds(deadlineNanoseconds))));
}

IMonotonicClock& DefaultMonotonicClock() {
  // Never destroyed: threads may still read it while statics go away at exit.
  static auto* clock = new SteadyMonotonicClock;
  return *clock;
}

}  // namespace QorMisc
