#pragma once
// The snapshot check's report of missing objects: code 42
// (QorFileSystemSnapshotInvalid), one line "FS object <name> of type <type>
// does not exist" per missing object.

#include "server/foundation/errors/QorException.h"

#include <string>

namespace QorMisc {

class IntegrityCheckException : public QorException {
 public:
  explicit IntegrityCheckException(const std::string& report);
};

}  // namespace QorMisc
