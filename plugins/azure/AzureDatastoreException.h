#pragma once
// A cloud storage failure of a datastore call that was neither transient nor
// a missing blob: always code 58 (QorAzureStorageError), with a copy of the
// storage client's exception (HTTP status, error code, message line,
// transport failure). Copying it as a plain DatastoreException keeps code,
// text and action text and drops the storage copy; that is its clone
// wherever failures are copied across threads. Immutable.

#include "plugins/azure/storage/StorageException.h"
#include "server/datastores/DatastoreException.h"

#include <string>

namespace QorAzure {

class AzureDatastoreException : public QorCore::DatastoreException {
 public:
  AzureDatastoreException(const std::string& message, const QorAzureStorage::StorageException& storageError,
                          uint64_t datastoreId, const std::string& actionText);

  const QorAzureStorage::StorageException& StorageError() const { return storageError_; }

 private:
  QorAzureStorage::StorageException storageError_;
};

}  // namespace QorAzure
