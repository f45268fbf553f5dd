#pragma once
// A monotonic clock that moves only when a test moves it. Waits on it poll
// the real condition variable briefly, so the waiting thread notices a move
// within about a millisecond.

#include "server/foundation/concurrency/MonotonicClock.h"
#include "tests/support/Eventually.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace QorTest {

class FakeClock : public QorMisc::IMonotonicClock {
 public:
  static constexpr int64_t kMs = 1'000'000;

  explicit FakeClock(int64_t start = 1'000'000 * kMs) : now_(start) {}

  int64_t NowNanoseconds() const override { return now_.load(); }

  void WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 int64_t deadline) override {
    if (now_.load() >= deadline) return;
    {
      std::lock_guard guard(mutex_);
      ++waits_;
      lastDeadline_ = deadline;
    }
    waited_.notify_all();
    condition.wait_for(lock, std::chrono::milliseconds(1));
  }

  void Advance(int64_t nanoseconds) { now_ += nanoseconds; }

  // Moves the clock and waits (generously, in real time) until a waiter has
  // started to wait for a moment after the new time: everything that was due
  // has run by then. False when that never happened.
  bool AdvanceAndSettle(int64_t nanoseconds) {
    std::unique_lock guard(mutex_);
    const uint64_t before = waits_;
    now_ += nanoseconds;
    return WaitFor(waited_, guard, [&] { return waits_ > before && lastDeadline_ > now_.load(); });
  }

  // Advances in steps of `step` until `total` has passed, settling each time.
  bool RunFor(int64_t total, int64_t step) {
    for (int64_t passed = 0; passed < total; passed += step) {
      if (!AdvanceAndSettle(step)) return false;
    }
    return true;
  }

 private:
  std::atomic<int64_t> now_;
  std::mutex mutex_;
  std::condition_variable waited_;
  uint64_t waits_ = 0;
  int64_t lastDeadline_ = 0;
};

}  // namespace QorTest
