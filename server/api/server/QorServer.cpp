// The storage API operations of the server object.

#include "server/api/server/QorServer.h"

#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "platform/crash/CrashPoints.h"
#include "server/api/server/MaskedConfigurationText.h"
#include "server/api/workflow/IWorkflowExecutionServiceInternal.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/events/IEventService.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/api/server/GatherRecordsData.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/stats/OperationTimer.h"
#include "server/simplefiles/integrity/IntegrityCheckProgress.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace QorServer {

namespace {

using QorDataStructs::QorErrorCodes;
using QorLogger::LogService;
using QorLogger::LogSeverity;

// Sentinel for operations without a crash point: SrvForward compares against it and skips the
// macro. The operations that have one pass 46 to 55.
constexpr uint32_t kSrvNoCrashPoint = 0;
// Sentinel for untimed operations. It is negative so that it cannot meet an id of the enum below,
// and SrvForward tests for it before the cast to uint32_t, which would turn -1 into 4294967295.
constexpr int32_t kSrvNoStatistic = -1;

// The statistic ids and crash points of the timed operations.
enum SrvStatistic : int32_t {
  // The values go to OperationTimer as they are, so changing one books that operation's timings
  // under another id. ReadKeys, MatchKeys and ReadMetadata have a statistic but no crash point;
  // the other ten have both.
  kSrvStatWriteRawRecords = 27,
  kSrvStatWriteUglyRawRecords = 28,
  kSrvStatReadRawRecords = 29,
  kSrvStatReadUglyRawRecords = 30,
  kSrvStatDeleteRecords = 31,
  kSrvStatMatchKeysIncrementRefs = 32,
  kSrvStatMatchKeysNoDedupe = 33,
  kSrvStatIncrementRefs = 34,
  kSrvStatFlush = 35,
  kSrvStatValidateRecords = 36,
  kSrvStatReadKeys = 37,
  kSrvStatMatchKeys = 38,
  kSrvStatReadMetadata = 39,
};

// Logs a failure that escaped `operation`. Call inside the catch block that
// classified it.
void SrvLogEscaped(const char* operation, const QorMisc::Failure& failure) {
  // Without a logger, or with Error switched off, nothing is written and the failure shows only in
  // the code the operation returns.
  auto* logger = QorLogger::LogWriter::GetInstance();
  if (logger == nullptr || !logger->IsEnabled(LogSeverity::Error)) return;
  // Built from `operation` because this helper serves many operations; its own function name would
  // not tell which of them failed.
  const std::string function = std::string("QorServer::QorServer::") + operation;
  // The pointer is null when the failure could not be tied to an exception object, so it may be
  // dereferenced only inside this branch.
  if (failure.Exception != nullptr) {
    logger->WriteException(LogService::QorLocalService, function, LogSeverity::Error, "", *failure.Exception);
  } else {
    logger->Write(LogService::QorLocalService, function, LogSeverity::Error, "Caught unidentified exception.");
  }
}

// The frame of a forwarding operation: crash point, operation timer (which
// reports also when the call throws), a fresh error slot, the call, and the
// slot as the result. The server object is called across library
// boundaries, so whatever escapes the call becomes the result too.
template <typename Call>
uint64_t SrvForward(const char* operation, uint32_t crashPoint, int32_t statistic, Call&& call) {
  // Stands before the timer and outside the try block, so the crash point is neither timed nor
  // covered by the catch below.
  if (crashPoint != kSrvNoCrashPoint) QOR_CRASH_POINT(crashPoint);
  // Optional, so that an untimed operation constructs no timer at all. Declared at function scope:
  // a timer that was started ends when SrvForward returns, and its time includes classifying and
  // logging a failure.
  std::optional<QorMisc::OperationTimer> timer;
  if (statistic != kSrvNoStatistic) timer.emplace(static_cast<uint32_t>(statistic));
  // Starts as success: a call that returns without touching the slot counts as having succeeded.
  QorErrorCodes error = QorDataStructs::QorNoError;
  try {
    // The call runs to its end before SrvForward returns, which is why the operations below can
    // capture their parameters by reference. It may report a failure in either of two ways: by
    // writing a code through the pointer, which is returned without a log line from here, or by
    // throwing.
    call(&error);
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    // The code of the exception replaces whatever the call had already stored in the slot.
    error = failure.Code;
    SrvLogEscaped(operation, failure);
  }
  // The enum value widens to the uint64_t that the storage API returns.
  return error;
}

// Runs `body` for an operation the server answers itself; nothing escapes.
template <typename Body>
uint64_t SrvAnswer(const char* operation, Body&& body) {
  try {
    // There is no error slot here: the value the body returns is the result, so a body has to
    // return QorNoError itself when it succeeds. There is no crash point or timer either.
    return body();
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    SrvLogEscaped(operation, failure);
    return failure.Code;
  }
}

// Outputs of a write that failed before the write path ran: one empty id and
// the code per record.
void SrvFailWrite(std::vector<QorDataStructs::QorRecordId>& recordIds, std::vector<QorErrorCodes>& errors,
                  uint64_t count, QorErrorCodes code) {
  // Assigning replaces old contents, so both vectors end up with exactly `count` entries that line
  // up with the records. With count 3 and code 8 the caller gets three empty ids and three times
  // 8, even if the vectors came in holding results of an earlier batch.
  recordIds.assign(static_cast<size_t>(count), QorDataStructs::gEmptyRecordId);
  errors.assign(static_cast<size_t>(count), code);
}

// The common body of WriteRawRecords and WriteUglyRawRecords. It first brings the data into record
// order with GatherRecordsData and then hands it to the workflow. `Metadata` is deduced from the
// caller's pointer and selects both the GatherRecordsData instantiation and the workflow's
// WriteRawRecords. Note that `metadata` comes before `layout` here, while GatherRecordsData takes
// them the other way round.
template <typename Metadata>
uint64_t SrvWrite(QorCore::IWorkflowExecutionServiceInternal& workflow, const char* operation, uint32_t crashPoint,
                  int32_t statistic, const QorRemoteCommon::WriteSession& session, const uint8_t* data,
                  const Metadata* metadata, const QorDataStructs::RecordDataDescriptor* layout,
                  std::vector<QorDataStructs::QorRecordId>& recordIds, uint64_t count, uint32_t dataSize,
                  uint8_t dedupe, std::vector<QorErrorCodes>& errors, uint32_t recordSize) {
  // The whole sequence runs inside the frame, so the time spent gathering counts towards the
  // operation's statistic.
  return SrvForward(operation, crashPoint, statistic, [&](QorErrorCodes* error) {
    // Declared outside the inner try block because it must outlive it: for a gathered batch this
    // object owns the memory that WriteRawRecords reads below.
    QorMisc::OwnedOrBorrowedBytes gathered;
    try {
      // For example, two records of 4 bytes that share one block arrive with dataSize 4 and
      // descriptors with source offsets 0 and 0 and target offsets 0 and 4. The sizes add up to 8,
      // not 4, so an 8-byte buffer is made and the block is copied into it twice. With dataSize 8
      // the caller's buffer would go through as it is.
      gathered = ::QorServer::GatherRecordsData(data, layout, metadata, count, dataSize);
    } catch (...) {
      *error = QorMisc::CurrentErrorCode();
      // A refused batch needs its own catch because the caller expects a result per record, which
      // the frame's catch does not provide. If filling the vectors throws in turn, for lack of
      // memory for instance, that exception leaves the lambda and SrvForward makes it the result.
      SrvFailWrite(recordIds, errors, count, *error);
      return;
    }
    // Neither `layout` nor `dataSize` goes on: the data now lies in record order, and the check
    // against the declared size has been made. Skipping the gathering step would therefore also
    // skip that check.
    workflow.WriteRawRecords(session, gathered.Data(), metadata, recordIds, count, dedupe, error, errors, recordSize);
  });
}

// The entry of a directory named by a string. The entry holds at most
// NameCapacity - 1 bytes of name: a longer one is refused (8), since cut it
// would name another directory, perhaps an existing one to delete.
QorDataStructs::DedupedFileSystemEntry SrvDirectoryEntry(const char* name) {
  // Thrown while the arguments of the workflow call are being built, so the workflow is not called
  // and SrvForward turns the exception into the result.
  if (name == nullptr) throw QorMisc::ArgumentException("name");
  // strlen needs a terminated name, and the null test above has to come before it.
  const size_t length = std::strlen(name);
  // Equality is refused too, since one byte is needed for the terminator: with a capacity of 16, a
  // name of 15 bytes passes and one of 16 does not.
  if (length >= QorDataStructs::DedupedFileSystemEntry::NameCapacity) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString(
            "Invalid deduped file name: %llu bytes, at most %llu fit a directory entry",
            static_cast<unsigned long long>(length),
            static_cast<unsigned long long>(QorDataStructs::DedupedFileSystemEntry::NameCapacity - 1)),
        QorDataStructs::QorInvalidParameter);
  }
  // Directory gets the pointer without a length, so the length has to be checked before this call.
  return QorDataStructs::DedupedFileSystemEntry::Directory(name);
}

// Cuts from above before narrowing: 5 stays 5, and 5000000000 becomes 2147483647. A plain cast
// would keep just the low 32 bits and turn 4294967297 into 1.
int32_t SrvClampToInt32(uint64_t value) {
  return static_cast<int32_t>(std::min<uint64_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Uses no service and calls nothing that could fail, so it does without the SrvAnswer frame.
uint64_t QorServer::GetServiceVersion(QorDataStructs::ServiceVersion& version) {
  version.Version = QorDataStructs::ServiceVersion::Current;
  return QorDataStructs::QorNoError;
}

// Takes the version from the same constant as GetServiceVersion, so the two answers agree.
uint64_t QorServer::GetServiceInfo(QorDataStructs::ServiceInfo& info) {
  info.Version.Version = QorDataStructs::ServiceVersion::Current;
  info.Info = QorDataStructs::ServiceInfo::CurrentInfo;
  return QorDataStructs::QorNoError;
}

// Differs from WriteRawRecords in the metadata type, the crash point and the statistic; gathering,
// refusal and forwarding are shared through SrvWrite.
uint64_t QorServer::WriteUglyRawRecords(const WriteSession& session, const uint8_t* data,
                                        const UglyRecordMetadata* metadata, const RecordDataLayout* layout,
                                        std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize,
                                        uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) {
  return SrvWrite(*services_->WorkflowExecutionService, "WriteUglyRawRecords", 47, kSrvStatWriteUglyRawRecords,
                  session, data, metadata, layout, recordIds, count, dataSize, dedupe, errors, recordSize);
}

// The return value is the code of the batch, while `recordIds` and `errors` carry the outcome per
// record. When the data is refused before the write, each entry of `errors` equals the return
// value and each id is the empty one.
uint64_t QorServer::WriteRawRecords(const WriteSession& session, const uint8_t* data, const RecordMetadata* metadata,
                                    const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count,
                                    uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) {
  return SrvWrite(*services_->WorkflowExecutionService, "WriteRawRecords", 46, kSrvStatWriteRawRecords, session, data,
                  metadata, layout, recordIds, count, dataSize, dedupe, errors, recordSize);
}

// Calls the same workflow method name as ReadRawRecords; the element type of `metadata` picks the
// overload.
uint64_t QorServer::ReadUglyRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                       std::vector<UglyRecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                                       uint32_t recordSize, ErrorVector& errors) {
  return SrvForward("ReadUglyRawRecords", 49, kSrvStatReadUglyRawRecords, [&](QorErrorCodes* error) {
    // The order changes on the way: `dataBytes` stands before `count` in this operation but after
    // `recordSize` in the workflow call. These are integers that convert into each other, so a
    // mix-up may well compile.
    services_->WorkflowExecutionService->ReadRawRecords(session, recordIds, data, metadata, count, recordSize,
                                                        dataBytes, error, errors);
  });
}

// The counterpart of ReadUglyRawRecords for RecordMetadata, with the same reordering of
// `dataBytes`.
uint64_t QorServer::ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                   std::vector<RecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                                   uint32_t recordSize, ErrorVector& errors) {
  return SrvForward("ReadRawRecords", 48, kSrvStatReadRawRecords, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->ReadRawRecords(session, recordIds, data, metadata, count, recordSize,
                                                        dataBytes, error, errors);
  });
}

// Mapped to DecrementRefs and not to a removal call: in the workflow's terms, deleting a record
// means giving up a reference to it.
uint64_t QorServer::DeleteRecords(const RecordId* recordIds, uint64_t count, const WriteSession& session,
                                  ErrorVector& errors) {
  return SrvForward("DeleteRecords", 50, kSrvStatDeleteRecords, [&](QorErrorCodes* error) {
    // The error slot goes before `session` here, whereas the match and increment calls below take
    // it after. The order is particular to each workflow method and has to be looked up, not
    // copied from a neighbour.
    services_->WorkflowExecutionService->DecrementRefs(recordIds, count, error, session, errors);
  });
}

// Timed, but without a crash point, like ReadMetadata and MatchKeys.
uint64_t QorServer::ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count,
                             const WriteSession& session, ErrorVector& errors) {
  return SrvForward("ReadKeys", kSrvNoCrashPoint, kSrvStatReadKeys, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->ReadKeys(recordIds, keys, count, error, session, errors);
  });
}

// Fills RecordRawMetadata entries, a type of its own next to the RecordMetadata and
// UglyRecordMetadata that the two read operations return.
uint64_t QorServer::ReadMetadata(const RecordId* recordIds, std::vector<RecordRawMetadata>& metadata, uint64_t count,
                                 const WriteSession& session, ErrorVector& errors) {
  return SrvForward("ReadMetadata", kSrvNoCrashPoint, kSrvStatReadMetadata, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->ReadMetadata(recordIds, metadata, count, error, session, errors);
  });
}

// The lookup alone. A caller that also wants references taken uses MatchKeysIncrementRefs, which
// goes to a different workflow method and has a crash point.
uint64_t QorServer::MatchKeys(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                              const WriteSession& session, ErrorVector& errors) {
  return SrvForward("MatchKeys", kSrvNoCrashPoint, kSrvStatMatchKeys, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->MatchKeys(keys, recordIds, count, session, error, errors);
  });
}

// Kept as one workflow call: matching first and incrementing in a second call would leave a gap in
// which another thread could delete the record that was found.
uint64_t QorServer::MatchKeysIncrementRefs(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                           const WriteSession& session, ErrorVector& errors) {
  return SrvForward("MatchKeysIncrementRefs", 51, kSrvStatMatchKeysIncrementRefs, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->MatchKeysIncRefs(keys, recordIds, count, session, error, errors);
  });
}

// `writeValue` comes last in the workflow call as well, behind both error outputs, while
// `recordSize` stays next to `count`.
uint64_t QorServer::MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                      uint32_t recordSize, const WriteSession& session, ErrorVector& errors,
                                      uint32_t writeValue) {
  return SrvForward("MatchKeysNoDedupe", 52, kSrvStatMatchKeysNoDedupe, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->MatchKeysNoDedupe(keys, recordIds, count, recordSize, session, error, errors,
                                                           writeValue);
  });
}

// `recordIds` and `keys` are parallel arrays described by the single `count`, so the caller must
// supply that many entries in both.
uint64_t QorServer::IncrementRefs(const RecordId* recordIds, const RecordKey* keys, uint64_t count,
                                  const WriteSession& session, ErrorVector& errors) {
  return SrvForward("IncrementRefs", 53, kSrvStatIncrementRefs, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->IncrementRefs(recordIds, keys, count, session, error, errors);
  });
}

// Collects from two services in three separate calls, so the figures do not belong to one instant.
// If a later call throws, the outputs filled before it keep their new values although the result
// is an error code.
uint64_t QorServer::GetStatistics(QorMisc::StatisticsSnapshot& statistics, QorMisc::SpaceInfo& spaceInfo) {
  return SrvAnswer("GetStatistics", [&]() -> uint64_t {
    services_->StatService->GetSnapshot(statistics);
    // Works on the object that GetSnapshot was given just before. Keep this order: a snapshot
    // taken afterwards could overwrite what is filled in here.
    services_->SpaceInfoRetriever->FillStatistics(statistics);
    services_->SpaceInfoRetriever->GetSpaceInfo(spaceInfo);
    return QorDataStructs::QorNoError;
  });
}

// `statistics` is an output for the session being flushed, unlike the server-wide figures of
// GetStatistics.
uint64_t QorServer::Flush(const WriteSession& session, QorDataStructs::WriteSessionStats& statistics,
                          int32_t finalize) {
  return SrvForward("Flush", 54, kSrvStatFlush, [&](QorErrorCodes* error) {
    // Only the low byte of `finalize` counts: 1 stays 1, 257 also becomes 1, 256 becomes 0 and -1
    // becomes 255. A caller's non-zero value can thus arrive as zero if its low byte is zero.
    services_->WorkflowExecutionService->Flush(session, statistics, finalize & 0xFF, error);
  });
}

// `parameters` is passed on as a bare pointer without a length, so its layout has to be agreed
// between the caller and the workflow.
uint64_t QorServer::ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize,
                                    const WriteSession& session, const uint8_t* parameters, ErrorVector& errors) {
  return SrvForward("ValidateRecords", 55, kSrvStatValidateRecords, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->ValidateRecords(recordIds, count, recordSize, session, parameters, error,
                                                         errors);
  });
}

// Has neither crash point nor statistic, as is the case for the forwarding operations from here
// on; the frame then adds just the error slot and the catch.
uint64_t QorServer::ForceCompaction() {
  return SrvForward("ForceCompaction", kSrvNoCrashPoint, kSrvNoStatistic,
                    [&](QorErrorCodes* error) { services_->WorkflowExecutionService->ForceCompaction(error); });
}

// The request is passed by reference and the result is the code alone; there is no output for
// progress.
uint64_t QorServer::MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request) {
  return SrvForward("MigrateDedupeCache", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->MigrateDedupeCache(request, error);
  });
}

// Shares the plain forwarding form of ForceCompaction: no parameters, and the code is the whole
// answer.
uint64_t QorServer::PersistDedupeCache() {
  return SrvForward("PersistDedupeCache", kSrvNoCrashPoint, kSrvNoStatistic,
                    [&](QorErrorCodes* error) { services_->WorkflowExecutionService->PersistDedupeCache(error); });
}

// Goes to the workflow's ResizeBuiltInDedupeCache. How far the resize has come is asked separately
// through GetResizeDedupeCacheProgress.
uint64_t QorServer::StartResizingBuiltInDedupeCache(uint64_t newSize) {
  return SrvForward("StartResizingBuiltInDedupeCache", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->ResizeBuiltInDedupeCache(newSize, error);
  });
}

// `progress` is written by the workflow, so its contents mean something only as far as the
// returned code allows.
uint64_t QorServer::GetResizeDedupeCacheProgress(ResizeProgress& progress) {
  return SrvForward("GetResizeDedupeCacheProgress", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->GetResizeDedupeCacheProgress(progress, error);
  });
}

// A query that fills `properties` in place; nothing is preset here before the call.
uint64_t QorServer::GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties) {
  return SrvForward("GetDedupeCacheProperties", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->GetDedupeCacheProperties(properties, error);
  });
}

// `fileId` is an output in the two create operations. The other simple-file operations take the id
// by const reference and cannot change it.
uint64_t QorServer::CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId) {
  return SrvForward("CreateSimpleFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->CreateSimpleFile(initialSize, caller, fileId, error);
  });
}

// A separate workflow method, not a flag on CreateSimpleFile. Opening has the same pair of
// methods, so a change to one variant usually concerns the other too.
uint64_t QorServer::CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller,
                                                         uint64_t& fileId) {
  return SrvForward(
      "CreateSimpleFileWithBackingLocalFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
        services_->WorkflowExecutionService->CreateSimpleFileWithBackingLocalFile(initialSize, caller, fileId, error);
      });
}

// `caller` is passed on with the id here and again in CloseSimpleFile, whereas reads, writes,
// flushes and deletes are forwarded with the id alone.
uint64_t QorServer::OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller) {
  return SrvForward("OpenSimpleFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->OpenSimpleFile(fileId, caller, error);
  });
}

// The opening counterpart of CreateSimpleFileWithBackingLocalFile, with the same parameters as
// OpenSimpleFile.
uint64_t QorServer::OpenSimpleFileWithBackingLocalFile(const uint64_t& fileId, const CallerInfo& caller) {
  return SrvForward("OpenSimpleFileWithBackingLocalFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->OpenSimpleFileWithBackingLocalFile(fileId, caller, error);
  });
}

// Carries no caller information, so the workflow cannot tell from this call who asks for the
// deletion.
uint64_t QorServer::DeleteSimpleFile(const uint64_t& fileId) {
  return SrvForward("DeleteSimpleFile", kSrvNoCrashPoint, kSrvNoStatistic,
                    [&](QorErrorCodes* error) { services_->WorkflowExecutionService->DeleteSimpleFile(fileId, error); });
}

// Takes the caller as well as the id, so that the workflow can tell whose use of the file ends.
uint64_t QorServer::CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller) {
  return SrvForward("CloseSimpleFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->CloseSimpleFile(fileId, caller, error);
  });
}

// Concerns the file as such and not one caller's use of it, hence no `caller` parameter.
uint64_t QorServer::FlushSimpleFile(const uint64_t& fileId) {
  return SrvForward("FlushSimpleFile", kSrvNoCrashPoint, kSrvNoStatistic,
                    [&](QorErrorCodes* error) { services_->WorkflowExecutionService->FlushSimpleFile(fileId, error); });
}

// A single buffer serves the whole list of chunks and comes without a length, so the caller must
// make it large enough for what the chunks describe.
uint64_t QorServer::ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks,
                                          uint8_t* data) {
  return SrvForward("ReadSimpleFileChunked", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->ReadSimpleFileChunked(fileId, chunks, data, error);
  });
}

// The position has 64 bits but the length 32, so one call moves at most 4294967295 bytes; a longer
// range takes several calls or the chunked form.
uint64_t QorServer::ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data) {
  return SrvForward("ReadSimpleFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->ReadSimpleFile(fileId, position, length, data, error);
  });
}

// As with the chunked read, the buffer's size is not passed, so the data supplied has to match the
// chunks.
uint64_t QorServer::WriteSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks,
                                           const uint8_t* data) {
  return SrvForward("WriteSimpleFileChunked", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->WriteSimpleFileChunked(fileId, chunks, data, error);
  });
}

// The same limits as ReadSimpleFile: a 64-bit position and a 32-bit length.
uint64_t QorServer::WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length,
                                    const uint8_t* data) {
  return SrvForward("WriteSimpleFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->WriteSimpleFile(fileId, position, length, data, error);
  });
}

// `size` is handed to the workflow by reference and is not reset here beforehand.
uint64_t QorServer::GetSimpleFileSize(const uint64_t& fileId, uint64_t& size) {
  return SrvForward("GetSimpleFileSize", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->GetSimpleFileSize(fileId, size, error);
  });
}

// Returns just the code of the start; the state of a run is read through
// GetIntegrityCheckProgress.
uint64_t QorServer::StartIntegrityCheck() {
  return SrvForward("StartIntegrityCheck", kSrvNoCrashPoint, kSrvNoStatistic,
                    [&](QorErrorCodes* error) { services_->WorkflowExecutionService->StartIntegrityCheck(error); });
}

// Translates the workflow's progress object into four plain values, which suits callers that
// cannot share the object itself.
uint64_t QorServer::GetIntegrityCheckProgress(uint64_t& total, uint64_t& done, uint8_t& finished, int32_t& result) {
  return SrvForward("GetIntegrityCheckProgress", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    // Shared ownership keeps the object alive while it is read, even if the workflow lets go of it
    // in the meantime.
    std::shared_ptr<const QorCore::IntegrityCheckProgress> progress;
    services_->WorkflowExecutionService->GetIntegrityCheckProgress(progress, error);
    // Two cases leave the four outputs as the caller set them: an error code in the slot, and
    // success without a progress object. In the second case the operation still returns
    // QorNoError, so a caller should preset the outputs to be able to tell.
    if (*error != QorDataStructs::QorNoError || !progress) return;
    // One consistent picture of the run: the four values are read together.
    const auto summary = progress->GetSummary();
    total = summary.Total;
    done = summary.Checked;
    // Stored as exactly 1 or 0, since the output is a byte and not a bool.
    finished = summary.Finished ? 1 : 0;
    result = summary.ResultFlags;
  });
}

// `request` is the input and `handle` the output. The name is passed on as a string, without the
// length check that SrvDirectoryEntry makes for directories.
uint64_t QorServer::CreateDedupedFile(const char* name, const DedupedFileInfo& request, const CallerInfo& caller,
                                      DedupedFileHandle& handle) {
  return SrvForward("CreateDedupedFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->CreateDedupedFile(name, request, caller, handle, error);
  });
}

// Opening fills `info`, while creating fills a handle; `openMode` is passed on as the number the
// caller sent.
uint64_t QorServer::OpenDedupedFile(const char* name, const CallerInfo& caller, DedupedFileInfo& info,
                                    int32_t openMode) {
  return SrvForward("OpenDedupedFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->OpenDedupedFile(name, caller, info, openMode, error);
  });
}

// Identified by handle and session, not by name.
uint64_t QorServer::FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) {
  return SrvForward("FlushDedupedFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->FlushDedupedFile(handle, session, error);
  });
}

// Takes the same pair as FlushDedupedFile. The two are separate workflow calls, and no flush is
// issued from here before the close.
uint64_t QorServer::CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) {
  return SrvForward("CloseDedupedFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->CloseDedupedFile(handle, session, error);
  });
}

// Gathers the data as SrvWrite does but cannot use it: there are no record ids to fill, the
// workflow method is another one, and it needs the size of the buffer. `count` is the number of
// records and `chunkCount` the number of chunk descriptors; they are independent and must not be
// exchanged.
uint64_t QorServer::WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t* data,
                                              const RecordDataLayout* layout, const RecordMetadata* metadata,
                                              uint64_t count, uint64_t transactionId, const DedupedFileHandle& target,
                                              uint64_t chunkCount, const ChunkDescriptor* chunks, uint32_t dataSize,
                                              uint8_t dedupe, ErrorVector& errors, uint32_t blockSize,
                                              const uint8_t* encryptionKey) {
  return SrvForward("WriteRawDataInDedupedFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    // Must live until the workflow call below has returned, because it may own the bytes being
    // written.
    QorMisc::OwnedOrBorrowedBytes gathered;
    try {
      // After this line `dataSize` no longer describes the buffer in every case: two 4-byte
      // records sharing one 4-byte block come in with dataSize 4 and leave as 8 gathered bytes.
      gathered = ::QorServer::GatherRecordsData(data, layout, metadata, count, dataSize);
    } catch (...) {
      *error = QorMisc::CurrentErrorCode();
      // One entry per record, not per chunk, so that the caller finds the refusal in each of its
      // records. Should the assignment itself throw, SrvForward still returns a code.
      errors.assign(static_cast<size_t>(count), *error);
      return;
    }
    // The size that goes on is the one of the buffer that goes on: the write
    // of a file that takes partial blocks reads as many bytes as it is told.
    // A gathered buffer's size is checked to fit 32 bits; a borrowed one's is
    // the caller's own 32-bit size.
    services_->WorkflowExecutionService->WriteRawDataInDedupedFile(
        session, gathered.Data(), metadata, count, transactionId, target, chunkCount, chunks,
        static_cast<uint32_t>(gathered.Size()), dedupe, error, errors, blockSize, encryptionKey);
  });
}

// No data is sent, so nothing has to be gathered: the keys and the chunk descriptors go straight
// on, each array with its own count.
uint64_t QorServer::MatchKeysIncRefsInDedupedFile(const RecordKey* keys, uint64_t count, uint64_t transactionId,
                                                  uint32_t value, const DedupedFileHandle& target, uint64_t chunkCount,
                                                  const ChunkDescriptor* chunks, const WriteSession& session,
                                                  ErrorVector& errors) {
  return SrvForward("MatchKeysIncRefsInDedupedFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->MatchKeysIncRefsInDedupedFile(keys, count, transactionId, value, target,
                                                                       chunkCount, chunks, session, error, errors);
  });
}

// `metadata`, `data`, `dataBytes` and `errors` are outputs. The workflow takes the parameters in
// nearly the same order, with the error slot put in before `errors`.
uint64_t QorServer::ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count,
                                             std::vector<RecordMetadata>& metadata, uint8_t* data, uint64_t& dataBytes,
                                             const DedupedFileHandle& target, uint64_t chunkCount,
                                             const ChunkDescriptor* chunks, ErrorVector& errors) {
  return SrvForward("ReadRawDataInDedupedFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->ReadRawDataInDedupedFile(session, blockSize, count, metadata, data,
                                                                  dataBytes, target, chunkCount, chunks, error,
                                                                  errors);
  });
}

// The session comes first in the workflow call here, while flush and close take the handle first.
uint64_t QorServer::SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle, uint64_t size) {
  return SrvForward("SetDedupedFileSize", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->SetDedupedFileSize(session, handle, size, error);
  });
}

// The parent is given by handle and the child by name; the handle of the new file comes back in
// `child`.
uint64_t QorServer::CreateDedupedFileChild(const CallerInfo& caller, const DedupedFileHandle& parent,
                                           const char* childName, DedupedFileHandle& child) {
  return SrvForward("CreateDedupedFileChild", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    // The workflow method is spelled this way in its interface, so the call has to be spelled the
    // same.
    services_->WorkflowExecutionService->CreateDeduledFileChild(caller, parent, childName, child, error);
  });
}

// Results per file go to `errors` and `infos`, and the returned code covers the request as a
// whole. The slot is the last argument here, behind both vectors.
uint64_t QorServer::GetDedupedFilesInfo(const WriteSession& session, const std::vector<DedupedFileName>& names,
                                        ErrorVector& errors, std::vector<DedupedFileInfo>& infos) {
  return SrvForward("GetDedupedFilesInfo", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->GetDedupedFilesInfo(session, names, errors, infos, error);
  });
}

// `startIndex` is a mutable reference that the workflow can move on, so a caller paging through a
// directory passes the same variable again instead of counting for itself.
uint64_t QorServer::ListDedupeFiles(const WriteSession& session, const std::string& directory, int32_t listFiles,
                                    int32_t listDirectories, uint8_t recursive, uint64_t maxCount,
                                    uint64_t& startIndex, std::vector<DedupedFileSystemEntry>& entries) {
  return SrvForward("ListDedupeFiles", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    // The three flags arrive as integers and any non-zero value means true: 2 and -1 select the
    // same as 1.
    auto listed = services_->WorkflowExecutionService->ListDedupedFiles(
        session, directory, listFiles != 0, listDirectories != 0, recursive != 0, maxCount, startIndex, error);
    // Replaced only once the call has returned, so a throwing listing leaves `entries` as it was.
    // An error reported through the slot does not prevent this: the vector then holds whatever was
    // returned along with the error.
    entries = std::move(listed);
  });
}

// A batch by name, with one output vector for the results per file next to the returned code.
uint64_t QorServer::DeleteDedupedFiles(const WriteSession& session, const std::vector<DedupedFileName>& names,
                                       ErrorVector& errors) {
  return SrvForward("DeleteDedupedFiles", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->DeleteDedupedFiles(session, names, errors, error);
  });
}

uint64_t QorServer::CreateDirectoryA(const WriteSession& session, const char* name) {
  return SrvForward("CreateDirectoryA", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    // The entry is built inside the lambda on purpose: a null or too long name throws within
    // SrvForward's try block and comes back as an error code. Built before the call to SrvForward,
    // it would throw out of this operation.
    services_->WorkflowExecutionService->CreateDirectoryA(session, SrvDirectoryEntry(name), error);
  });
}

// Uses the same name check as CreateDirectoryA, so a name that could not be created is refused
// here as well.
uint64_t QorServer::DeleteDirectory(const WriteSession& session, const char* name) {
  return SrvForward("DeleteDirectory", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->DeleteDirectory(session, SrvDirectoryEntry(name), error);
  });
}

// The caller information goes along with both lock and unlock, so a client has to identify itself
// the same way in the two calls for the workflow to match them.
uint64_t QorServer::LockFileSystemEntry(const DedupedFileSystemEntry& entry, int32_t lockType,
                                        const CallerInfo& caller) {
  return SrvForward("LockFileSystemEntry", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->LockFileSystemEntry(entry, lockType, caller, error);
  });
}

// Takes no lock type: the entry and the caller are all that the workflow is given to find the
// lock.
uint64_t QorServer::UnlockFileSystemEntry(const DedupedFileSystemEntry& entry, const CallerInfo& caller) {
  return SrvForward("UnlockFileSystemEntry", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->UnlockFileSystemEntry(entry, caller, error);
  });
}

// Tells the workflow that a connection has ended. The id is the sole input, so whatever is tied to
// the connection has to be found by it.
uint64_t QorServer::HandleConnectionFinished(const QorDataStructs::Uuid& connectionId) {
  return SrvForward("HandleConnectionFinished", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->HandleConnectionFinished(connectionId, error);
  });
}

// Returns the metadata block as a whole; GetMetadataValue and its neighbours work on one key at a
// time.
uint64_t QorServer::GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                      CustomMetadataBlock& metadata) {
  return SrvForward("GetCustomMetadata", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->GetCustomMetadata(session, entry, metadata, error);
  });
}

uint64_t QorServer::GetMetadataValue(const std::string& key, const WriteSession& session,
                                     const DedupedFileSystemEntry& entry, std::string& value) {
  return SrvForward("GetMetadataValue", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    // Held in a local first, so `value` keeps its old contents when the call throws. When the call
    // returns with an error in the slot, `value` is still replaced by the returned string, so
    // check the code first.
    std::string found = services_->WorkflowExecutionService->GetMetadataValue(key, session, entry, error);
    value = std::move(found);
  });
}

// Key and value have the same type and stand side by side; swapping them would compile without a
// warning.
uint64_t QorServer::SetMetadataValue(const std::string& key, const std::string& value, const WriteSession& session,
                                     const DedupedFileSystemEntry& entry) {
  return SrvForward("SetMetadataValue", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->SetMetadataValue(key, value, session, entry, error);
  });
}

// Addresses the value by the same key, session and entry as GetMetadataValue.
uint64_t QorServer::DeleteMetadataValue(const std::string& key, const WriteSession& session,
                                        const DedupedFileSystemEntry& entry) {
  return SrvForward("DeleteMetadataValue", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->DeleteMetadataValue(key, session, entry, error);
  });
}

// Looks up one entry given by a DedupedFileSystemEntry, whereas GetDedupedFilesInfo takes a list
// of file names and reports an error for each.
uint64_t QorServer::GetDedupedFileSystemEntryInfo(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                                  DedupedFileInfo& info) {
  return SrvForward("GetDedupedFileSystemEntryInfo", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->GetDedupedFileSystemEntryInfo(session, entry, info, error);
  });
}

// The list filled here is what LogFileDescriptionsToJson turns into text for a remote reply, in
// the same order.
uint64_t QorServer::GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions) {
  return SrvForward("GetLogFilesDescriptionsList", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->GetLogFilesDescriptionsList(descriptions, error);
  });
}

// Both entries have the same type, so the order matters: the existing entry first, the new one
// second, here and in the workflow call.
uint64_t QorServer::Rename(const DedupedFileSystemEntry& oldEntry, const DedupedFileSystemEntry& newEntry,
                           const WriteSession& session) {
  return SrvForward("Rename", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    services_->WorkflowExecutionService->Rename(oldEntry, newEntry, session, error);
  });
}

uint64_t QorServer::SaveLogFileToDedupedFile(const std::string& logFileName, std::string& dedupedFileName) {
  return SrvForward("SaveLogFileToDedupedFile", kSrvNoCrashPoint, kSrvNoStatistic, [&](QorErrorCodes* error) {
    std::string saved = services_->WorkflowExecutionService->SaveLogFileToDedupedFile(logFileName, error);
    // Moved out only after the call has returned, so an exception leaves the caller's string
    // untouched.
    dedupedFileName = std::move(saved);
  });
}

// Has its own try block instead of SrvAnswer because it logs under QorRemoteService and with its
// own text. The result is formed the same way, so nothing escapes from here either.
uint64_t QorServer::ListEvents(uint64_t after, uint64_t maxCount, std::vector<QorDataStructs::EventRecord>& events) {
  try {
    // Sequence numbers are 64-bit: one beyond 32 bits is passed on whole, else
    // a client paging from it would get the same events again for ever. A
    // count beyond 32 bits reads as the largest 32-bit value (a page is at
    // most 10,000 anyway), never as a wrapped small one.
    const auto sequenceNumber =
        static_cast<int64_t>(std::min<uint64_t>(after, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    // An `after` of 5000000000 arrives unchanged, and the largest 64-bit value arrives as
    // 9223372036854775807 instead of turning into -1. The assignment comes after the call, so a
    // failure leaves `events` as it was.
    events = services_->EventService->ListEvents(sequenceNumber, SrvClampToInt32(maxCount));
    return QorDataStructs::QorNoError;
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    // Without an exception object there is nothing to pass to the macro; such a failure is
    // returned as a code and not logged.
    if (failure.Exception != nullptr) {
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, *failure.Exception, "%s",
                        "List events failed.");
    }
    return failure.Code;
  }
}

// Runs the steps one after another and stops at the first that throws; the steps behind it are
// then skipped and the caller gets the error code.
uint64_t QorServer::CleanupRemoteResources() {
  return SrvAnswer("CleanupRemoteResources", [&]() -> uint64_t {
    try {
      // This service may be absent, hence the test; the others are used without one. It is stopped
      // before the cleanup so that it is not left running alongside it.
      if (services_->DeferredCompactionService) services_->DeferredCompactionService->Stop();
      services_->DatastoreFactory->CleanupRemoteResources();
      // Both waits follow the cleanup call and come before the return, so success is reported only
      // once the two file factories have finished waiting.
      services_->BuiltInDedupeCacheFileFactory->WaitForPendingOperations();
      services_->SimpleFilesFileFactory->WaitForPendingOperations();
      return QorDataStructs::QorNoError;
    } catch (const std::exception& e) {
      // Rethrown so that SrvAnswer still produces the code. A standard exception is therefore
      // logged twice, here under QorRemoteService and there under QorLocalService; anything else
      // bypasses this handler and is logged once.
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "%s", "Cleanup remote resources failed.");
      throw;
    }
  });
}

uint64_t QorServer::IsCleanShutdown(uint8_t& clean) {
  // Read from the assembly outcome that was handed over when the server was built, so no service
  // is asked and the call cannot fail.
  clean = outcome_.CleanShutdown ? 1 : 0;
  return QorDataStructs::QorNoError;
}

// Installs a new JSON text in the running server: set the text, reload, hand the new settings to
// the metadata cache, then log. A throw at any step skips the rest, including the log line that
// announces the update. The error log goes to QorRemoteService, which is why SrvAnswer is not
// used.
uint64_t QorServer::UpdateConfiguration(const char* jsonConfiguration) {
  try {
    // Tested before the provider, so a null text is reported as a bad argument whatever kind of
    // configuration the server was started with.
    if (jsonConfiguration == nullptr) throw QorMisc::ArgumentException("jsonConfiguration");
    // The services hold the provider through its general interface, and just the JSON provider can
    // take a new text. The cast gives null for other kinds, which becomes a named error instead of
    // a crash.
    auto* provider = dynamic_cast<QorMisc::JsonServiceConfigurationProvider*>(services_->ConfigurationProvider.get());
    if (provider == nullptr) {
      throw QorMisc::InvalidOperationException(
          "The configuration can be updated only on a server started with a JSON configuration");
    }
    // The text has to be in place before Reload, which would otherwise work from the previous one.
    provider->SetJsonConfiguration(jsonConfiguration);
    provider->Reload();
    // Comes after Reload so that the provider hands out the new values. The metadata cache is the
    // one service told directly here. The io thread count and request limits of a remote listener
    // were read in StartListening and are not passed on again by this method.
    services_->DatastoreMetadataCache->UpdateConfiguration(provider->GetDatastoreMetadataCacheConfiguration());
    // Connection strings and passwords never reach the log.
    QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Configuration has been updated. New config is:\n%s",
            MaskConfigurationSecrets(jsonConfiguration).c_str());
    return QorDataStructs::QorNoError;
  } catch (...) {
    // Classified inside the catch block, since it is the exception currently being handled that
    // gets examined.
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    if (failure.Exception != nullptr) {
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, *failure.Exception, "%s", "");
    }
    // Returned whether or not the failure could be logged above.
    return failure.Code;
  }
}

}  // namespace QorServer
