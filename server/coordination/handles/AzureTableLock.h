#pragma once
// The cluster-wide lock on one cloud table, named by the table: every
// instance that changes the table's shared rows (the compaction queue) takes
// it exclusively through the lock client, which waits until it is granted.
// Locked for a scope through std::unique_lock; the destructor never unlocks.
// unlock logs "UnlockAzureTable failed" and drops the error, so a failed
// release never replaces the outcome of the work done under the lock.
//
// Thread safety: a handle belongs to the thread that locks and unlocks it.

#include "server/coordination/handles/ResourceLockBase.h"

#include <cstdint>
#include <string>

namespace QorCore::QorResourceLock {

class AzureTableLock : public ResourceLockBase {
 public:
  // The requester kind the lock service records for cloud-table holders.
  static constexpr uint32_t TableClientKind = 13;

  AzureTableLock(IQorResourceLockServiceClient& client, std::u16string tableName)
      : ResourceLockBase(client), _tableName(std::move(tableName)) {}

  void lock() override;
  void unlock() override;

 private:
  std::u16string _tableName;
  uint32_t _clientKind = TableClientKind;
};

}  // namespace QorCore::QorResourceLock
