#include "server/datastores/DatastoreCorruptedException.h"

namespace QorCore {

DatastoreCorruptedException::DatastoreCorruptedException(const std::string& message, uint64_t datastoreId)
    : DatastoreException(QorDataStructs::QorDatastoreCorrupted, message, datastoreId, "") {}

std::unique_ptr<QorMisc::QorException> DatastoreCorruptedException::Clone() const {
  return std::make_unique<DatastoreCorruptedException>(*this);
}

}  // namespace QorCore
