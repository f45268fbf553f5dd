#pragma once
// One entry taken from the global compaction queue.

#include <cstdint>

namespace QorCore {

class IDatastoreForCompaction {
 public:
  virtual ~IDatastoreForCompaction() = default;

  // The datastore id as its 64-bit value.
  virtual uint64_t GetDatastoreId() const = 0;
};

}  // namespace QorCore
