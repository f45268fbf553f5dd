#pragma once
// The global queue of datastores waiting for deferred compaction when
// several instances share cloud storage: one cloud table, one row per queued
// datastore (PartitionKey "TheDatastore", RowKey its decimal id, no
// properties), so queueing an id twice leaves one row. Every dequeue and
// enqueue of the deployment holds the cluster-wide lock on the table
// (AzureTableLock, through the host's lock client) from before its first
// request until after its last, so that no request of one call interleaves
// with another's. Which rows are handed out is each process's own knowledge:
// two instances may both hand out one row (see below).
//
// The rows are the durable intent to compact (see IDatastoreCompactionQueue):
// DequeDatastores hands rows out without removing them, CompleteDatastores
// and ReleaseDatastores remove the rows whose claims ended with nothing left
// to do (CompactionQueueClaims decides), in slices of 100, and each only if
// it still has the version (ETag) this process last saw of it: the one its
// dequeue read, or the one its hold or RewriteHeldDatastore wrote. A row
// written since, by any process, was queued again and stays; a row whose
// version this process does not know stays too, and is compacted once more.
// The ids of a delete slice refused for another reason stay queued (logged)
// and are compacted once more. A count of 0xFFFFFFFF takes everything.
// EnqueueDatastores and HoldDatastores write slices of 100; one that is refused throws InvalidOperationException
// (58) "Failed to insert entities to table", the slices before it stay. An
// empty call touches neither lock nor table. The claims are this process's
// own: another instance sharing the table may hand out a row this one holds,
// and the datastore's own lock keeps their compactions apart; its completion
// may then remove the row, so a release writes the rows it leaves pending
// again (even when its removal of the others failed; that failure is thrown
// after the write), and a holder writes the row again under the datastore's lock before
// its counts (RewriteHeldDatastore: one request, without the table lock, which
// a single write needs not, nor the queue's mutex across it), so that such a
// completion, conditioned on the version it read, no longer removes it. Rows
// whose key is not a datastore id as written here (decimal, no sign, no
// leading zero) are skipped by dequeues, logged, and left alone.

// A request the storage service refuses throws QorMisc::CloudStorageExceoption
// ("<operation> failed", 58, with the HTTP
// status and the service's error), after the lock was released; lock errors
// and all others pass unchanged. A failed unlock is logged and dropped.
//
// The lock client is late-bound: the queue may be built before it exists
// but used only while it is bound (an assertion). It and the edge outlive
// the queue. Thread-safe.

#include "plugins/azure/AzureTableHandle.h"
#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/datastores/collections/CompactionQueueClaims.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/foundation/util/LateBound.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace QorAzure {

class AzureTableDatastoreCompactionQueue : public QorCore::IDatastoreCompactionQueue {
 public:
  using Locks = QorMisc::LateBound<QorCore::QorResourceLock::IQorResourceLockServiceClient>;

  // Opens (and creates when missing) the table; its errors end the construction.
  AzureTableDatastoreCompactionQueue(const std::string& connectionString, const std::string& tableName,
                                     const Locks& locks,
                                     std::shared_ptr<QorAzureStorage::IHttpTransport> transport = nullptr);

  std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> DequeDatastores(uint32_t count) override;
  void EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) override;
  void CompleteDatastores(const std::vector<uint64_t>& datastoreIds) override;
  void ReturnDatastores(const std::vector<uint64_t>& datastoreIds) override;
  void HoldDatastores(const std::vector<uint64_t>& datastoreIds) override;
  void RewriteHeldDatastore(uint64_t datastoreId) override;
  void ReleaseDatastores(const std::vector<uint64_t>& compacted, const std::vector<uint64_t>& pending) override;

 private:
  // Runs `work` under the cluster-wide table lock; a storage refusal becomes
  // the storage exception "<operation> failed".
  void UnderTableLock(const char* operation, const std::function<void()>& work);
  // Removes the rows of `datastoreIds` that still have the version this
  // process last saw of them; a slice refused otherwise is logged and stays.
  // Call before the claims are committed (the versions go with them).
  void DeleteRows(const char* operation, const std::vector<uint64_t>& datastoreIds);
  // Remembers the version this process last saw of a claimed row; an empty
  // one (the service named none) is none known, and the row then stays on
  // removal. Mutex held.
  void NoteVersion(uint64_t datastoreId, const std::string& version);
  // Forgets the versions of the ids nothing in this process claims now.
  void ForgetUnclaimedVersions(const std::vector<uint64_t>& datastoreIds);
  // `versions`: as AzureTableHandle::InsertOrReplaceEntitiesBatch.
  void InsertRows(const std::vector<uint64_t>& datastoreIds,
                  std::unordered_map<uint64_t, std::string>* versions = nullptr);

  std::unique_ptr<AzureTableHandle> table_;
  const Locks& locks_;
  // Guards claims_ and foreignRows_, and orders this process's calls.
  std::mutex mutex_;
  QorCore::CompactionQueueClaims claims_;
  // Rows the last dequeue found naming no datastore (they are skipped).
  size_t foreignRows_ = 0;
  // Claimed rows only: the version this process last saw of each (read by
  // its dequeue, written by its hold or by RewriteHeldDatastore); a removal
  // deletes that version only. Dropped when the claims end.
  std::unordered_map<uint64_t, std::string> versions_;
};

}  // namespace QorAzure
