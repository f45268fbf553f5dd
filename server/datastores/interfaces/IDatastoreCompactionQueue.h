#pragma once
// The queue of datastores waiting for compaction, shared by every server
// instance that shares the storage. The single-node queue keeps it in local
// SQLite, the cloud queue in a cloud table. Each entry is returned by exactly
// one DequeDatastores call. Both operations throw the plug-in's storage
// exception on failure.

#include "server/datastores/interfaces/IDatastoreForCompaction.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class IDatastoreCompactionQueue {
 public:
  // The DequeDatastores count that takes every entry.
  static constexpr uint32_t AllDatastores = 0xFFFFFFFFu;

  virtual ~IDatastoreCompactionQueue() = default;

  // Removes up to `count` entries and returns them (the single-node queue:
  // oldest time first).
  virtual std::vector<std::shared_ptr<IDatastoreForCompaction>> DequeDatastores(uint32_t count) = 0;
  // Adds each id stamped with the current time; an id already queued only
  // gets the new time, so a datastore stands in the queue at most once.
  virtual void EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) = 0;
};

}  // namespace QorCore
