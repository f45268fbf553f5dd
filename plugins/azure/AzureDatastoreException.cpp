#include "plugins/azure/AzureDatastoreException.h"

namespace QorAzure {

AzureDatastoreException::AzureDatastoreException(const std::string& message,
                                                 const QorAzureStorage::StorageException& storageError,
                                                 uint64_t datastoreId, const std::string& actionText)
    : QorCore::DatastoreException(QorDataStructs::QorAzureStorageError, message, datastoreId, actionText),
      storageError_(storageError) {}

}  // namespace QorAzure
