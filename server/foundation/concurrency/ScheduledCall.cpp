/*
 * Forwards each operation to the implementation object it owns, which keeps the worker thread, the
 * call list and the locks out of the public header.
 */
#include "server/foundation/concurrency/ScheduledCall.h"

#include "server/foundation/concurrency/ScheduledCallImpl.h"

namespace QorMisc {

ScheduledCall::ScheduledCall(IMonotonicClock& clock) : impl_(std::make_unique<ScheduledCallImpl>(clock)) {}

// Defined here because deleting impl_ needs the complete type, which the header only declares.
ScheduledCall::~ScheduledCall() = default;

std::unique_ptr<ScheduledCallHandle> ScheduledCall::Schedule(std::function<void()> call,
                                                             uint64_t intervalMilliseconds) {
  return std::make_unique<ScheduledCallHandle>(impl_->Schedule(std::move(call), intervalMilliseconds));
}

void ScheduledCall::Cancel(const ScheduledCallHandle& handle) { impl_->Cancel(handle.GetId()); }

}  // namespace QorMisc
