/*
 * Measures a scope by reading the clock in the constructor and again in the destructor.
 */
#include "server/foundation/stats/OperationTimer.h"

#include "server/foundation/stats/StatService.h"

namespace QorMisc {

OperationTimer::OperationTimer(uint32_t operation, IMonotonicClock& clock)
    : clock_(clock), start_(clock.NowNanoseconds()), operation_(operation) {}

OperationTimer::~OperationTimer() {
  if (auto* service = StatService::GetInstance(); service != nullptr) {
    // The division drops the fraction: 1,999,999 ns is reported as 1 ms.
    const auto milliseconds = static_cast<uint32_t>((clock_.NowNanoseconds() - start_) / 1'000'000);
    service->RecordOperationTime(static_cast<int32_t>(operation_), milliseconds);
  }
}

}  // namespace QorMisc
