#include "plugins/azure/AzureTableHandle.h"

#include "platform/crash/CrashPoints.h"
#include "plugins/azure/CloudCrashPoints.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/TransientFailure.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace QorAzure {

using QorAzureStorage::StorageException;
using QorAzureStorage::TableEntity;
using QorAzureStorage::TableOperation;
using QorAzureStorage::TableOperationType;

namespace {

// The ids once each, in first-seen order: the service refuses a batch that
// names one row twice.
std::vector<uint64_t> Distinct(const std::vector<uint64_t>& ids) {
  std::vector<uint64_t> distinct;
  distinct.reserve(ids.size());
  std::unordered_set<uint64_t> seen;
  for (const uint64_t id : ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  return distinct;
}

std::vector<TableOperation> QueuedRows(const std::vector<uint64_t>& ids, size_t first, size_t count,
                                       TableOperationType type) {
  std::vector<TableOperation> operations;
  operations.reserve(count);
  for (size_t i = first; i < first + count; ++i) {
    operations.push_back({type, TableEntity{AzureTableHandle::QueuedDatastorePartition, std::to_string(ids[i]), {}}});
  }
  return operations;
}

}  // namespace

std::unique_ptr<AzureTableHandle> AzureTableHandle::OpenCloudTable(
    const std::string& connectionString, const std::string& tableName,
    std::shared_ptr<QorAzureStorage::IHttpTransport> transport, QorAzureStorage::Sleeper sleeper) {
  QorAzureStorage::TableClient::CheckTableName(tableName);
  if (!transport) transport = std::make_shared<QorAzureStorage::CurlHttpTransport>();
  auto client = std::make_unique<QorAzureStorage::TableClient>(
      std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connectionString)),
      std::move(transport));
  std::unique_ptr<AzureTableHandle> handle(new AzureTableHandle(std::move(client), tableName, std::move(sleeper)));
  handle->Repeatable([&] { handle->client_->CreateTable(tableName); });
  return handle;
}

AzureTableHandle::AzureTableHandle(std::unique_ptr<QorAzureStorage::TableClient> client, std::string table,
                                   QorAzureStorage::Sleeper sleeper)
    : client_(std::move(client)), table_(std::move(table)), sleeper_(std::move(sleeper)) {}

void AzureTableHandle::Repeatable(const std::function<void()>& request) const {
  QorAzureStorage::Retry(QorAzureStorage::RetryPolicy::TableRequests(), sleeper_, request, QorAzureStorage::IsTransient,
                         [this](const StorageException& e, int attempt, std::chrono::milliseconds) {
                           QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
                                   "Table %s request failed with %d (%s), try %d of %d", table_, e.HttpStatus(),
                                   e.ErrorCode(), attempt, MaxTries);
                         });
}

std::vector<TableEntity> AzureTableHandle::QueryEntitiesByProperty(const std::string& partition, int32_t take) {
  QOR_CRASH_POINT(CrashPoints::TableQuery);
  std::vector<TableEntity> rows;
  const std::string filter = std::string(FilterPropertyName) + " eq " + QorAzureStorage::TableClient::QuoteLiteral(partition);
  Repeatable([&] { rows = client_->Query(table_, filter, take < 0 ? -1 : take); });
  return rows;
}

std::optional<TableEntity> AzureTableHandle::RetrieveEntity(const std::string& partitionKey,
                                                            const std::string& rowKey) {
  QOR_CRASH_POINT(CrashPoints::TableRetrieve);
  std::optional<TableEntity> row;
  Repeatable([&] { row = client_->Get(table_, partitionKey, rowKey); });
  return row;
}

bool AzureTableHandle::InsertOrReplaceEntity(const TableEntity& entity) {
  QOR_CRASH_POINT(CrashPoints::TableInsertOrReplace);
  Repeatable([&] { client_->Upsert(table_, entity); });
  return true;
}

std::string AzureTableHandle::InsertOrReplaceQueuedRow(uint64_t datastoreId) {
  QOR_CRASH_POINT(CrashPoints::TableInsertOrReplace);
  std::string version;
  Repeatable([&] { version = client_->Upsert(table_, {QueuedDatastorePartition, std::to_string(datastoreId), {}}); });
  return version;
}

QorAzureStorage::InsertResult AzureTableHandle::InsertEntity(const TableEntity& entity) {
  QOR_CRASH_POINT(CrashPoints::TableInsertOrReplace);
  return client_->Insert(table_, entity);
}

bool AzureTableHandle::DeleteEntity(const std::string& partitionKey, const std::string& rowKey) {
  QOR_CRASH_POINT(CrashPoints::TableDelete);
  return client_->Delete(table_, partitionKey, rowKey);
}

QorAzureStorage::TableBatchResult AzureTableHandle::ExecuteBatch(const std::vector<TableOperation>& operations) {
  QOR_CRASH_POINT(CrashPoints::TableInsertOrReplace);
  return client_->ExecuteBatch(table_, operations);
}

bool AzureTableHandle::InsertOrReplaceEntitiesBatch(const std::vector<uint64_t>& ids,
                                                    std::unordered_map<uint64_t, std::string>* versions) {
  QOR_CRASH_POINT(CrashPoints::TableInsertOrReplace);
  const std::vector<uint64_t> datastoreIds = Distinct(ids);
  for (size_t first = 0; first < datastoreIds.size(); first += QorAzureStorage::TableClient::MaxBatchOperations) {
    const size_t count = std::min(QorAzureStorage::TableClient::MaxBatchOperations, datastoreIds.size() - first);
    const auto operations = QueuedRows(datastoreIds, first, count, TableOperationType::Upsert);
    QorAzureStorage::TableBatchResult result;
    Repeatable([&] {
      result = client_->ExecuteBatch(table_, operations);
      if (!result.Succeeded && QorAzureStorage::IsTransientStatus(result.FailedStatus)) {
        throw StorageException(result.FailedStatus, result.ErrorCode, result.ErrorMessage);
      }
    });
    if (!result.Succeeded) return false;
    if (versions == nullptr) continue;
    for (size_t i = 0; i < count && i < result.ETags.size(); ++i) {
      if (!result.ETags[i].empty()) (*versions)[datastoreIds[first + i]] = result.ETags[i];
    }
  }
  return true;
}

void AzureTableHandle::DeleteVersionsBatch(const std::vector<std::pair<uint64_t, std::string>>& versions,
                                           std::vector<uint64_t>& deleted, std::vector<uint64_t>& refused) {
  QOR_CRASH_POINT(CrashPoints::TableDelete);
  std::vector<TableOperation> operations;
  std::vector<uint64_t> ids;
  std::unordered_set<uint64_t> seen;
  for (const auto& [id, version] : versions) {
    if (version.empty() || !seen.insert(id).second) continue;
    operations.push_back(
        {TableOperationType::Delete, TableEntity{QueuedDatastorePartition, std::to_string(id), {}}, version});
    ids.push_back(id);
  }
  const size_t slice = QorAzureStorage::TableClient::MaxBatchOperations;
  for (size_t first = 0; first < operations.size(); first += slice) {
    const size_t end = std::min(operations.size(), first + slice);
    std::vector<TableOperation> batch(operations.begin() + first, operations.begin() + end);
    std::vector<uint64_t> batchIds(ids.begin() + first, ids.begin() + end);
    // Each refusal that names its row takes one row out: at most one try
    // per row of the slice.
    while (!batch.empty()) {
      const auto result = client_->ExecuteBatch(table_, batch);
      if (result.Succeeded) {
        deleted.insert(deleted.end(), batchIds.begin(), batchIds.end());
        break;
      }
      const bool named = result.FailedOperation && *result.FailedOperation < batch.size();
      if (!named || (result.FailedStatus != 412 && result.FailedStatus != 404)) {
        refused.insert(refused.end(), batchIds.begin(), batchIds.end());
        break;
      }
      const size_t index = *result.FailedOperation;
      if (result.FailedStatus == 404) deleted.push_back(batchIds[index]);
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(index));
      batchIds.erase(batchIds.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }
}

uint8_t AzureTableHandle::ParseInstanceIdRowKey(const std::string& rowKey) {
  return static_cast<uint8_t>(std::stoi(rowKey) & 0xFF);
}

uint64_t AzureTableHandle::ParseDatastoreIdRowKey(const std::string& rowKey) {
  if (!rowKey.empty() && rowKey.front() == '-') throw std::invalid_argument("ParseDatastoreIdRowKey");
  return std::stoull(rowKey);
}

}  // namespace QorAzure
