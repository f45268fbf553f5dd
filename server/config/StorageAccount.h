#pragma once
// One cloud storage account of the StorageAccounts list.
//
// The connection string is a secret: it is never written to a log.

#include <cstdint>
#include <string>
#include <vector>

namespace QorMisc {

struct StorageAccount {
  // The id by which services ask for the account.
  uint8_t Id = 0;
  // The server instance whose own (native) account this is; 255 means none.
  uint8_t QorServiceId = 255;
  std::string ConnectionString;

  bool operator==(const StorageAccount&) const = default;
};

using StorageAccountList = std::vector<StorageAccount>;

}  // namespace QorMisc
