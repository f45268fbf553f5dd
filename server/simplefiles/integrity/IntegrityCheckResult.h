#pragma once
// What the datastore check found wrong with one datastore. Bit values: the
// storage API reports the OR of every datastore's result. A datastore that
// opens and validates has none.

#include <cstdint>

namespace QorCore {

enum class IntegrityCheckResult : int32_t {
  // It cannot be opened, and the (configured) registry lists it.
  DatastoreMissing = 1,
  // Validation found corrupted records (DatastoreCorruptedException).
  DatastoreCorrupted = 2,
  // Validation failed for another reason.
  ValidationFailed = 4,
};

}  // namespace QorCore
