#pragma once
// The failure of an operation on one datastore. Its text names the datastore:
// the first line of what() is "<message> DS ID <id in decimal> Code <extra>",
// where the extra text says which operation or storage call failed (for
// example "Commit"). Codes in use: 54 QorDatastoreCommitted, 55
// QorDatastoreExists, 56 QorDatastoreDoesNotExist, 57 QorDatastoreCorrupted,
// 59 QorDatastoreZombie; callers tell them apart with GetErrorCode.

#include "server/foundation/errors/QorException.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorCore {

class DatastoreException : public QorMisc::QorException {
 public:
  DatastoreException(uint64_t code, const std::string& message, uint64_t datastoreId, const std::string& extraText);

  const std::string& GetExtraText() const { return extraText_; }

 private:
  std::string extraText_;
};

}  // namespace QorCore
