#pragma once
// Periodic calls on one worker thread of their own. A call runs one interval
// after it was scheduled and then again one interval after each of its runs
// ended (fixed delay), until it is cancelled or the scheduler is destroyed.
// Only one call runs at a time, so a long call delays every other.
//
// A call that throws is logged and stays scheduled.
//
// Thread safety: Schedule and Cancel from any thread except the scheduler's
// own worker: a scheduled callable must not call them on the scheduler that
// runs it, nor destroy it. Cancel waits for a run of that call in progress, so
// once it returns the call is not running and never runs again. The destructor
// likewise waits for a running call and drops the rest.
//
// Sync point (tests): "ScheduledCall::Idle" each time the worker finds no call
// scheduled and starts to wait for one.

#include "server/foundation/concurrency/MonotonicClock.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace QorMisc {

class ScheduledCallImpl;

// Identifies one scheduled call; owned by whoever scheduled it.
class ScheduledCallHandle {
 public:
  explicit ScheduledCallHandle(int32_t id) : id_(id) {}
  int32_t GetId() const { return id_; }

 private:
  int32_t id_;
};

class ScheduledCall {
 public:
  // Starts the worker; returns once it runs. The clock must outlive the
  // scheduler.
  explicit ScheduledCall(IMonotonicClock& clock = DefaultMonotonicClock());
  ~ScheduledCall();
  ScheduledCall(const ScheduledCall&) = delete;
  ScheduledCall& operator=(const ScheduledCall&) = delete;

  std::unique_ptr<ScheduledCallHandle> Schedule(std::function<void()> call, uint64_t intervalMilliseconds);
  // A handle whose call was already cancelled, or never scheduled here, changes
  // nothing.
  void Cancel(const ScheduledCallHandle& handle);

 private:
  std::unique_ptr<ScheduledCallImpl> impl_;
};

}  // namespace QorMisc
