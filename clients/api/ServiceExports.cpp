// The service exports of qor_api_client: version, statistics, compaction, the
// dedupe cache, the integrity check, log files, events and configuration.

#include "clients/api/BoundedText.h"
#include "clients/api/ExecuteWithErrorHandling.h"
#include "clients/api/OutArray.h"
#include "qor/ApiClientExports.h"

#include <string>
#include <vector>

using QorApiClient::ExecuteWithErrorHandling;

namespace {

// Calls an operation without arguments, or whose out-record `out` must exist.
template <typename Call>
uint64_t ServiceCall(QorApi::IStorageApi* handle, const void* out, Call&& call) {
  // `out` is compared with null and not used otherwise. Exports without a record to check pass the
  // handle a second time, which makes the second test repeat the first. The lambdas dereference
  // their captured pointers when they run, which is after this line.
  if (handle == nullptr || out == nullptr) return QorDataStructs::QorInvalidParameter;
  return ExecuteWithErrorHandling(call);
}

}  // namespace

uint64_t GetServiceVersion(QorApi::IStorageApi* handle, QorDataStructs::ServiceVersion* version) {
  return ServiceCall(handle, version, [&] { return handle->GetServiceVersion(*version); });
}

uint64_t GetServiceInfo(QorApi::IStorageApi* handle, QorDataStructs::ServiceInfo* info) {
  return ServiceCall(handle, info, [&] { return handle->GetServiceInfo(*info); });
}

uint64_t GetStatistics(QorApi::IStorageApi* handle, QorMisc::StatisticsSnapshot* statistics,
                       QorMisc::SpaceInfo* spaceInfo) {
  // ServiceCall checks a single pointer, `statistics` here, so the second record is checked before
  // it.
  if (spaceInfo == nullptr) return QorDataStructs::QorInvalidParameter;
  return ServiceCall(handle, statistics, [&] { return handle->GetStatistics(*statistics, *spaceInfo); });
}

uint64_t ForceCompaction(QorApi::IStorageApi* handle) {
  return ServiceCall(handle, handle, [&] { return handle->ForceCompaction(); });
}

// The unnamed pointer is part of the exported signature but is not read, so a caller may pass null
// for it. `request` is input, yet goes through the same null check because the lambda dereferences
// it.
uint64_t MigrateDedupeCache(QorApi::IStorageApi* handle, const void*,
                            const QorDataStructs::DedupeCacheMigrationRequest* request) {
  return ServiceCall(handle, request, [&] { return handle->MigrateDedupeCache(*request); });
}

uint64_t PersistDedupeCache(QorApi::IStorageApi* handle) {
  return ServiceCall(handle, handle, [&] { return handle->PersistDedupeCache(); });
}

uint64_t StartResizingBuiltInDedupeCache(QorApi::IStorageApi* handle, const void*, uint64_t newSize) {
  // `newSize` is a plain value, so the handle fills the place of the record to check.
  return ServiceCall(handle, handle, [&] { return handle->StartResizingBuiltInDedupeCache(newSize); });
}

uint64_t GetResizeDedupeCacheProgress(
    QorApi::IStorageApi* handle, const void*,
    QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse* progress) {
  return ServiceCall(handle, progress, [&] { return handle->GetResizeDedupeCacheProgress(*progress); });
}

uint64_t GetDedupeCacheProperties(QorApi::IStorageApi* handle, const void*,
                                  QorDataStructs::DedupeCacheProperties* properties) {
  return ServiceCall(handle, properties, [&] { return handle->GetDedupeCacheProperties(*properties); });
}

uint64_t StartIntegrityCheck(QorApi::IStorageApi* handle) {
  return ServiceCall(handle, handle, [&] { return handle->StartIntegrityCheck(); });
}

uint64_t GetIntegrityCheckProgress(QorApi::IStorageApi* handle, const void*, uint64_t* total, uint64_t* done,
                                   uint8_t* finished, int32_t* result) {
  // Three of the four out-values are checked here and `total` by ServiceCall, so the lambda can
  // dereference all four.
  if (done == nullptr || finished == nullptr || result == nullptr) return QorDataStructs::QorInvalidParameter;
  return ServiceCall(handle, total,
                     [&] { return handle->GetIntegrityCheckProgress(*total, *done, *finished, *result); });
}

uint64_t GetLogFilesDescriptionsList(QorApi::IStorageApi* handle, QorDataStructs::LogFileDescription* descriptions,
                                     uint64_t* count) {
  // On entry `*count` is the room in `descriptions`. It is read here, ahead of ServiceCall's
  // checks, hence the test for null first; a null `count` falls through and is rejected by
  // ServiceCall. A room of 0 allows a null array, which lets a caller ask for the number alone.
  if (count != nullptr && !QorApiClient::OutArraysPresent(*count, descriptions)) {
    return QorDataStructs::QorInvalidParameter;
  }
  return ServiceCall(handle, count, [&] {
    std::vector<QorDataStructs::LogFileDescription> listed;
    // The inner frame makes sure `*count` is set after a failure too: 0 if the operation threw
    // before listing anything. The copy below has to come before the assignment, since it reads
    // `*count` as the capacity. With room for 2 and 5 files, 2 are copied and 5 is reported; the
    // other order would copy 5.
    const uint64_t result = ExecuteWithErrorHandling([&] { return handle->GetLogFilesDescriptionsList(listed); });
    // The full number, so that a caller with too small an array can ask
    // again with room for all.
    QorApiClient::CopyToOutArray(listed, descriptions, *count);
    *count = listed.size();
    return result;
  });
}

uint64_t SaveLogFileToDedupedFile(QorApi::IStorageApi* handle, const char* logFileName, char* dedupedFileName) {
  // A std::string cannot be built from null, so the name is checked before the lambda runs.
  if (logFileName == nullptr) return QorDataStructs::QorInvalidParameter;
  return ServiceCall(handle, dedupedFileName, [&] {
    // Built inside the frame, so a failed allocation returns 122 and does not leave the export as
    // an exception.
    const std::string name(logFileName);
    std::string saved;
    // After a throw the copy still runs with whatever `saved` holds, empty if nothing was
    // assigned. The caller passes no capacity for `dedupedFileName`, so it has to provide
    // DedupedFileNameCapacity characters.
    const uint64_t result = ExecuteWithErrorHandling([&] { return handle->SaveLogFileToDedupedFile(name, saved); });
    QorApiClient::CopyTextOut(saved, dedupedFileName, QorApiClient::DedupedFileNameCapacity);
    return result;
  });
}

uint64_t ListEvents(QorApi::IStorageApi* handle, uint64_t after, uint64_t maxCount,
                    QorDataStructs::EventRecord* events, uint64_t* count) {
  // `maxCount` limits the operation and is also the room in `events`.
  if (!QorApiClient::OutArraysPresent(maxCount, events)) return QorDataStructs::QorInvalidParameter;
  return ServiceCall(handle, count, [&] {
    std::vector<QorDataStructs::EventRecord> listed;
    // In contrast to the log file list, `*count` is output alone and becomes the number copied:
    // with 5 events listed and a `maxCount` of 3 it is 3.
    const uint64_t result = ExecuteWithErrorHandling([&] { return handle->ListEvents(after, maxCount, listed); });
    *count = QorApiClient::CopyToOutArray(listed, events, maxCount);
    return result;
  });
}

uint64_t CleanupRemoteResources(QorApi::IStorageApi* handle) {
  return ServiceCall(handle, handle, [&] { return handle->CleanupRemoteResources(); });
}

uint64_t IsCleanShutdown(QorApi::IStorageApi* handle, uint8_t* clean) {
  return ServiceCall(handle, clean, [&] { return handle->IsCleanShutdown(*clean); });
}

uint64_t UpdateConfiguration(QorApi::IStorageApi* handle, const char* jsonConfiguration) {
  return ServiceCall(handle, handle, [&] { return handle->UpdateConfiguration(jsonConfiguration); });
}
