#pragma once
// One open cloud table of the plug-in's shared state (instance registry,
// compaction queue) and the operations every read and write of it goes
// through. Each operation first announces itself to its crash point (42
// insert-or-replace, 43 retrieve, 44 query, 45 delete), once per call, also
// when it then has nothing to send.
//
// Requests whose repetition cannot change the outcome (queries, retrieves,
// insert-or-replace, batches of insert-or-replace) are tried up to four
// times, 100, 200 and 400 ms apart, after a transient failure (time-out,
// unresolved name, a read's broken connection, 206, 408, 500, 502, 503:
// QorAzureStorage::IsTransient),
// with a warning "Table %s request failed with %d (%s), try %d of %d" before
// each new try. Deletes and conditional inserts are sent once: a repeated
// one could answer for the first. Other failures of the service or
// transport, and the last of four transient ones, reach the caller as
// QorAzureStorage::StorageException; refused rows come back as false.
//
// Batches go out in slices of at most 100 operations (the service refuses
// more), each id once (the service refuses a batch naming a row twice); a
// failed slice stops the call, the slices before it stay applied (deletes:
// the other slices are still sent).
//
// Ownership: owned by the service object that opened it. Thread-safe: the
// handle holds no mutable state; callers order their writes themselves.

#include "plugins/azure/storage/HttpTransport.h"
#include "plugins/azure/storage/RetryPolicy.h"
#include "plugins/azure/storage/TableClient.h"
#include "plugins/azure/storage/TableEntity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QorAzure {

class AzureTableHandle {
 public:
  static constexpr const char* FilterPropertyName = "PartitionKey";
  // The partition of the queued datastores.
  static constexpr const char* QueuedDatastorePartition = "TheDatastore";
  static constexpr int MaxTries = QorAzureStorage::RetryPolicy::TableRequests().MaxAttempts;

  // Checks the table name (StorageArgumentException, before any request),
  // then creates the table when it is missing. `transport` null: the
  // production transport; `sleeper` (waits between tries) null: sleeps.
  static std::unique_ptr<AzureTableHandle> OpenCloudTable(
      const std::string& connectionString, const std::string& tableName,
      std::shared_ptr<QorAzureStorage::IHttpTransport> transport = nullptr, QorAzureStorage::Sleeper sleeper = nullptr);

  const std::string& TableName() const { return table_; }

  // The rows of one partition, at most `take` of them (-1: all).
  std::vector<QorAzureStorage::TableEntity> QueryEntitiesByProperty(const std::string& partition, int32_t take);
  // Nothing when the row does not exist.
  std::optional<QorAzureStorage::TableEntity> RetrieveEntity(const std::string& partitionKey,
                                                              const std::string& rowKey);
  bool InsertOrReplaceEntity(const QorAzureStorage::TableEntity& entity);
  // Writes the queued-datastore row of the id; its new version (empty when
  // the service named none).
  std::string InsertOrReplaceQueuedRow(uint64_t datastoreId);
  // Inserts only when no row has those keys; AlreadyExists otherwise.
  QorAzureStorage::InsertResult InsertEntity(const QorAzureStorage::TableEntity& entity);
  // False when the row was not there.
  bool DeleteEntity(const std::string& partitionKey, const std::string& rowKey);
  // Queued-datastore rows for the ids, in slices of 100; true when all went in.
  // `versions` (when given) gets the version each row written was left at,
  // for those the service named one.
  bool InsertOrReplaceEntitiesBatch(const std::vector<uint64_t>& datastoreIds,
                                    std::unordered_map<uint64_t, std::string>* versions = nullptr);
  // Removes the queued-datastore rows of the ids that still have the given
  // version (one per id; an empty version is none, and such an id is left
  // alone), in slices of 100. A slice refused for one row that has another
  // version now (412) or is gone (404) is sent again without that row, so
  // that the others still go; a row gone counts as deleted. The ids of rows
  // deleted go to `deleted`, those of slices refused otherwise to `refused`
  // (the other slices are still sent); the rest were written since.
  void DeleteVersionsBatch(const std::vector<std::pair<uint64_t, std::string>>& versions,
                           std::vector<uint64_t>& deleted, std::vector<uint64_t>& refused);

  // One batch of at most 100 operations on rows of one partition, sent once
  // (a repeated one could answer for the first): the service applies all of
  // it or, refusing, none, and says so in the result. Transport failures
  // throw StorageException.
  QorAzureStorage::TableBatchResult ExecuteBatch(const std::vector<QorAzureStorage::TableOperation>& operations);

  // Row keys holding an 8-bit instance or account id: an optional sign and
  // leading decimal digits as a 32-bit number (trailing text ignored), cut to
  // its low 8 bits. std::invalid_argument without digits, std::out_of_range
  // beyond 32 bits.
  static uint8_t ParseInstanceIdRowKey(const std::string& rowKey);
  // A queued datastore's row key as an unsigned 64-bit number, with the same
  // two errors.
  static uint64_t ParseDatastoreIdRowKey(const std::string& rowKey);

 private:
  AzureTableHandle(std::unique_ptr<QorAzureStorage::TableClient> client, std::string table,
                   QorAzureStorage::Sleeper sleeper);
  // Runs a repeatable request with the retries described above.
  void Repeatable(const std::function<void()>& request) const;

  std::unique_ptr<QorAzureStorage::TableClient> client_;
  std::string table_;
  QorAzureStorage::Sleeper sleeper_;
};

}  // namespace QorAzure
