#pragma once
// The cloud storage accounts of an installation, by account id, and the account
// of this server instance (its native account).
//
// Every operation returns a copy, so a result stays valid whatever reloads
// happen afterwards. Connection strings are secrets: never logged.
//
// Thread safety: every operation may be called from any thread.

#include "server/config/StorageAccount.h"
#include "server/foundation/errors/QorException.h"

#include <cstdint>

namespace QorCore {

class IStorageAccountProvider {
 public:
  virtual ~IStorageAccountProvider() = default;

  // The account chosen at construction; never changes afterwards.
  virtual QorMisc::StorageAccount GetNativeStorageAccount() const = 0;
  // The same as GetNativeStorageAccount.
  virtual QorMisc::StorageAccount GetDataStorageAccount() const = 0;
  // The account whose QorServiceId is the instance id's low 8 bits; throws
  // InvalidOperationException (7) when there is none.
  virtual QorMisc::StorageAccount GetNativeStorageAccountForInstance(uint32_t instanceId) const = 0;
  // Reloads the configuration once when the id is unknown; still unknown:
  // InvalidOperationException with code 60 (QorStorageAccountDoesNotExist).
  virtual QorMisc::StorageAccount GetStorageAccount(uint8_t accountId) = 0;
  // {255, 255, MiscAccount} as last read.
  virtual QorMisc::StorageAccount GetMiscStorageAccount() const = 0;
};

}  // namespace QorCore
