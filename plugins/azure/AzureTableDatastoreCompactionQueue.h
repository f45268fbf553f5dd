#pragma once
// The global queue of datastores waiting for deferred compaction when
// several instances share cloud storage: one cloud table, one row per queued
// datastore (PartitionKey "TheDatastore", RowKey its decimal id, no
// properties), so queueing an id twice leaves one row. Every dequeue and
// enqueue of the deployment holds the cluster-wide lock on the table
// (AzureTableLock, through the services' lock client) from before its first
// request until after its last, so two callers never take the same rows.
//
// DequeDatastores returns only the datastores whose rows it removed: the ids
// of a refused delete slice stay queued (logged) for a later call. A count of
// 0xFFFFFFFF takes everything. EnqueueDatastores writes slices of 100; one
// that is refused throws InvalidOperationException (58) "Failed to insert
// entities to table", the slices before it stay. An empty enqueue touches
// neither lock nor table.
//
// A request the storage service refuses throws QorMisc::CloudStorageExceoption
// ("DequeDatastores failed" / "EnqueueDatastores failed", 58, with the HTTP
// status and the service's error), after the lock was released; lock errors
// and all others pass unchanged. A failed unlock is logged and dropped.
//
// The lock client is looked up on every call, so the queue may be built
// before it exists but used only after. Thread-safe.

#include "plugins/azure/AzureTableHandle.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"

#include <memory>
#include <string>
#include <vector>

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorAzure {

class AzureTableDatastoreCompactionQueue : public QorCore::IDatastoreCompactionQueue {
 public:
  // Opens (and creates when missing) the table; its errors end the construction.
  AzureTableDatastoreCompactionQueue(const std::string& connectionString, const std::string& tableName,
                                     QorCore::ServiceContext* services,
                                     std::shared_ptr<QorAzureStorage::IHttpTransport> transport = nullptr);

  std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> DequeDatastores(uint32_t count) override;
  void EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) override;

 private:
  std::unique_ptr<AzureTableHandle> table_;
  QorCore::ServiceContext* services_;
};

}  // namespace QorAzure
