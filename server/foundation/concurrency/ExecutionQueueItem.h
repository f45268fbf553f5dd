#pragma once
// The base of every work item that crosses the services. The item classes,
// their type ids (0 to 26) and the factory that builds them live with the
// record pipeline; the queues know items only through this base.

#include <cstdint>

namespace QorMisc {

class ExecutionQueueItem {
 public:
  virtual ~ExecutionQueueItem() = default;

  // Number of elements (records, keys, files) the item carries.
  virtual uint64_t ElementsCount() const = 0;
  // Size in bytes of one element.
  virtual uint32_t ElementWeight() const = 0;
  // The item type id; also the statistic id of its processing time.
  virtual uint32_t ItemType() const = 0;
};

}  // namespace QorMisc
