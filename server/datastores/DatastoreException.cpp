/*
 * Formats message, datastore id and extra text into the base exception's text, keeping the extra
 * text separately so nobody must parse it.
 */
#include "server/datastores/DatastoreException.h"

#include "server/foundation/errors/FormatString.h"

namespace QorCore {

DatastoreException::DatastoreException(uint64_t code, const std::string& message, uint64_t datastoreId,
                                       const std::string& extraText)
    : QorMisc::QorException(code, QorMisc::FormatString("%s DS ID %s Code %s", message, datastoreId, extraText)),
      extraText_(extraText) {}

}  // namespace QorCore
