/*
 * Turns exceptions into record codes and log entries for the inline reference-count service, and
 * holds the small steps its sources share. The zombie refusal throws, so a refused datastore takes
 * the same path as one whose change failed: a catch block asks for the code of the exception in
 * flight, and that code can then be given to the records still without one. Compaction-queue calls
 * and exceptions that escape a queued item have converters of their own. Nothing is kept between
 * calls; statistics go to the caller's service or, without one, to the process-wide instance.
 */
#include "server/refcount/RefCountInlineOperationGuard.h"

#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/CloudStorageExceoption.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/stats/IWriteSessionStatService.h"
#include "server/foundation/stats/StatService.h"
#include "server/refcount/RefCountInlineProcessingService.h"

#include <boost/uuid/uuid_io.hpp>

#include <string>

namespace QorCore {

using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

// Logs a failure that escaped a datastore item's own handling and returns the
// code its records get. The queue hands callbacks a std::exception only.
QorErrorCodes RefCountInlineUnexpectedFailure(const std::exception_ptr& error) {
  try {
    // Rethrowing is the only way to look inside an exception_ptr. It must not be null, and an
    // exception not derived from std::exception would pass through to the caller.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Fatal,
            "Got exception where it should not appear %s", e.what());
    return QorMisc::StdExceptionToErrorCode(e);
  }
}

QorMisc::IStatService* RefCountInlineStatistics(QorMisc::IStatService* stats) {
  if (stats != nullptr) return stats;
  return QorMisc::StatService::GetInstance();
}

void RefCountInlineCountIncrements(QorMisc::IStatService* serviceStats, const boost::uuids::uuid& sessionId,
                                   const RefCountInlineCounters& counters, bool withCollisions) {
  QorMisc::IStatService* stats = RefCountInlineStatistics(serviceStats);
  // Without any statistics service the counters are dropped and the change itself is unaffected.
  if (stats == nullptr) return;
  if (withCollisions) stats->AddHashCollisions(counters.HashCollisions);
  stats->AddReferencesAdded(counters.ReferencesAdded);
  stats->AddDeduplicatedBytes(counters.DeduplicatedBytes);
  if (QorMisc::IWriteSessionStatService* sessions = stats->GetWriteSessionStatService(); sessions != nullptr) {
    // The lambda holds its own copy of the counters, so it does not depend on this call's
    // arguments still existing when it runs.
    sessions->UpdateWriteSessionStatsContainer(
        sessionId, [counters, withCollisions](QorMisc::IWriteSessionStatService::WriteSessionStatsContainer& container) {
          if (withCollisions) container.Stats.HashCollisions += counters.HashCollisions;
          container.Stats.ReferencesAdded += counters.ReferencesAdded;
          container.Stats.DeduplicatedBytes += counters.DeduplicatedBytes;
        });
  }
}

// A zombie's counts are not to be trusted or changed: the zombie check throws
// the exception that the datastore work's handler turns into its outcome.
void RefCountInlineRefuseZombie(const QorDataStructs::DatastoreMetadata& metadata, uint64_t datastoreId) {
  if (!metadata.Header.IsZombie()) return;
  const auto zombieError = static_cast<QorErrorCodes>(static_cast<uint64_t>(metadata.Header.ZombieErrorCode));
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
          "Datastore %s is zombie because of error %d. Will skip ref count applying for it.", datastoreId, zombieError);
  // The stored zombie code goes to the log alone: whatever made the datastore a zombie, the
  // exception carries QorDatastoreZombie, which RefCountFailures counts as lasting.
  throw DatastoreException(QorDataStructs::QorDatastoreZombie, "", datastoreId, "");
}

// Calls a datastore-processed callback; its failure is logged and has no
// effect on the outcomes.
void RefCountInlineReportDatastore(const DatastoreProcessedCallback& callback, const QorDatastoreId& datastoreId,
                                   const std::vector<QorRecordId>& recordIds, const std::vector<QorErrorCodes>& errors,
                                   const std::vector<int32_t>& refs) {
  if (!callback) return;
  try {
    callback(datastoreId, recordIds, errors, refs);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Datastore processed callback failed for DS %s", datastoreId.ToUInt64());
  } catch (...) {
    // Takes exceptions that do not derive from std::exception, so that nothing the callback throws
    // reaches the caller's handling of the change.
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "Datastore processed callback failed for DS %s", datastoreId.ToUInt64());
  }
}

// The code of the exception in flight, logged as the failure of one
// datastore's change. Call only inside a catch block.
QorErrorCodes RefCountInlineDatastoreFailure(uint64_t datastoreId, const boost::uuids::uuid& sessionId) {
  const std::string session = boost::uuids::to_string(sessionId);
  try {
    // A bare throw raises the exception now being handled again, so the handlers below can tell
    // its type; with none in flight the program would terminate.
    throw;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to update ref count in datastore %s in scope of session %s", datastoreId, session);
    return QorMisc::ErrorCodeOf(e);
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "Failed to update ref count in datastore %s in scope of session %s", datastoreId, session);
    // There is no exception object to pass here, so the code has to come from the exception still
    // in flight.
    return QorMisc::CurrentErrorCode();
  }
}

// Logs the failure in flight of a compaction-queue operation over the listed
// datastores and returns its code. Call only inside a catch block.
QorErrorCodes RefCountInlineQueueFailure(const char* operation, const std::vector<uint64_t>& datastoreIds) {
  std::string listed;
  // Each id adds its own separator, the last one too: ids 3 and 7 are listed as "DS 3, DS 7, ".
  for (const uint64_t id : datastoreIds) listed += QorMisc::FormatString("DS %s, ", id);
  try {
    // Handlers are tried from the top, so the storage exception must stay first to get its fixed
    // code before a more general handler can match it.
    throw;
  } catch (const QorMisc::CloudStorageExceoption& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "%s failed with storage exception result %d.\n%s", operation, e.HttpStatusCode(), listed);
    // The HTTP status is kept in the log only; callers see one storage code for every status.
    return QorDataStructs::QorAzureStorageError;
  } catch (const QorMisc::QorException& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "%s failed with QOR exception\n%s", operation, listed);
    return e.GetErrorCode();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "%s failed with STD exception\n%s", operation, listed);
    return QorMisc::ErrorCodeOf(e);
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "%s failed with unknown exception\n%s", operation, listed);
    return QorMisc::CurrentErrorCode();
  }
}

void RefCountInlineAnswerUnanswered(std::vector<RefCountRecordContext>& records, QorDataStructs::QorErrorCodes code) {
  for (RefCountRecordContext& record : records) {
    // QorNoError means both "no answer yet" and "applied", so this suits only a failure that
    // covers every record not yet refused. With code 56, records holding 0, 4, 0 end as 56, 4, 56.
    if (record.Error == QorDataStructs::QorNoError) record.Error = code;
  }
}

bool RefCountInlineIsValidMode(int32_t mode) {
  // The mode comes as a plain integer, so values outside the enumeration, such as 0 or 4, can be
  // tested. A new mode is refused until it is listed here.
  return mode == RefCountInlineProcessingService::cmIncrementWithKeyCheck ||
         mode == RefCountInlineProcessingService::cmIncrement || mode == RefCountInlineProcessingService::cmDecrement;
}

}  // namespace QorCore
