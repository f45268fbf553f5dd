#pragma once
// The tables of one storage account, over the REST interface with JSON
// (Accept: application/json;odata=minimalmetadata). Table names are a letter
// then letters or digits, 3 to 63 characters; keys may not hold "/", "\",
// "#", "?" or control characters. Anything else is refused before a request
// is sent (StorageArgumentException), so outside text never shapes a request.
//
// Failures as in BlobClient: an unaccepted answer throws StorageException
// with status, error code and the first line of the message; decisions use
// the status. Thread-safe like BlobClient.

#include "plugins/azure/storage/HttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/StorageRequestSender.h"
#include "plugins/azure/storage/TableEntity.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QorAzureStorage {

enum class TableOperationType { Insert, Upsert, Delete };

struct TableOperation {
  TableOperationType Type = TableOperationType::Upsert;
  TableEntity Entity;  // Delete uses only the keys
  // Delete only: the version the row must still have ("*": any). Another
  // version refuses the batch with 412, a missing row with 404.
  std::string IfMatch = "*";
};

struct TableBatchResult {
  bool Succeeded = false;
  // On success one status per operation, in order, and the version each
  // left its row at (empty for deletes, or when the service named none).
  std::vector<int> Statuses;
  std::vector<std::string> ETags;
  // On failure: nothing of the batch was applied; the operation the service
  // named (when it named one), its status and the service's error.
  std::optional<size_t> FailedOperation;
  int FailedStatus = 0;
  std::string ErrorCode;
  std::string ErrorMessage;
};

enum class InsertResult { Inserted, AlreadyExists };

class TableClient {
 public:
  static constexpr size_t MaxBatchOperations = 100;

  TableClient(std::shared_ptr<const StorageAccount> account, std::shared_ptr<IHttpTransport> transport);

  // True when made, false when it existed (409 TableAlreadyExists, or a 409
  // without an error code); a 409 of another code (a table being deleted)
  // throws StorageException like any other failure.
  bool CreateTable(const std::string& table) const;
  // True when deleted, false when it did not exist (404).
  bool DeleteTable(const std::string& table) const;

  // AlreadyExists when a row with those keys is there (409
  // EntityAlreadyExists, or a 409 without an error code); another 409
  // throws, as CreateTable.
  InsertResult Insert(const std::string& table, const TableEntity& entity) const;
  // Insert or replace; the row's new version (its ETag, empty when the
  // service named none).
  std::string Upsert(const std::string& table, const TableEntity& entity) const;
  // Nothing when the row does not exist (404).
  std::optional<TableEntity> Get(const std::string& table, const std::string& partitionKey,
                                 const std::string& rowKey) const;
  // False when the row did not exist (404). `ifMatch`: the version the row
  // must still have ("*": any); another version throws StorageException 412.
  bool Delete(const std::string& table, const std::string& partitionKey, const std::string& rowKey,
              const std::string& ifMatch = "*") const;

  // Rows matching the OData filter (empty: all), following continuations
  // until `take` rows are there (-1: all of them). A continuation that names
  // the page just read again throws StorageException (TransportFailure::Other).
  std::vector<TableEntity> Query(const std::string& table, const std::string& filter, int64_t take = -1) const;

  // One atomic batch of at most MaxBatchOperations operations on rows of one
  // partition. More are refused unsent (StorageArgumentException). A batch
  // the service refuses as a whole is reported in the result, not thrown;
  // transport failures and answers that are no batch answer throw.
  TableBatchResult ExecuteBatch(const std::string& table, const std::vector<TableOperation>& operations) const;

  // `'text'` with every "'" doubled: an OData string literal of any text.
  static std::string QuoteLiteral(const std::string& text);
  // Throws StorageArgumentException unless the name is a valid table name.
  static void CheckTableName(const std::string& table);

 private:
  std::string EntityPath(const std::string& table, const std::string& partitionKey, const std::string& rowKey) const;

  StorageRequestSender sender_;
};

}  // namespace QorAzureStorage
