// The file operations of the workflow facade: simple files, deduped files,
// directories, entry locks, custom metadata and log files. This server keeps
// neither simple nor deduped files yet: each answers 7 (QorInvalidOperation)
// naming what is not available, after the free-space check where it writes,
// and a finished connection has nothing to release.
#include "server/api/workflow/WorkflowExecutionService.h"

#include "server/api/workflow/WorkflowOperationGuard.h"
#include "server/datastores/records/FillErrorBuffer.h"

namespace QorCore {

// --- Simple files --------------------------------------------------------------

void WorkflowExecutionService::CreateSimpleFile(uint64_t, const WriteSession&, uint64_t&, ErrorSlot error) {
  if (!CheckFreeSpace(error)) return;
  WesRunGuarded(WesFailureKind::SimpleFile, "CreateSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::CreateSimpleFileWithBackingLocalFile(uint64_t, const WriteSession&, uint64_t&,
                                                                    ErrorSlot error) {
  if (!CheckFreeSpace(error)) return;
  WesRunGuarded(WesFailureKind::SimpleFile, "CreateSimpleFileWithBackingLocalFile", error,
                [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::OpenSimpleFile(const uint64_t&, const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "OpenSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::OpenSimpleFileWithBackingLocalFile(const uint64_t&, const WriteSession&,
                                                                  ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "OpenSimpleFileWithBackingLocalFile", error,
                [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::DeleteSimpleFile(const uint64_t&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "DeleteSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::CloseSimpleFile(const uint64_t&, const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "CloseSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::FlushSimpleFile(const uint64_t&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "FlushSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::ReadSimpleFileChunked(const uint64_t&, const std::vector<SimpleFileChunk>&, uint8_t*,
                                                     ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "ReadSimpleFileChunked", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::ReadSimpleFile(const uint64_t&, uint64_t, uint32_t, uint8_t*, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "ReadSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::WriteSimpleFileChunked(const uint64_t&, const std::vector<SimpleFileChunk>&,
                                                      const uint8_t*, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "WriteSimpleFileChunked", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::WriteSimpleFile(const uint64_t&, uint64_t, uint32_t, const uint8_t*, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "WriteSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::GetSimpleFileSize(const uint64_t&, uint64_t&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetSimpleFileSize", error, [] { WesUnavailable(kWesSimpleFiles); });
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

void WorkflowExecutionService::HandleConnectionFinished(const QorDataStructs::Uuid&, ErrorSlot) {
  // Nothing is held per connection by this server: without simple and deduped
  // file services no connection can leave files or entry locks open.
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

void WorkflowExecutionService::GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>&,
                                                           ErrorSlot error) {
  WesRunGuarded(WesFailureKind::LogFile, "GetLogFilesDescriptionsList", error, [] { WesUnavailable(kWesLogFiles); });
}

std::string WorkflowExecutionService::SaveLogFileToDedupedFile(const std::string&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::LogFile, "SaveLogFileToDedupedFile", error, [] { WesUnavailable(kWesLogFiles); });
  return {};
}

}  // namespace QorCore
