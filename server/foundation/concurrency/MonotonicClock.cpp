#include "server/foundation/concurrency/MonotonicClock.h"

#include <chrono>
#include <new>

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
  // Built in static storage rather than on the heap, so that a plug-in that
  // links this code and is unloaded leaves no unreachable allocation behind.
  alignas(SteadyMonotonicClock) static unsigned char storage[sizeof(SteadyMonotonicClock)];
  static auto* clock = new (storage) SteadyMonotonicClock;
  return *clock;
}

}  // namespace QorMisc
