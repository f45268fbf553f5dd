/*
 * Fixes the code and the empty extra text, leaving callers only message and id.
 */
#include "server/datastores/DatastoreCorruptedException.h"

namespace QorCore {

DatastoreCorruptedException::DatastoreCorruptedException(const std::string& message, uint64_t datastoreId)
    : DatastoreException(QorDataStructs::QorDatastoreCorrupted, message, datastoreId, "") {}

}  // namespace QorCore
