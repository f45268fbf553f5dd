#pragma once
// Storage accounts from the configuration (key StorageAccounts): a table keyed
// by account id, where the first account listed with an id wins, and the
// native account picked once at construction (the first account in list order
// whose QorServiceId is this instance's id).
//
// Construction reloads the configuration provider and reads the accounts. No
// accounts at all: a warning, and the native account stays {0, 255, ""}.
// Accounts but none for this instance: InvalidOperationException (7), as the
// server cannot run without its account.
//
// Thread safety: one mutex guards the table and the miscellaneous account;
// GetStorageAccount holds it across its reload, so the lock order is this
// mutex, then the configuration provider's.

#include "server/config/IServiceConfigurationProvider.h"
#include "server/config/IStorageAccountProvider.h"

#include <mutex>
#include <vector>

namespace QorCore {

class StorageAccountProvider : public IStorageAccountProvider {
 public:
  // The configuration provider is not owned and must outlive this object.
  explicit StorageAccountProvider(QorMisc::IServiceConfigurationProvider& configurationProvider);
  StorageAccountProvider(const StorageAccountProvider&) = delete;
  StorageAccountProvider& operator=(const StorageAccountProvider&) = delete;

  QorMisc::StorageAccount GetNativeStorageAccount() const override;
  QorMisc::StorageAccount GetDataStorageAccount() const override;
  QorMisc::StorageAccount GetNativeStorageAccountForInstance(uint32_t instanceId) const override;
  QorMisc::StorageAccount GetStorageAccount(uint8_t accountId) override;
  QorMisc::StorageAccount GetMiscStorageAccount() const override;

 private:
  // Reloads the configuration and rebuilds the table and the miscellaneous
  // account; a failed reload leaves both as they were. Call with the mutex held.
  void ReloadAccounts();
  const QorMisc::StorageAccount* FindLocked(uint8_t accountId) const;

  QorMisc::IServiceConfigurationProvider& configurationProvider_;
  QorMisc::StorageAccount nativeAccount_;
  QorMisc::StorageAccount miscAccount_;
  // In configuration order, one account per id.
  std::vector<QorMisc::StorageAccount> accounts_;
  mutable std::mutex mutex_;
};

}  // namespace QorCore
