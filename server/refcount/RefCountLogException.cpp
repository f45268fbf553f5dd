/*
 * Raises the errors for unusable ref-count logs, both helpers under the same corruption code. One
 * reports damage its caller found, the other checks entries itself.
 */
#include "server/refcount/RefCountLogException.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorErrorCodes.h"

namespace QorCore {

RefCountLogException::RefCountLogException(uint64_t code, const std::string& message)
    : QorMisc::QorException(code, message) {}

void RefCountLogException::ThrowCorrupted(const char* format, const std::string& subject) {
  throw RefCountLogException(QorDataStructs::QorRefCountLogFileCorrupted, QorMisc::FormatString(format, subject));
}

// Stops at the first entry whose record id yields another datastore, and names that record in the
// message. An empty list passes.
void RefCountLogException::RequireEntriesOf(const std::vector<RefCountLogEntry>& entries, uint64_t datastoreId,
                                            const std::string& subject) {
  for (const RefCountLogEntry& entry : entries) {
    if (entry.RecordId.GetDatastoreId().ToUInt64() != datastoreId) {
      // Copied out of the packed entry before the formatter binds to it.
      const uint64_t recordId = entry.RecordId.Record;
      throw RefCountLogException(QorDataStructs::QorRefCountLogFileCorrupted,
                                 QorMisc::FormatString("Record %s of another datastore in file %s", recordId, subject));
    }
  }
}

}  // namespace QorCore
