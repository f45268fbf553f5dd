#pragma once
// The test side of QOR_SYNC_POINT (server/foundation/util/SyncPoint.h): one
// object per test arms the points it watches or holds, and on scope exit
// disarms every point and lets every held thread go, so that a failing
// assertion never leaves a thread parked for the next test.
//
//   QorTest::SyncPoints points;
//   points.Arm("ReadWriteLock::ReaderWaits");
//   std::thread reader(...);
//   ASSERT_TRUE(points.WaitUntilReached("ReadWriteLock::ReaderWaits"));
//
// Arm a point before the action that leads a thread to it. Test code only;
// needs qor_foundation in the test executable. One object at a time.

#include "server/foundation/util/SyncPoint.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace QorTest {

class SyncPoints {
 public:
  SyncPoints() { QorMisc::SyncPoint::Reset(); }
  ~SyncPoints() { QorMisc::SyncPoint::Reset(); }
  SyncPoints(const SyncPoints&) = delete;
  SyncPoints& operator=(const SyncPoints&) = delete;

  // Counts the hits of `name` from now on.
  void Arm(const std::string& name) { QorMisc::SyncPoint::Arm(name); }
  uint64_t Hits(const std::string& name) const { return QorMisc::SyncPoint::Hits(name); }
  // True once `name` has been reached `count` times since it was armed; false
  // when that did not happen within `patience`.
  bool WaitUntilReached(const std::string& name, uint64_t count = 1, std::chrono::milliseconds patience = kPatience) {
    return QorMisc::SyncPoint::WaitUntilReached(name, count, patience);
  }
  // Every thread that reaches `name` waits there until Release(name).
  void Hold(const std::string& name) { QorMisc::SyncPoint::Hold(name); }
  void Release(const std::string& name) { QorMisc::SyncPoint::Release(name); }
  // Runs `callback` on each thread that reaches `name`.
  void SetCallback(const std::string& name, std::function<void()> callback) {
    QorMisc::SyncPoint::SetCallback(name, std::move(callback));
  }
};

}  // namespace QorTest
