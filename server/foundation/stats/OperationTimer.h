#pragma once
// Times one operation from construction to the end of its scope, returning or
// throwing, and reports the whole milliseconds to the process statistics
// service under the operation's statistic id. Without a statistics service
// nothing is reported.

#include "server/foundation/concurrency/MonotonicClock.h"

#include <cstdint>

namespace QorMisc {

class OperationTimer {
 public:
  explicit OperationTimer(uint32_t operation, IMonotonicClock& clock = DefaultMonotonicClock());
  ~OperationTimer();
  OperationTimer(const OperationTimer&) = delete;
  OperationTimer& operator=(const OperationTimer&) = delete;

 private:
  IMonotonicClock& clock_;
  int64_t start_;
  uint32_t operation_;
};

}  // namespace QorMisc
