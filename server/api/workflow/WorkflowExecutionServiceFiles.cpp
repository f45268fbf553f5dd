// The file operations of the workflow facade: simple files, deduped files,
// directories, entry locks, custom metadata and log files. Simple files go to
// the simple file service, named by the paths of their ids (a server started
// without simple files answers 7 naming what is not available). The deduped
// file service is reached only by the end of a connection so far: every
// other deduped-file operation answers 7 (QorInvalidOperation), after the
// free-space check where it writes. Log files are listed and archived by a
// LogFileRetriever made for the call.
#include "server/api/workflow/WorkflowExecutionService.h"

#include "server/api/workflow/WorkflowOperationGuard.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/dedupedfiles/logs/LogFileRetriever.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/files/IFile.h"
#include "server/simplefiles/service/ISimpleFileService.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include <exception>

namespace QorCore {

// --- Simple files --------------------------------------------------------------

namespace {

ISimpleFileService& WesSimpleFiles(ServiceContext& services) {
  return WesRequire(services.SimpleFileService, kWesSimpleFiles);
}

}  // namespace

void WorkflowExecutionService::CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId,
                                                ErrorSlot error) {
  // 0 names no file: what a caller finds after any failure.
  fileId = 0;
  if (!CheckFreeSpace(error)) return;
  WesRunGuarded(WesFailureKind::SimpleFile, "CreateSimpleFile", error,
                [&] { fileId = WesSimpleFiles(*services_).CreateSimpleFile(initialSize, caller); });
}

void WorkflowExecutionService::CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller,
                                                                    uint64_t& fileId, ErrorSlot error) {
  fileId = 0;
  if (!CheckFreeSpace(error)) return;
  WesRunGuarded(WesFailureKind::SimpleFile, "CreateSimpleFileWithBackingLocalFile", error,
                [&] { fileId = WesSimpleFiles(*services_).CreateSimpleFileWithBackingLocalFile(initialSize, caller); });
}

void WorkflowExecutionService::OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "OpenSimpleFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(*services_);
    simpleFiles.OpenSimpleFile(simpleFiles.GetSimpleFilePath(fileId), caller);
  });
}

void WorkflowExecutionService::OpenSimpleFileWithBackingLocalFile(const uint64_t& fileId, const CallerInfo& caller,
                                                                  ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "OpenSimpleFileWithBackingLocalFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(*services_);
    simpleFiles.OpenSimpleFileWithBackingLocalFile(simpleFiles.GetSimpleFilePath(fileId), caller);
  });
}

void WorkflowExecutionService::DeleteSimpleFile(const uint64_t& fileId, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "DeleteSimpleFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(*services_);
    simpleFiles.DeleteSimpleFile(simpleFiles.GetSimpleFilePath(fileId));
  });
}

void WorkflowExecutionService::CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "CloseSimpleFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(*services_);
    simpleFiles.CloseSimpleFile(simpleFiles.GetSimpleFilePath(fileId), caller);
  });
}

void WorkflowExecutionService::FlushSimpleFile(const uint64_t& fileId, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "FlushSimpleFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(*services_);
    simpleFiles.FlushSimpleFile(simpleFiles.GetSimpleFilePath(fileId));
  });
}

// Reads and writes report the service's code in their result; what escapes
// (no service, the queue stopping) reaches the server object, which turns it
// into the code.
void WorkflowExecutionService::ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<SimpleFileChunk>& chunks,
                                                     uint8_t* data, ErrorSlot error) {
  auto& simpleFiles = WesSimpleFiles(*services_);
  const auto item = services_->ExecutionQueueItemsFactory->CreateSimpleFileRead(
      data, ToSimpleFilePath(simpleFiles.GetSimpleFilePath(fileId)), chunks);
  *error = simpleFiles.DoReadSimpleFileWorkAsync(item)->Outcome;
}

void WorkflowExecutionService::ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data,
                                              ErrorSlot error) {
  auto& simpleFiles = WesSimpleFiles(*services_);
  const auto item = services_->ExecutionQueueItemsFactory->CreateSimpleFileRead(
      data, ToSimpleFilePath(simpleFiles.GetSimpleFilePath(fileId)), position, length,
      static_cast<uint32_t>(QorMisc::Filesystem::FileIoOrigin::Start));
  *error = simpleFiles.DoReadSimpleFileWorkAsync(item)->Outcome;
}

void WorkflowExecutionService::WriteSimpleFileChunked(const uint64_t& fileId,
                                                      const std::vector<SimpleFileChunk>& chunks, const uint8_t* data,
                                                      ErrorSlot error) {
  auto& simpleFiles = WesSimpleFiles(*services_);
  const auto item = services_->ExecutionQueueItemsFactory->CreateSimpleFileWrite(
      data, ToSimpleFilePath(simpleFiles.GetSimpleFilePath(fileId)), chunks);
  *error = simpleFiles.DoWriteSimpleFileWorkAsync(item)->Outcome;
}

void WorkflowExecutionService::WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length,
                                               const uint8_t* data, ErrorSlot error) {
  auto& simpleFiles = WesSimpleFiles(*services_);
  const auto item = services_->ExecutionQueueItemsFactory->CreateSimpleFileWrite(
      data, ToSimpleFilePath(simpleFiles.GetSimpleFilePath(fileId)), position, length,
      static_cast<uint32_t>(QorMisc::Filesystem::FileIoOrigin::Start));
  *error = simpleFiles.DoWriteSimpleFileWorkAsync(item)->Outcome;
}

void WorkflowExecutionService::GetSimpleFileSize(const uint64_t& fileId, uint64_t& size, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetSimpleFileSize", error, [&] {
    auto& simpleFiles = WesSimpleFiles(*services_);
    size = simpleFiles.GetSimpleFileSize(simpleFiles.GetSimpleFilePath(fileId));
  });
}

// --- Deduped files, directories, metadata, log files --------------------------

void WorkflowExecutionService::CreateDedupedFile(const char*, const DedupedFileInfo&, const WriteSession&,
                                                 DedupedFileHandle&, ErrorSlot error) {
  if (!CheckFreeSpace(error)) return;
  WesRunGuarded(WesFailureKind::FileSystem, "CreateDedupedFile", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::OpenDedupedFile(const char*, const WriteSession&, DedupedFileInfo&, int32_t,
                                               ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "OpenDedupedFile", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::FlushDedupedFile(const DedupedFileHandle&, const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "FlushDedupedFile", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::CloseDedupedFile(const DedupedFileHandle&, const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "CloseDedupedFile", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::WriteRawDataInDedupedFile(const WriteSession&, const uint8_t*,
                                                         const QorDataStructs::QorRecordMetadata*, uint64_t count,
                                                         uint64_t, const DedupedFileHandle&, uint64_t,
                                                         const ChunkDescriptor*, uint8_t, ErrorSlot error,
                                                         ErrorVector& errors, uint32_t, const uint8_t*) {
  WesSizeErrors(errors, count);
  if (!CheckFreeSpace(error)) return;
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "WriteRawDataInDedupedFile", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

void WorkflowExecutionService::MatchKeysIncRefsInDedupedFile(const RecordKey*, uint64_t count, uint64_t, uint32_t,
                                                             const DedupedFileHandle&, uint64_t,
                                                             const ChunkDescriptor*, const WriteSession&,
                                                             ErrorSlot error, ErrorVector& errors) {
  WesSizeErrors(errors, count);
  if (!CheckFreeSpace(error)) return;
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "MatchKeysIncRefsInDedupedFile", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

void WorkflowExecutionService::ReadRawDataInDedupedFile(const WriteSession&, uint32_t, uint64_t count,
                                                        std::vector<QorDataStructs::QorRecordMetadata>& metadata,
                                                        uint8_t*, uint64_t&, const DedupedFileHandle&, uint64_t,
                                                        const ChunkDescriptor*, ErrorSlot error,
                                                        ErrorVector& errors) {
  WesSizeErrors(errors, count);
  WesClearOutput(metadata, count);
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "ReadRawDataInDedupedFile", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) FillErrorBuffer(metadata, errors, code);
}

void WorkflowExecutionService::SetDedupedFileSize(const WriteSession&, const DedupedFileHandle&, uint64_t,
                                                  ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "SetDedupedFileSize", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::CreateDeduledFileChild(const WriteSession&, const DedupedFileHandle&, const char*,
                                                      DedupedFileHandle&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "CreateDeduledFileChild", error,
                [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::GetDedupedFilesInfo(const WriteSession&, const std::vector<DedupedFileName>& names,
                                                   ErrorVector& errors, std::vector<DedupedFileInfo>&,
                                                   ErrorSlot error) {
  WesSizeErrors(errors, names.size());
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "GetDedupedFilesInfo", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, names.size(), code);
}

std::vector<QorDataStructs::DedupedFileSystemEntry> WorkflowExecutionService::ListDedupedFiles(
    const WriteSession&, const std::string&, bool, bool, bool, uint64_t, uint64_t&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "ListDedupedFiles", error, [] { WesUnavailable(kWesDedupedFiles); });
  return {};
}

void WorkflowExecutionService::DeleteDedupedFiles(const WriteSession&, const std::vector<DedupedFileName>& names,
                                                  ErrorVector& errors, ErrorSlot error) {
  WesSizeErrors(errors, names.size());
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "DeleteDedupedFiles", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, names.size(), code);
}

void WorkflowExecutionService::CreateDirectoryA(const WriteSession&, const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "CreateDirectoryA", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::DeleteDirectory(const WriteSession&, const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "DeleteDirectory", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::LockFileSystemEntry(const DedupedFileSystemEntry&, int32_t, const WriteSession&,
                                                   ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "LockFileSystemEntry", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::UnlockFileSystemEntry(const DedupedFileSystemEntry&, const WriteSession&,
                                                     ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "UnlockFileSystemEntry", error,
                [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::HandleConnectionFinished(const QorDataStructs::Uuid& connectionId, ErrorSlot error) {
  // Deduped files first: closing them still reads and writes their simple
  // files; then the simple files' openers of the session go.
  WesRunGuarded(WesFailureKind::FileSystem, "HandleConnectionFinished", error, [&] {
    std::exception_ptr dedupedFilesFailure;
    try {
      if (services_->DedupedFileService) services_->DedupedFileService->HandleConnectionFinished(connectionId);
    } catch (...) {
      dedupedFilesFailure = std::current_exception();
    }
    if (services_->SimpleFileService) services_->SimpleFileService->HandleConnectionFinished(connectionId);
    if (dedupedFilesFailure) std::rethrow_exception(dedupedFilesFailure);
  });
}

void WorkflowExecutionService::GetCustomMetadata(const WriteSession&, const DedupedFileSystemEntry&,
                                                 QorApi::IStorageApi::CustomMetadataBlock&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "GetCustomMetadata", error, [] { WesUnavailable(kWesDedupedFiles); });
}

std::string WorkflowExecutionService::GetMetadataValue(const std::string&, const WriteSession&,
                                                       const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "GetMetadataValue", error, [] { WesUnavailable(kWesDedupedFiles); });
  return {};
}

void WorkflowExecutionService::SetMetadataValue(const std::string&, const std::string&, const WriteSession&,
                                                const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "SetMetadataValue", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::DeleteMetadataValue(const std::string&, const WriteSession&,
                                                   const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "DeleteMetadataValue", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::GetDedupedFileSystemEntryInfo(const WriteSession&, const DedupedFileSystemEntry&,
                                                             DedupedFileInfo&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "GetDedupedFileSystemEntryInfo", error,
                [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::Rename(const DedupedFileSystemEntry&, const DedupedFileSystemEntry&,
                                      const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "Rename", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::GetLogFilesDescriptionsList(
    std::vector<QorDataStructs::LogFileDescription>& descriptions, ErrorSlot error) {
  // The caller's list is set only by a listing that completed.
  descriptions.clear();
  std::vector<QorDataStructs::LogFileDescription> listed;
  const auto code = WesRunGuarded(WesFailureKind::LogFile, "GetLogFilesDescriptionsList", error,
                                  [&] { LogFileRetriever(services_).GetLogFilesDescriptionsList(listed); });
  if (code == QorDataStructs::QorNoError) descriptions = std::move(listed);
}

std::string WorkflowExecutionService::SaveLogFileToDedupedFile(const std::string& logFileName, ErrorSlot error) {
  std::string saved;
  WesRunGuarded(WesFailureKind::LogFile, "SaveLogFileToDedupedFile", error,
                [&] { saved = LogFileRetriever(services_).SaveLogFileToDedupedFile(logFileName); });
  return saved;
}

}  // namespace QorCore
