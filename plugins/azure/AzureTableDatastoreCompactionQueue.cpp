#include "plugins/azure/AzureTableDatastoreCompactionQueue.h"

#include "plugins/azure/storage/StorageException.h"
#include "server/coordination/handles/AzureTableLock.h"
#include "server/datastores/interfaces/DatastoreForCompaction.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/CloudStorageExceoption.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/OnScopeExit.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace QorAzure {

namespace {

QorMisc::CloudStorageExceoption StorageFailure(const char* message, const QorAzureStorage::StorageException& e) {
  return QorMisc::CloudStorageExceoption(message, static_cast<uint64_t>(e.HttpStatus()), e.ErrorCode(),
                                         e.ErrorMessage());
}

std::u16string Widened(const std::string& name) { return std::u16string(name.begin(), name.end()); }

// The datastore a row stands for, when its key is one this queue writes (the
// id in decimal, as std::to_string spells it); rows of any other key were
// not written by a queue and are no datastore's intent.
std::optional<uint64_t> DatastoreIdOfRow(const std::string& rowKey) {
  uint64_t id = 0;
  try {
    id = AzureTableHandle::ParseDatastoreIdRowKey(rowKey);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (std::to_string(id) != rowKey) return std::nullopt;
  return id;
}

}  // namespace

AzureTableDatastoreCompactionQueue::AzureTableDatastoreCompactionQueue(
    const std::string& connectionString, const std::string& tableName, const Locks& locks,
    std::shared_ptr<QorAzureStorage::IHttpTransport> transport)
    : table_(AzureTableHandle::OpenCloudTable(connectionString, tableName, std::move(transport))), locks_(locks) {}

void AzureTableDatastoreCompactionQueue::UnderTableLock(const char* operation, const std::function<void()>& work) {
  QorCore::QorResourceLock::IQorResourceLockServiceClient* client = locks_.Get();
  QOR_ASSERT(client != nullptr);
  try {
    // The table name is ASCII (checked when the table was opened).
    QorCore::QorResourceLock::AzureTableLock lock(*client, Widened(table_->TableName()));
    std::unique_lock guard(lock);
    work();
  } catch (const QorAzureStorage::StorageException& e) {
    throw StorageFailure((std::string(operation) + " failed").c_str(), e);
  }
}

void AzureTableDatastoreCompactionQueue::InsertRows(const std::vector<uint64_t>& datastoreIds,
                                                    std::unordered_map<uint64_t, std::string>* versions) {
  if (!table_->InsertOrReplaceEntitiesBatch(datastoreIds, versions)) {
    throw QorMisc::InvalidOperationException("Failed to insert entities to table", QorDataStructs::QorAzureStorageError);
  }
}

void AzureTableDatastoreCompactionQueue::DeleteRows(const char* operation, const std::vector<uint64_t>& datastoreIds) {
  std::vector<std::pair<uint64_t, std::string>> versions;
  for (const uint64_t id : datastoreIds) {
    // Unknown: this process cannot tell whether someone wrote the row since.
    if (const auto found = versions_.find(id); found != versions_.end()) versions.emplace_back(id, found->second);
  }
  if (versions.empty()) return;
  UnderTableLock(operation, [&] {
    std::vector<uint64_t> removed;
    std::vector<uint64_t> refused;
    table_->DeleteVersionsBatch(versions, removed, refused);
    if (refused.empty()) return;
    std::string kept;
    for (const uint64_t id : refused) kept += "DS " + std::to_string(id) + ", ";
    QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
            "Failed to remove queued datastores, they stay in the global compaction queue:\n%s", kept);
  });
}

void AzureTableDatastoreCompactionQueue::NoteVersion(uint64_t datastoreId, const std::string& version) {
  if (version.empty()) {
    versions_.erase(datastoreId);
  } else {
    versions_[datastoreId] = version;
  }
}

void AzureTableDatastoreCompactionQueue::ForgetUnclaimedVersions(const std::vector<uint64_t>& datastoreIds) {
  for (const uint64_t id : datastoreIds) {
    if (claims_.IsFree(id)) versions_.erase(id);
  }
}

std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> AzureTableDatastoreCompactionQueue::DequeDatastores(
    uint32_t count) {
  std::lock_guard guard(mutex_);
  std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> result;
  if (count == 0) return result;
  // Claimed rows are skipped, so as many more are read as there are claims;
  // and as many more as there are rows naming no datastore, which come back
  // at every read: when a read finds more of them than were allowed for,
  // rows may have stayed behind them, and it is read again.
  const uint64_t wanted = uint64_t{count} + claims_.ClaimedCount();
  std::vector<std::pair<uint64_t, std::string>> queued;
  std::vector<std::string> foreign;
  UnderTableLock("DequeDatastores", [&] {
    for (;;) {
      const uint64_t allowed = wanted + foreignRows_;
      const int32_t take = count == AllDatastores || allowed > INT32_MAX ? -1 : static_cast<int32_t>(allowed);
      const auto rows = table_->QueryEntitiesByProperty(AzureTableHandle::QueuedDatastorePartition, take);
      queued.clear();
      foreign.clear();
      for (const auto& row : rows) {
        if (const auto id = DatastoreIdOfRow(row.RowKey)) {
          queued.emplace_back(*id, row.ETag);
        } else {
          foreign.push_back(row.RowKey);
        }
      }
      const bool more = take >= 0 && rows.size() >= static_cast<size_t>(take) && foreign.size() > foreignRows_;
      if (foreign.size() != foreignRows_ && !foreign.empty()) {
        std::string listed;
        for (const std::string& key : foreign) listed += "\"" + key + "\", ";
        QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
                "Rows of the global compaction queue that name no datastore are skipped:\n%s", listed);
      }
      foreignRows_ = foreign.size();
      if (!more) break;
    }
  });
  for (const auto& [id, version] : queued) {
    if (result.size() >= count) break;
    if (!claims_.IsFree(id)) continue;
    claims_.Take(id);
    NoteVersion(id, version);
    result.push_back(std::make_shared<QorCore::DatastoreForCompaction>(id));
  }
  return result;
}

void AzureTableDatastoreCompactionQueue::EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) {
  if (datastoreIds.empty()) return;
  std::lock_guard guard(mutex_);
  UnderTableLock("EnqueueDatastores", [&] { InsertRows(datastoreIds); });
  claims_.NoteEnqueued(datastoreIds);
}

void AzureTableDatastoreCompactionQueue::CompleteDatastores(const std::vector<uint64_t>& datastoreIds) {
  std::lock_guard guard(mutex_);
  // The claims end whatever the delete does: rows it leaves are compacted
  // once more.
  const std::vector<uint64_t> removed = claims_.IdsToRemoveOnComplete(datastoreIds);
  claims_.CommitComplete(datastoreIds);
  const QorMisc::OnScopeExit forget([&] { ForgetUnclaimedVersions(datastoreIds); });
  DeleteRows("CompleteDatastores", removed);
}

void AzureTableDatastoreCompactionQueue::ReturnDatastores(const std::vector<uint64_t>& datastoreIds) {
  std::lock_guard guard(mutex_);
  claims_.Return(datastoreIds);
  ForgetUnclaimedVersions(datastoreIds);
}

void AzureTableDatastoreCompactionQueue::HoldDatastores(const std::vector<uint64_t>& datastoreIds) {
  std::lock_guard guard(mutex_);
  const std::vector<uint64_t> added = claims_.IdsToHold(datastoreIds);
  std::unordered_set<uint64_t> storedBefore;
  std::unordered_map<uint64_t, std::string> written;
  if (!added.empty()) {
    UnderTableLock("HoldDatastores", [&] {
      std::vector<uint64_t> missing;
      for (const uint64_t id : added) {
        if (table_->RetrieveEntity(AzureTableHandle::QueuedDatastorePartition, std::to_string(id))) {
          storedBefore.insert(id);
        } else {
          missing.push_back(id);
        }
      }
      if (!missing.empty()) InsertRows(missing, &written);
    });
  }
  claims_.CommitHold(datastoreIds, storedBefore);
  // Written here, or by someone else before: a version read earlier (a
  // dequeue of this process) no longer stands for the row.
  for (const uint64_t id : added) {
    const auto found = written.find(id);
    NoteVersion(id, found != written.end() ? found->second : std::string());
  }
}

void AzureTableDatastoreCompactionQueue::RewriteHeldDatastore(uint64_t datastoreId) {
  std::string version;
  try {
    version = table_->InsertOrReplaceQueuedRow(datastoreId);
  } catch (const QorAzureStorage::StorageException& e) {
    throw StorageFailure("RewriteHeldDatastore failed", e);
  }
  std::lock_guard guard(mutex_);
  // Two holders of this process may write the row at once and note their
  // versions in the other order: the release then removes nothing, and the
  // row is compacted once more.
  if (claims_.IsHeld(datastoreId)) NoteVersion(datastoreId, version);
}

void AzureTableDatastoreCompactionQueue::ReleaseDatastores(const std::vector<uint64_t>& compacted,
                                                           const std::vector<uint64_t>& pending) {
  std::lock_guard guard(mutex_);
  const std::vector<uint64_t> removed = claims_.IdsToRemoveOnRelease(compacted, pending);
  // Another instance, which knows nothing of the holds, may have compacted a
  // held datastore before its counts were written and removed its row: the
  // pending ones are written again.
  std::vector<uint64_t> kept;
  for (const uint64_t id : pending) {
    if (claims_.IsHeld(id)) kept.push_back(id);
  }
  claims_.CommitRelease(compacted, pending);
  // Every id of the call once, for the versions to forget however this ends.
  std::vector<uint64_t> released = compacted;
  released.insert(released.end(), pending.begin(), pending.end());
  const QorMisc::OnScopeExit forget([&] { ForgetUnclaimedVersions(released); });
  // The claims are over: a removal that fails may not keep the pending rows
  // from being written, or nothing would write them again.
  std::exception_ptr removalFailure;
  try {
    DeleteRows("ReleaseDatastores", removed);
  } catch (...) {
    removalFailure = std::current_exception();
  }
  if (!kept.empty()) UnderTableLock("ReleaseDatastores", [&] { InsertRows(kept); });
  if (removalFailure) std::rethrow_exception(removalFailure);
}

}  // namespace QorAzure
