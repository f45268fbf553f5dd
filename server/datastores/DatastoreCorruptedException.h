#pragma once
// A datastore whose stored data or metadata failed validation: always code 57
// (QorDatastoreCorrupted) with an empty extra text, so the first line of
// what() is "<message> DS ID <id> Code ".

#include "server/datastores/DatastoreException.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorCore {

class DatastoreCorruptedException : public DatastoreException {
 public:
  DatastoreCorruptedException(const std::string& message, uint64_t datastoreId);
};

}  // namespace QorCore
