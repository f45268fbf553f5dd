#pragma once
// What the ref-count log service runs around the count writes of one
// datastore's log entries, so that their apply is one durable step (and, the
// same way, a recorded inline change: the release of a deleted deduped
// file's references). Both run on the thread that applies, while it holds
// the datastore's write lock:
//   BeforeCountsWritten: with the counts about to be written, as (record
//     index, new reference count); it may throw, and then nothing is written
//     and the datastore's entries fail with the exception's code;
//   AfterCountsWritten: once they are written; it may throw, and then the
//     datastore's entries fail with its code.
// Either may be empty.

#include "qor/QorDatastoreId.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace QorCore {

struct RefCountLogApplySteps {
  std::function<void(const QorDataStructs::QorDatastoreId& datastoreId,
                     const std::vector<std::pair<uint16_t, int32_t>>& counts)>
      BeforeCountsWritten;
  std::function<void(const QorDataStructs::QorDatastoreId& datastoreId)> AfterCountsWritten;
};

}  // namespace QorCore
