#pragma once
// What the sources of RefCountInlineProcessingService share (one class, its
// operation families in separate source files: construction and Stop,
// requests, the work on one datastore, zombies and compaction): the lock
// requesters, the turning of failures into codes and log records, the zombie
// refusal, the increment statistics and the call of a datastore-processed
// callback. Internal to the service.
//
// Thread safety: stateless; any thread.

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/workitems/ChangeRefCountInDatastore.h"
#include "server/workitems/DatastoreProcessedCallback.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <exception>
#include <vector>

namespace QorMisc {
class IStatService;
}  // namespace QorMisc

namespace QorCore {

// Requester values of the datastore write lock: reference-count changes, and
// the zombie and corrupted-record markings.
inline constexpr uint32_t kRefCountChangeRequester = 1;
inline constexpr uint32_t kRefCountMarkingRequester = 2;

// Counters of one datastore's change, summed before one call per counter.
struct RefCountInlineCounters {
  uint64_t HashCollisions = 0;
  uint64_t ReferencesAdded = 0;
  uint64_t DeduplicatedBytes = 0;
};

// Logs a failure that escaped a datastore item's own handling and returns the
// code its records get. The queue hands callbacks a std::exception only.
QorDataStructs::QorErrorCodes RefCountInlineUnexpectedFailure(const std::exception_ptr& error);

// The service-wide statistics: `stats`, or the process-wide ones when null.
QorMisc::IStatService* RefCountInlineStatistics(QorMisc::IStatService* stats);

// Adds one datastore's increment counters to the service-wide and the
// session's statistics; hash collisions only when `withCollisions`.
void RefCountInlineCountIncrements(QorMisc::IStatService* serviceStats, const boost::uuids::uuid& sessionId,
                                   const RefCountInlineCounters& counters, bool withCollisions);

// A zombie's counts are not to be trusted or changed: the zombie check throws
// the exception that the datastore work's handler turns into its outcome.
void RefCountInlineRefuseZombie(const QorDataStructs::DatastoreMetadata& metadata, uint64_t datastoreId);

// Calls a datastore-processed callback; its failure is logged and has no
// effect on the outcomes.
void RefCountInlineReportDatastore(const DatastoreProcessedCallback& callback,
                                   const QorDataStructs::QorDatastoreId& datastoreId,
                                   const std::vector<QorDataStructs::QorRecordId>& recordIds,
                                   const std::vector<QorDataStructs::QorErrorCodes>& errors,
                                   const std::vector<int32_t>& refs);

// The code of the exception in flight, logged as the failure of one
// datastore's change. Call only inside a catch block.
QorDataStructs::QorErrorCodes RefCountInlineDatastoreFailure(uint64_t datastoreId,
                                                             const boost::uuids::uuid& sessionId);

// Logs the failure in flight of a compaction-queue operation over the listed
// datastores and returns its code. Call only inside a catch block.
QorDataStructs::QorErrorCodes RefCountInlineQueueFailure(const char* operation,
                                                         const std::vector<uint64_t>& datastoreIds);

// Gives `code` to every record that has none yet: a record answers the first
// failure it meets.
void RefCountInlineAnswerUnanswered(std::vector<RefCountRecordContext>& records, QorDataStructs::QorErrorCodes code);

// Whether `mode` is one of RefCountInlineProcessingService's change modes.
bool RefCountInlineIsValidMode(int32_t mode);

}  // namespace QorCore
