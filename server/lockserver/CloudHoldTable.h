#pragma once
// The lock server's holds in a cloud table (the instance table it registers
// in): partition "QorResourceLockHolds", one row per locked resource, the
// row key being the HoldRecord key; properties "LockType" (Int32) and the
// hex text of the holds in "Holds", continued in "Holds1", "Holds2" ... when
// it is longer than a string property takes.
//
// Write sends the writes in batch transactions, as many as the service's
// 4 MiB a request needs (at most RequestBytes of holds text each, every
// record whole in one): the service applies each all or none. A batch
// refused for a row to remove that is already gone is sent again without it;
// any other refusal, and transport failures, throw.
//
// Ownership: the table handle is the store's. Thread safety: as IHoldStore.

#include "server/lockserver/IHoldStore.h"

#include <memory>

namespace QorAzure {
class AzureTableHandle;
}  // namespace QorAzure

namespace QorAzureStorage {
struct TableOperation;
}  // namespace QorAzureStorage

namespace QorLockServer {

class CloudHoldTable : public IHoldStore {
 public:
  static constexpr const char* Partition = "QorResourceLockHolds";
  // Characters per "Holds" property, below the service's 32 K.
  static constexpr size_t HoldsChunk = 32000;
  // Holds text per batch request, and what a write is counted for besides,
  // well below the service's 4 MiB a request.
  static constexpr size_t RequestBytes = 3 * 1024 * 1024;
  static constexpr size_t RequestBytesPerWrite = 1024;

  explicit CloudHoldTable(std::unique_ptr<QorAzure::AzureTableHandle> table);
  ~CloudHoldTable() override;

  std::vector<HoldRecord> Load() override;
  void Write(const std::vector<HoldWrite>& writes) override;
  size_t MaxBatch() const override;

 private:
  // One batch transaction, sent again without removals of rows already gone.
  void WriteBatch(std::vector<QorAzureStorage::TableOperation> operations);

  std::unique_ptr<QorAzure::AzureTableHandle> table_;
};

}  // namespace QorLockServer
