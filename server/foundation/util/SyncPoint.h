#pragma once
// Named steps in production code that a test can watch or hold, so that a test
// orders threads by what they have reached instead of by sleeping.
//
//   QOR_SYNC_POINT("ReadWriteLock::ReaderWaits");
//
// marks a step. While no point is armed, passing one costs one relaxed atomic
// load: no lock, no allocation, nothing else. A test arms a point by name
// (tests/support/SyncPoints.h wraps this for tests) and then
// - counts its hits and waits until a number of them happened,
// - holds every thread that reaches it until the test releases the point,
// - runs a callback on the thread that reaches it.
// Names are "Class::Step", string literals that live for the whole run.
//
// A point placed inside a wait predicate, where the waiter has found it must
// wait, marks "about to block": the test knows the thread is parked (or past
// the point) once the hit is counted. Such a point runs under the caller's
// lock, so do not block it; counting is fine.
//
// Arm a point before the action that leads a thread to it: the armed flag is
// read relaxed, so a thread that is already past its last synchronisation
// with the test may miss a point armed meanwhile.
//
// Every shared library built from this code keeps its own registry (hidden
// visibility): a point is seen by code linked into the same module as the
// test that arms it.
//
// Thread safety: everything may be called from any thread. A callback and a
// held thread run without the registry's lock, so a callback may arm or
// release points; Reset lets every held thread go.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace QorMisc {

class SyncPoint {
 public:
  // True while at least one point is armed.
  static bool AnyArmed() noexcept { return armedPoints_.load(std::memory_order_relaxed) != 0; }

  // A thread reached `name`: counts the hit when the point is armed, runs its
  // callback, then waits while the point holds threads.
  static void Reach(const char* name);

  // Arms `name` for counting, from 0; arming an armed point keeps its count.
  static void Arm(const std::string& name);
  // Hits of `name` since it was armed (0 when it is not armed).
  static uint64_t Hits(const std::string& name);
  // Waits until `name` has been reached `count` times since it was armed;
  // false when `patience` ran out first. The point must be armed.
  static bool WaitUntilReached(const std::string& name, uint64_t count, std::chrono::milliseconds patience);
  // Arms `name` and holds every thread that reaches it until Release.
  static void Hold(const std::string& name);
  // Lets the held threads of `name` go; later ones pass. The point stays armed.
  static void Release(const std::string& name);
  // Arms `name` and runs `callback` on every thread that reaches it, after the
  // hit is counted and before a hold. An empty function removes the callback.
  static void SetCallback(const std::string& name, std::function<void()> callback);
  // Disarms every point and lets every held thread go.
  static void Reset();

 private:
  inline static std::atomic<uint32_t> armedPoints_{0};
};

}  // namespace QorMisc

#define QOR_SYNC_POINT(name)                                                 \
  do {                                                                       \
    if (::QorMisc::SyncPoint::AnyArmed()) ::QorMisc::SyncPoint::Reach(name); \
  } while (0)
