#pragma once
// A reference to a service that is built after the one that uses it: the
// assembly builds the user first, binds the edge once the target exists, and
// unbinds it at shutdown before the target ends. In between, users reach the
// target through Get(); before Bind and after Unbind Get() is null, and every
// user says in its own contract what it does then (skips the work, answers a
// code).
//
// The assembly keeps the LateBound; the services that need the target hold a
// reference to it (const LateBound<T>&), so one Bind reaches them all. Not
// copyable or movable for that reason.
//
// Thread safety: Get() may run on any thread at any time, Bind and Unbind
// too. Bind publishes the target: whatever the assembly did to it before
// Bind is seen by a user that gets it. Unbind does not wait for users that
// already hold the pointer: shutdown stops them before the target ends.

#include "server/foundation/errors/Assert.h"

#include <atomic>

namespace QorMisc {

template <typename T>
class LateBound {
 public:
  LateBound() = default;
  LateBound(const LateBound&) = delete;
  LateBound& operator=(const LateBound&) = delete;

  // Binding the target already bound again changes nothing; binding another
  // one while a target is bound fails the assertion "nothing else is bound"
  // and keeps the first: two targets for one edge are a wiring fault.
  void Bind(T& target) {
    T* expected = nullptr;
    if (target_.compare_exchange_strong(expected, &target, std::memory_order_acq_rel)) return;
    QOR_ASSERT(expected == &target && "nothing else is bound");
  }

  // After it Get() is null until the next Bind.
  void Unbind() noexcept { target_.store(nullptr, std::memory_order_release); }

  // The bound target; null while none is.
  T* Get() const noexcept { return target_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> target_{nullptr};
};

}  // namespace QorMisc
