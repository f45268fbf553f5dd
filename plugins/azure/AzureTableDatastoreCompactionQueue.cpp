#include "plugins/azure/AzureTableDatastoreCompactionQueue.h"

#include "plugins/azure/storage/StorageException.h"
#include "server/coordination/handles/AzureTableLock.h"
#include "server/datastores/interfaces/DatastoreForCompaction.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/CloudStorageExceoption.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <mutex>

namespace QorAzure {

namespace {

QorMisc::CloudStorageExceoption StorageFailure(const char* message, const QorAzureStorage::StorageException& e) {
  return QorMisc::CloudStorageExceoption(message, static_cast<uint64_t>(e.HttpStatus()), e.ErrorCode(),
                                         e.ErrorMessage());
}

std::u16string Widened(const std::string& name) { return std::u16string(name.begin(), name.end()); }

}  // namespace

AzureTableDatastoreCompactionQueue::AzureTableDatastoreCompactionQueue(
    const std::string& connectionString, const std::string& tableName, QorCore::ServiceContext* services,
    std::shared_ptr<QorAzureStorage::IHttpTransport> transport)
    : table_(AzureTableHandle::OpenCloudTable(connectionString, tableName, std::move(transport))),
      services_(services) {}

std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> AzureTableDatastoreCompactionQueue::DequeDatastores(
    uint32_t count) {
  QOR_ASSERT(services_ != nullptr && services_->ResourceLockClient != nullptr);
  std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> result;
  try {
    // The table name is ASCII (checked when the table was opened).
    QorCore::QorResourceLock::AzureTableLock lock(*services_->ResourceLockClient, Widened(table_->TableName()));
    std::unique_lock guard(lock);
    std::vector<uint64_t> taken;
    for (const auto& row :
         table_->QueryEntitiesByProperty(AzureTableHandle::QueuedDatastorePartition, static_cast<int32_t>(count))) {
      taken.push_back(AzureTableHandle::ParseDatastoreIdRowKey(row.RowKey));
    }
    std::vector<uint64_t> removed;
    if (!table_->DeleteEntitiesBatch(taken, &removed)) {
      std::string kept;
      for (const uint64_t id : taken) {
        if (std::find(removed.begin(), removed.end(), id) == removed.end()) kept += "DS " + std::to_string(id) + ", ";
      }
      QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
              "Failed to remove queued datastores, they stay in the global compaction queue:\n%s", kept);
    }
    for (const uint64_t id : removed) result.push_back(std::make_shared<QorCore::DatastoreForCompaction>(id));
  } catch (const QorAzureStorage::StorageException& e) {
    throw StorageFailure("DequeDatastores failed", e);
  }
  return result;
}

void AzureTableDatastoreCompactionQueue::EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) {
  if (datastoreIds.empty()) return;
  QOR_ASSERT(services_ != nullptr && services_->ResourceLockClient != nullptr);
  try {
    QorCore::QorResourceLock::AzureTableLock lock(*services_->ResourceLockClient, Widened(table_->TableName()));
    std::unique_lock guard(lock);
    if (!table_->InsertOrReplaceEntitiesBatch(datastoreIds)) {
      throw QorMisc::InvalidOperationException("Failed to insert entities to table",
                                               QorDataStructs::QorAzureStorageError);
    }
  } catch (const QorAzureStorage::StorageException& e) {
    throw StorageFailure("EnqueueDatastores failed", e);
  }
}

}  // namespace QorAzure
