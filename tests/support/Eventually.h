#pragma once
// Waiting in tests for something another thread or process brings about.
// Tests wait on conditions, never for a fixed time: the patience is only an
// upper bound, generous so that a loaded machine makes a test slower, never
// red. Standard library only, so that every test target can use it.
//
// Eventually polls: it yields a few times (most conditions come true within
// microseconds), then sleeps 1 ms, doubling up to 10 ms between polls. Where
// the code under test signals a condition variable, WaitFor waits on it
// instead of polling.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace QorTest {

// How long a test waits for what must happen before it calls it a failure.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// True as soon as `predicate()` holds; false when it still does not once
// `patience` has passed. The predicate runs on the calling thread.
template <typename Predicate>
bool Eventually(Predicate&& predicate, std::chrono::milliseconds patience = kPatience) {
  constexpr int kYields = 16;
  constexpr auto kLongestPause = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  for (int round = 0;; ++round) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (round < kYields) {
      std::this_thread::yield();
    } else {
      // The polling pause of the helper, the one sleep tests need.
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestPause);
    }
  }
}

// Waits on `condition` (with `lock` held on its mutex) until `predicate()`
// holds; false when it still does not once `patience` has passed.
template <typename Predicate>
bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, Predicate&& predicate,
             std::chrono::milliseconds patience = kPatience) {
  return condition.wait_for(lock, patience, std::forward<Predicate>(predicate));
}

}  // namespace QorTest
