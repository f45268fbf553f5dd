#pragma once
// The compaction-queue entry class of both storage plug-ins: the datastore id
// and nothing else. Immutable, so safe to share between threads.

#include "server/datastores/interfaces/IDatastoreForCompaction.h"

#include <cstdint>

namespace QorCore {

class DatastoreForCompaction final : public IDatastoreForCompaction {
 public:
  explicit DatastoreForCompaction(uint64_t datastoreId) : datastoreId_(datastoreId) {}

  uint64_t GetDatastoreId() const override { return datastoreId_; }

 private:
  uint64_t datastoreId_;
};

}  // namespace QorCore
