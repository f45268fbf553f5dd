/*
 * Keeps a table of storage accounts read through the configuration provider and answers lookups by
 * account id or by server instance. ReloadAccounts fills the table, first from the constructor and
 * later only when GetStorageAccount misses an id. The native account is copied out once during
 * construction, so later reloads change the table and the miscellaneous account but not that copy.
 */
#include "server/config/StorageAccountProvider.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>

namespace QorCore {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

[[noreturn]] void ThrowNoNativeAccount(uint8_t instanceId) {
  throw QorMisc::InvalidOperationException(
      QorMisc::FormatString("Failed to find native storage account for QOR instance %d", static_cast<int>(instanceId)));
}

}  // namespace

StorageAccountProvider::StorageAccountProvider(QorMisc::IServiceConfigurationProvider& configurationProvider)
    : configurationProvider_(configurationProvider) {
  // No other thread can hold the mutex yet; it is taken because ReloadAccounts requires it.
  std::lock_guard lock(mutex_);
  ReloadAccounts();
  if (accounts_.empty()) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "No storage accounts found");
    return;
  }
  const uint8_t instanceId = configurationProvider_.GetInstanceId();
  // Searches the table after repeated ids were dropped. If id 1 is listed for instance 0 and again
  // for instance 3, only the first entry is kept, and instance 3 finds no account through the
  // second.
  const auto native = std::find_if(accounts_.begin(), accounts_.end(),
                                   [instanceId](const auto& account) { return account.QorServiceId == instanceId; });
  if (native == accounts_.end()) ThrowNoNativeAccount(instanceId);
  nativeAccount_ = *native;
  // The connection string is a secret: the log shows "?" in its place.
  QOR_LOG(LogService::Unspecified, LogSeverity::Info,
          "QOR instance %d will use storage account id %d connection string %s", static_cast<int>(instanceId),
          static_cast<int>(nativeAccount_.Id), "?");
}

QorMisc::StorageAccount StorageAccountProvider::GetNativeStorageAccount() const {
  std::lock_guard lock(mutex_);
  return nativeAccount_;
}

QorMisc::StorageAccount StorageAccountProvider::GetDataStorageAccount() const { return GetNativeStorageAccount(); }

QorMisc::StorageAccount StorageAccountProvider::GetNativeStorageAccountForInstance(uint32_t instanceId) const {
  // Only the low 8 bits count, so 257 looks up instance 1. The search uses the table as it stands
  // and, unlike GetStorageAccount, does not reload on a miss.
  const auto serviceId = static_cast<uint8_t>(instanceId);
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(accounts_.begin(), accounts_.end(),
                                  [serviceId](const auto& account) { return account.QorServiceId == serviceId; });
  if (found == accounts_.end()) ThrowNoNativeAccount(serviceId);
  return *found;
}

QorMisc::StorageAccount StorageAccountProvider::GetStorageAccount(uint8_t accountId) {
  std::lock_guard lock(mutex_);
  if (const auto* account = FindLocked(accountId); account != nullptr) return *account;
  // A miss triggers one reload, so an account added to the configuration is found without a
  // restart. An id already in the table is answered without reloading, so its changed connection
  // string shows only after some other id has missed. An exception from the reload passes to the
  // caller.
  ReloadAccounts();
  if (const auto* account = FindLocked(accountId); account != nullptr) return *account;
  throw QorMisc::InvalidOperationException(
      QorMisc::FormatString("Failed to find storage account w/ id %d", static_cast<int>(accountId)),
      QorDataStructs::QorStorageAccountDoesNotExist);
}

QorMisc::StorageAccount StorageAccountProvider::GetMiscStorageAccount() const {
  std::lock_guard lock(mutex_);
  return miscAccount_;
}

void StorageAccountProvider::ReloadAccounts() {
  configurationProvider_.Reload();
  const QorMisc::StorageAccountList configured = configurationProvider_.GetConfiguration()->GetStorageAccounts();
  QorMisc::StorageAccount misc = configurationProvider_.GetMiscStorageAccount();
  std::vector<QorMisc::StorageAccount> accounts;
  for (const auto& account : configured) {
    // The first account with an id wins: ids 1, 2, 1 leave the first two entries. As the id is 8
    // bits wide, the table holds at most 256 accounts and this linear scan stays short.
    const bool known = std::any_of(accounts.begin(), accounts.end(),
                                   [&account](const auto& kept) { return kept.Id == account.Id; });
    if (!known) accounts.push_back(account);
  }
  // Replacing the vector invalidates pointers from an earlier FindLocked, so GetStorageAccount has
  // to search again after a reload.
  accounts_ = std::move(accounts);
  miscAccount_ = std::move(misc);
}

// The pointer leads into the table: call with the mutex held, and copy the account before
// releasing it.
const QorMisc::StorageAccount* StorageAccountProvider::FindLocked(uint8_t accountId) const {
  const auto found = std::find_if(accounts_.begin(), accounts_.end(),
                                  [accountId](const auto& account) { return account.Id == accountId; });
  return found == accounts_.end() ? nullptr : &*found;
}

}  // namespace QorCore
