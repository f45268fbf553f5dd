/*
 * Turns hold records into cloud table entities and back, and sends changes as batch transactions.
 * Load decodes the partition's rows and throws at one it cannot read, so a caller gets the whole
 * table or nothing. Write splits a call by size but not by count, so callers keep to MaxBatch
 * writes. Batches sent before one that throws stay applied; the whole call can be repeated, since
 * a removal already done is dropped when it is refused.
 */
#include "server/lockserver/CloudHoldTable.h"

#include "plugins/azure/AzureTableHandle.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/TableClient.h"
#include "plugins/azure/storage/TableEntity.h"
#include "server/foundation/errors/QorException.h"

#include <algorithm>

namespace QorLockServer {

namespace {

using QorAzureStorage::TableEntity;
using QorAzureStorage::TableOperation;
using QorAzureStorage::TableOperationType;
using QorAzureStorage::TableProperty;

constexpr const char* kLockTypeProperty = "LockType";
constexpr const char* kHoldsProperty = "Holds";

// Names the parts for both directions: index 0 gives "Holds", index 2 gives "Holds2". A changed
// scheme would leave rows already stored unreadable.
std::string HoldsPropertyName(size_t index) {
  return index == 0 ? std::string(kHoldsProperty) : kHoldsProperty + std::to_string(index);
}

// Never returns, which lets DecodeRow dereference right after each check.
[[noreturn]] void RefuseRow(const std::string& rowKey, const char* why) {
  throw QorMisc::InvalidOperationException("The lock server's holds row " + rowKey + " " + why,
                                           QorDataStructs::QorResourceLockSynchronizationFailed);
}

HoldRecord DecodeRow(const TableEntity& row) {
  HoldRecord record;
  const auto resource = HoldRecord::ResourceOf(row.RowKey);
  if (!resource) RefuseRow(row.RowKey, "names no resource");
  record.Resource = *resource;
  const TableProperty* lockType = row.Find(kLockTypeProperty);
  if (lockType == nullptr || lockType->GetType() != TableProperty::Type::Int32) {
    RefuseRow(row.RowKey, "has no lock type");
  }
  record.LockType = lockType->AsInt32();
  std::string text;
  // Joins the parts in index order up to the first missing one. Decoding waits for the whole text,
  // because a chunk may end in the middle of a hold.
  for (size_t index = 0;; ++index) {
    const TableProperty* part = row.Find(HoldsPropertyName(index));
    if (part == nullptr) break;
    if (part->GetType() != TableProperty::Type::String) RefuseRow(row.RowKey, "has holds that are no text");
    text += part->AsString();
  }
  auto holds = HoldRecord::DecodeHolds(text);
  if (!holds) RefuseRow(row.RowKey, "has holds that do not decode");
  record.Holds = std::move(*holds);
  if (!record.IsConsistent()) RefuseRow(row.RowKey, "has holds that do not fit its lock type or name no instance");
  return record;
}

TableOperation OperationOf(const HoldWrite& write) {
  TableEntity entity{CloudHoldTable::Partition, write.Key, {}};
  // No record means the resource is unlocked: the removal needs the key alone.
  if (!write.Record) return {TableOperationType::Delete, std::move(entity)};
  entity.Properties.emplace(kLockTypeProperty, TableProperty::Int32(write.Record->LockType));
  const std::string text = HoldRecord::EncodeHolds(write.Record->Holds);
  // A text of 70000 characters gives three parts, starting at 0, 32000 and 64000, the last one
  // 6000 long.
  for (size_t at = 0, index = 0; at < text.size(); at += CloudHoldTable::HoldsChunk, ++index) {
    entity.Properties.emplace(HoldsPropertyName(index), TableProperty::String(text.substr(at, CloudHoldTable::HoldsChunk)));
  }
  return {TableOperationType::Upsert, std::move(entity)};
}

}  // namespace

CloudHoldTable::CloudHoldTable(std::unique_ptr<QorAzure::AzureTableHandle> table) : table_(std::move(table)) {}

// Defined here because the header only forward-declares AzureTableHandle, and unique_ptr needs the
// complete type to delete it.
CloudHoldTable::~CloudHoldTable() = default;

size_t CloudHoldTable::MaxBatch() const { return QorAzureStorage::TableClient::MaxBatchOperations; }

std::vector<HoldRecord> CloudHoldTable::Load() {
  std::vector<HoldRecord> records;
  for (const TableEntity& row : table_->QueryEntitiesByProperty(Partition, -1)) records.push_back(DecodeRow(row));
  return records;
}

void CloudHoldTable::Write(const std::vector<HoldWrite>& writes) {
  // The service takes at most 4 MiB in one request: a batch of records with
  // many holds goes in several, each record whole in one of them.
  std::vector<TableOperation> operations;
  operations.reserve(writes.size());
  size_t bytes = 0;
  for (const HoldWrite& write : writes) {
    // Counts two hex digits for each byte of a hold; a removal counts as 1024 bytes.
    const size_t size = RequestBytesPerWrite + (write.Record ? write.Record->Holds.size() * sizeof(StoredHold) * 2 : 0);
    // The check for an empty batch lets a record above RequestBytes go alone instead of sending a
    // batch with nothing in it.
    if (!operations.empty() && bytes + size > RequestBytes) {
      WriteBatch(std::move(operations));
      operations.clear();
      bytes = 0;
    }
    operations.push_back(OperationOf(write));
    bytes += size;
  }
  if (!operations.empty()) WriteBatch(std::move(operations));
}

void CloudHoldTable::WriteBatch(std::vector<TableOperation> operations) {
  // Each further turn has at least one operation fewer, so the loop ends. A batch emptied this way
  // counts as written.
  while (!operations.empty()) {
    const auto result = table_->ExecuteBatch(operations);
    if (result.Succeeded) return;
    // Nothing of a refused batch was applied: a removal of a row that is
    // already gone leaves it, the rest goes again.
    if (result.FailedStatus == 404) {
      if (result.FailedOperation && *result.FailedOperation < operations.size() &&
          operations[*result.FailedOperation].Type == TableOperationType::Delete) {
        operations.erase(operations.begin() + static_cast<std::ptrdiff_t>(*result.FailedOperation));
        continue;
      }
      // The service did not say which: the removals of rows not there go.
      const size_t before = operations.size();
      operations.erase(std::remove_if(operations.begin(), operations.end(),
                                      [this](const TableOperation& operation) {
                                        // Costs a lookup for each removal, so it runs only when
                                        // the reported index is absent, out of range or not a
                                        // removal.
                                        return operation.Type == TableOperationType::Delete &&
                                               !table_->RetrieveEntity(Partition, operation.Entity.RowKey);
                                      }),
                       operations.end());
      // If nothing was dropped, the same batch would go again, possibly without end, so the 404 is
      // thrown instead.
      if (operations.size() < before) continue;
    }
    throw QorAzureStorage::StorageException(result.FailedStatus, result.ErrorCode, result.ErrorMessage);
  }
}

}  // namespace QorLockServer
