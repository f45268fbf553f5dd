#pragma once
// A ref-count log file that cannot be used: damaged (code 77,
// QorRefCountLogFileCorrupted, from the codecs), or a log file that could not
// be opened or created (11 or 10, from the ref-count log service).

#include "server/foundation/errors/QorException.h"
#include "server/workitems/RefCountLogEntry.h"

#include <memory>
#include <string>
#include <vector>

namespace QorCore {

class RefCountLogException : public QorMisc::QorException {
 public:
  RefCountLogException(uint64_t code, const std::string& message);
  RefCountLogException(const RefCountLogException&) = default;
  ~RefCountLogException() override = default;

  // Throws code 77 with `format` filled with `subject` (a datastore id or a
  // path, as the message names the file).
  [[noreturn]] static void ThrowCorrupted(const char* format, const std::string& subject);

  // Throws code 77 unless every entry's record lies in the datastore
  // `datastoreId`: an entry of another datastore would be applied to the
  // wrong records.
  static void RequireEntriesOf(const std::vector<RefCountLogEntry>& entries, uint64_t datastoreId,
                               const std::string& subject);
};

}  // namespace QorCore
