#pragma once

#include <cstdint>

namespace QorMisc {

// The thread count configured for one execution queue.
struct ExecutionQueueSize {
  uint32_t Size = 0;
  // The queue type asked for.
  uint32_t QueueType = 0;

  bool operator==(const ExecutionQueueSize&) const = default;
};

}  // namespace QorMisc
