#pragma once
// What the ref-count log service runs around the count writes of one
// datastore's log entries, so that their apply is one durable step (and, the
// same way, a recorded inline change: the release of a deleted deduped
// file's references). All run on the thread that applies, while it holds
// the datastore's write lock:
//   BeforeCountsWritten: with the counts about to be written, as (record
//     index, new reference count); it may throw, and then nothing is written
//     and the datastore's entries fail with the exception's code;
//   AfterCountsWritten: once they are written; it may throw, and then
//     BeforeCountsPutBack runs, the old counts are put back and synced,
//     CountsNotWritten runs, and the datastore's entries fail with its code;
//   BeforeCountsPutBack: once AfterCountsWritten (or the sync of a recorded
//     inline change) threw,
//     before the old counts go back: it makes what was recorded fit any mix
//     of old and new counts (as a crash during the put-back may leave). When
//     it throws, the written counts stand (the metadata cache gets them) and
//     the datastore becomes a zombie;
//   CountsNotWritten: once BeforeCountsWritten was called, when the change
//     failed without a crash (that step included) and the datastore holds
//     its old counts again (nothing was written, or what was written has
//     been put back and synced): what BeforeCountsWritten recorded was never
//     written, and must not be written later over the changes others make
//     once the lock is gone. When it throws, a recorded inline change makes
//     the datastore a zombie, and so does a log apply whose counts were
//     written and put back; one that wrote nothing only logs it (the log
//     service removes its record at a later pass). A zombie is also what
//     becomes of a datastore whose written counts could not be put back.
// Any may be empty.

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
  std::function<void(const QorDataStructs::QorDatastoreId& datastoreId)> BeforeCountsPutBack;
  std::function<void(const QorDataStructs::QorDatastoreId& datastoreId)> CountsNotWritten;
};

}  // namespace QorCore
