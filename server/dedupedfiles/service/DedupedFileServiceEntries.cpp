// The entry operations of the deduped file service: custom metadata, the
// information of one or many entries, listings, and the marking of files for
// deletion. An open file answers from its reader/writer, which may be newer
// than storage; anything else is read from storage.

#include "server/dedupedfiles/formats/DedupedFileHeader.h"
#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/DeletionName.h"
#include "server/dedupedfiles/formats/EntryMetadataFiles.h"
#include "server/dedupedfiles/formats/IDedupeFileCumulative.h"
#include "server/dedupedfiles/service/DedupedFileService.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace QorCore {

namespace {

using QorDataStructs::CallerInfo;
using QorDataStructs::QorErrorCodes;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteCommon::WriteSession;

const boost::uuids::uuid kDfeSession{};

[[noreturn]] void DfeLocked() {
  throw QorMisc::InvalidOperationException("Directory has been locked",
                                           QorDataStructs::QorFileSystemEntryInvalidLockType);
}

[[noreturn]] void DfeReadOnly() {
  throw QorMisc::InvalidOperationException("File has been opened in read-only mode",
                                           QorDataStructs::QorDedupedFileReadOnly);
}

// The empty information record: a missing entry's, or a failed one's.
QorDataStructs::DedupedFileInfo DfeEmptyInfo() {
  QorDataStructs::DedupedFileInfo info;
  info.Handle = -1;
  info.Mode = 0;
  return info;
}

std::string DfeSlotText(const QorDataStructs::DedupedFileName& name) {
  return std::string(name.data(), ::strnlen(name.data(), name.size()));
}

// One name's failure: its code, logged (a missing simple file quietly).
QorErrorCodes DfeFailure(const char* functionName, const char* format, const std::string& name) {
  const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
  auto* writer = QorLogger::LogWriter::GetInstance();
  if (writer == nullptr || !writer->IsEnabled(LogSeverity::Error)) return failure.Code;
  if (failure.Exception == nullptr) {
    writer->Write(LogService::DedupedFileService, functionName, LogSeverity::Error,
                  QorMisc::FormatString(format, name));
  } else if (dynamic_cast<const QorMisc::QorException*>(failure.Exception) == nullptr ||
             failure.Code != QorDataStructs::QorSimpleFileDoesNotExist) {
    writer->WriteException(LogService::DedupedFileService, functionName, LogSeverity::Error,
                           QorMisc::FormatString(format, name), *failure.Exception);
  }
  return failure.Code;
}

// True when `path` is a file that no flush ever reached: shorter than a
// header, or with a header of zeros (its size lasted, the header's write did
// not). Every flush writes and syncs the whole header, which names the
// file's format, so such a file was never flushed: a creation a power loss
// cut short after its name lasted. It holds no reference that could be
// given back.
bool DfeNeverFlushed(QorMisc::Filesystem::IFileFactory& factory, const std::string& path) {
  if (!factory.FileExists(path, kDfeSession)) return false;
  if (factory.GetFileSize(path, kDfeSession) < DedupedFileIo::DedupedFileHeader::Size) return true;
  std::array<uint8_t, DedupedFileIo::DedupedFileHeader::Size> bytes{};
  const auto file = factory.OpenSharedForReading(path, kDfeSession);
  const bool read = file->Read(0, bytes.size(), bytes.data(), QorMisc::Filesystem::FileIoOrigin::Start) == bytes.size();
  file->Close();
  return read && std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// A file's information as a listing shows it. A file no flush ever reached
// has no times to show: it is listed without them, so that the user sees it
// and can delete it, rather than hiding its whole directory. Any other
// failure fails the listing.
QorDataStructs::DedupedFileInfo DfeListedFileInfo(DedupedFileIo::EntryMetadataFiles& metadata,
                                                  QorMisc::Filesystem::IFileFactory& factory, const std::string& path) {
  try {
    return metadata.GetEntryInfo(path);
  } catch (...) {
    bool torn = false;
    try {
      torn = DfeNeverFlushed(factory, path);
    } catch (...) {
    }
    if (!torn) throw;
  }
  return DfeEmptyInfo();
}

}  // namespace

DedupedFileIo::IDedupeFileCumulative* DedupedFileService::OpenCumulative(const std::string& name, ContextPtr& context) {
  context = FindOpenFileByName(name);
  if (context == nullptr) return nullptr;
  return dynamic_cast<DedupedFileIo::IDedupeFileCumulative*>(context->ReaderWriter.get());
}

// --- Custom metadata ---------------------------------------------------------------

std::unique_lock<std::mutex> DedupedFileService::WaitForMoves() {
  std::unique_lock moves(movesMutex_, std::try_to_lock);
  if (!moves.owns_lock()) {
    QOR_SYNC_POINT("DedupedFileService::MetadataWaitsForMoves");
    moves.lock();
  }
  return moves;
}

void DedupedFileService::GetCustomMetadata(const QorDataStructs::DedupedFileSystemEntry& entry,
                                           DedupedFileIo::CustomMetadataBlock& destination,
                                           const WriteSession& session) {
  const auto moves = WaitForMoves();
  const auto lock = NamespaceLock();
  const std::string name = EntryName(entry, true);
  if (!CanReadUnderLock(session.Id, name)) DfeLocked();
  ContextPtr context;
  if (auto* cumulative = OpenCumulative(name, context)) {
    cumulative->GetCustomMetadata(destination);
    return;
  }
  Metadata().GetEntryCustomMetadata(FullPath(name), destination, context == nullptr);
}

std::string DedupedFileService::GetMetadataValue(const std::string& key,
                                                 const QorDataStructs::DedupedFileSystemEntry& entry,
                                                 const WriteSession& session) {
  const auto moves = WaitForMoves();
  const auto lock = NamespaceLock();
  const std::string name = EntryName(entry, true);
  if (!CanReadUnderLock(session.Id, name)) DfeLocked();
  ContextPtr context;
  if (auto* cumulative = OpenCumulative(name, context)) return cumulative->GetMetadataValue(key);
  return Metadata().GetEntryMetadataValue(key, FullPath(name), context == nullptr);
}

void DedupedFileService::SetMetadataValue(const std::string& key, const std::string& value,
                                          const QorDataStructs::DedupedFileSystemEntry& entry,
                                          const WriteSession& session) {
  const auto moves = WaitForMoves();
  const auto lock = NamespaceLock();
  const std::string name = EntryName(entry, true);
  if (!CanModifyUnderLock(session.Id, name)) DfeLocked();
  ContextPtr context;
  // An open cumulative file keeps its metadata file and header open: it
  // alone writes them.
  if (auto* cumulative = OpenCumulative(name, context)) {
    if (cumulative->IsReadOnly()) DfeReadOnly();
    cumulative->SetMetadataValue(key, value);
    return;
  }
  Metadata().SetEntryMetadataValue(key, value, FullPath(name), context == nullptr);
}

void DedupedFileService::DeleteMetadataValue(const std::string& key,
                                             const QorDataStructs::DedupedFileSystemEntry& entry,
                                             const WriteSession& session) {
  const auto moves = WaitForMoves();
  const auto lock = NamespaceLock();
  const std::string name = EntryName(entry, true);
  if (!CanModifyUnderLock(session.Id, name)) DfeLocked();
  ContextPtr context;
  if (auto* cumulative = OpenCumulative(name, context)) {
    if (cumulative->IsReadOnly()) DfeReadOnly();
    cumulative->DeleteMetadataValue(key);
    return;
  }
  Metadata().DeleteEntryMetadataValue(key, FullPath(name), context == nullptr);
}

// --- Information ---------------------------------------------------------------------

QorDataStructs::DedupedFileInfo DedupedFileService::GetDedupedFileSystemEntryInfo(
    const WriteSession& session, const QorDataStructs::DedupedFileSystemEntry& entry) {
  const auto lock = NamespaceLock();
  const std::string name = EntryName(entry, true);
  if (!CanReadUnderLock(session.Id, name)) DfeLocked();
  if (const ContextPtr context = FindOpenFileByName(name)) {
    QorDataStructs::DedupedFileInfo info = context->ReaderWriter->GetInfo();
    info.Handle = static_cast<int64_t>(context->Handle);
    info.Mode = context->Mode;
    return info;
  }
  // Only a missing entry answers the empty record; a damaged one fails.
  const std::string path = FullPath(name);
  Metadata();
  if (GetEntryType(name) == 0) return DfeEmptyInfo();
  return Metadata().GetEntryInfo(path);
}

std::shared_ptr<ExecutionQueueItems::DedupedFileGetFilesInfoResult> DedupedFileService::GetDedupedFilesInfoInternal(
    const ExecutionQueueItems::DedupedFileGetFilesInfo& item) {
  const size_t count = item.FileNames.size();
  auto result = std::make_shared<ExecutionQueueItems::DedupedFileGetFilesInfoResult>();
  result->Errors.assign(count, QorDataStructs::QorDedupedFileDoesNotExist);
  result->Infos.assign(count, DfeEmptyInfo());
  const auto lock = NamespaceLock();
  std::vector<std::string> names(count);
  for (size_t i = 0; i < count; ++i) {
    try {
      names[i] = ClientName(DfeSlotText(item.FileNames[i]), true);
    } catch (...) {
      result->Errors[i] = DfeFailure("QorCore::DedupedFileService::GetDedupedFilesInfoInternal",
                                     "Failed to get info for deduped file %s.", DfeSlotText(item.FileNames[i]));
      continue;
    }
    if (const ContextPtr context = FindOpenFileByName(names[i])) {
      result->Infos[i] = context->ReaderWriter->GetInfo();
      result->Infos[i].Handle = static_cast<int64_t>(context->Handle);
      result->Infos[i].Mode = context->Mode;
      result->Errors[i] = QorDataStructs::QorNoError;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (result->Errors[i] != QorDataStructs::QorDedupedFileDoesNotExist) continue;
    try {
      const int32_t type = GetEntryType(names[i]);
      if (type == QorDataStructs::DfsetDirectory && !CanReadUnderLock(item.Session.Id, names[i])) DfeLocked();
      if (type == QorDataStructs::DfsetFile &&
          !CanReadUnderLock(item.Session.Id, DedupedFileIo::GetDirectoryName(names[i]))) {
        DfeLocked();
      }
      result->Infos[i] = Metadata().GetEntryInfo(FullPath(names[i]));
      result->Errors[i] = QorDataStructs::QorNoError;
    } catch (...) {
      result->Infos[i] = DfeEmptyInfo();
      result->Errors[i] = DfeFailure("QorCore::DedupedFileService::GetDedupedFilesInfoInternal",
                                     "Failed to get info for deduped file %s.", DfeSlotText(item.FileNames[i]));
    }
  }
  return result;
}

// --- Listing -------------------------------------------------------------------------

std::vector<QorDataStructs::DedupedFileSystemEntry> DedupedFileService::ListDedupedFiles(
    const WriteSession& session, const std::string& directory, const std::set<int32_t>& kinds, bool recursive,
    uint64_t maxCount, uint64_t& startIndex) {
  const auto lock = NamespaceLock();
  return ListInternal(session, ClientName(directory, true), kinds, recursive, maxCount, startIndex);
}

std::vector<QorDataStructs::DedupedFileSystemEntry> DedupedFileService::ListInternal(const WriteSession& session,
                                                                                     const std::string& directory,
                                                                                     const std::set<int32_t>& kinds,
                                                                                     bool recursive, uint64_t maxCount,
                                                                                     uint64_t& startIndex) {
  const std::string full = FullPath(directory);
  DedupedFileIo::EntryMetadataFiles metadata = Metadata();
  auto& factory = services_.Files;
  const std::vector<std::string> names = services_.SimpleFiles.ListSimpleFiles(
      session.Id, full, kinds.count(QorDataStructs::DfsetFile) != 0, kinds.count(QorDataStructs::DfsetDirectory) != 0,
      recursive, maxCount, startIndex);
  std::vector<QorDataStructs::DedupedFileSystemEntry> entries;
  entries.reserve(names.size());
  for (const std::string& raw : names) {
    const std::string name = DedupedFileIo::NormalizeName(raw);
    // The deletion folder lies directly under the root: below it, a name
    // beginning alike is a client's entry, which a listing (and a directory
    // rename, which moves what the listing shows) must not pass over.
    const std::string serviceName = DedupedFileIo::NormalizeName(directory == "\\" ? name : directory + "\\" + name);
    if (DedupedFileIo::IsInDeletionFolder(serviceName)) continue;
    std::string path = full;
    if (path.back() != '/') path.push_back('/');
    for (const char c : name) path.push_back(c == '\\' ? '/' : c);
    if (factory.DirectoryExists(path, kDfeSession)) {
      const QorDataStructs::DedupedFileInfo info = metadata.GetEntryInfo(path);
      auto entry = QorDataStructs::DedupedFileSystemEntry::Named(name, QorDataStructs::DfsetDirectory);
      entry.LastAccessTime = info.LastAccessTime;
      entry.LastModificationTime = info.LastModificationTime;
      entry.LastMetadataChangeTime = info.LastMetadataChangeTime;
      entry.FileId = info.FileId;
      entries.push_back(entry);
      continue;
    }
    if (DedupedFileIo::EntryMetadataFiles::IsDirectoryMetadataFileName(path) ||
        DedupedFileIo::EntryMetadataFiles::IsSideFileName(path)) {
      continue;
    }
    const ContextPtr context = FindOpenFileByName(serviceName);
    const QorDataStructs::DedupedFileInfo info =
        context != nullptr ? context->ReaderWriter->GetInfo() : DfeListedFileInfo(metadata, factory, path);
    auto entry = QorDataStructs::DedupedFileSystemEntry::Named(name, QorDataStructs::DfsetFile);
    entry.LastAccessTime = info.LastAccessTime;
    entry.LastModificationTime = info.LastModificationTime;
    entry.LastMetadataChangeTime = info.LastMetadataChangeTime;
    entry.FileId = info.FileId;
    entries.push_back(entry);
  }
  return entries;
}

// --- Deletion of files -----------------------------------------------------------------

bool DedupedFileService::RemoveHeaderlessFile(const std::string& name) {
  // Not one that is open or being made: its header may be on its way.
  if (FindOpenFileByName(name) != nullptr || creating_.contains(name)) return false;
  const std::string path = FullPath(name);
  try {
    if (!DfeNeverFlushed(services_.Files, path)) return false;
  } catch (const std::exception&) {
    return false;
  }
  QOR_LOG(LogService::DedupedFileService, LogSeverity::Warning,
          "Deduped file %s was never flushed (no whole header); it is removed without releasing records", name);
  // A cumulative file's side files are made with its index: left behind,
  // unlisted, they would keep its name from being made again. They go
  // first, so that a failure leaves the index to delete again.
  const auto paths = DedupedFileIo::DedupedFileReaderWriterCumulativeBase::PathsOf(rootPath_, name);
  for (const std::string* side : {&paths.Present, &paths.Own, &paths.Metadata}) {
    if (services_.SimpleFiles.SimpleFileExists(*side)) services_.SimpleFiles.DeleteSimpleFile(*side);
  }
  services_.SimpleFiles.DeleteSimpleFile(path);
  return true;
}

std::shared_ptr<ExecutionQueueItems::DedupedFileDeleteFilesResult> DedupedFileService::DeleteDedupedFilesInternal(
    const ExecutionQueueItems::DedupedFileDeleteFiles& item) {
  auto result = std::make_shared<ExecutionQueueItems::DedupedFileDeleteFilesResult>();
  result->Errors.assign(item.FileNames.size(), QorDataStructs::QorNoError);
  for (size_t i = 0; i < item.FileNames.size(); ++i) {
    const std::string text = DfeSlotText(item.FileNames[i]);
    try {
      DeleteDedupedFile(text, item.Session);
    } catch (...) {
      result->Errors[i] = DfeFailure("QorCore::DedupedFileService::DeleteDedupedFilesInternal",
                                     "Failed to delete deduped file %s.", DedupedFileIo::NormalizeName(text));
    }
  }
  return result;
}

void DedupedFileService::DeleteDedupedFile(const std::string& clientName, const WriteSession& session) {
  auto lock = NamespaceLock();
  const std::string name = ClientName(clientName);
  if (!CanModifyUnderLock(session.Id, DedupedFileIo::GetDirectoryName(name))) DfeLocked();
  // The file has left its directory: a failure to note that is no failure
  // of the deletion.
  const auto noteLeft = [&] {
    try {
      Metadata().SetDirectoryModificationTime(FullPath(DedupedFileIo::GetDirectoryName(name)));
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                        "Failed to update the modification time of the directory of %s", name);
    }
  };
  CallerInfo copy;
  copy.CallerId = session.Id;
  copy.RemoteEndpoint = session.RemoteEndpoint;
  ContextPtr context;
  try {
    context = OpenInternal(name, copy, 2, true, true);
  } catch (...) {
    if (!RemoveHeaderlessFile(name)) throw;
    noteLeft();
    return;
  }
  lock.unlock();
  try {
    const std::lock_guard moves(movesMutex_);
    // Renamed, or marked by another deletion, since the lookup: the name is
    // no file any more.
    if (context->ReaderWriter->GetName() != name) {
      throw QorMisc::InvalidOperationException(QorMisc::FormatString("Deduped file %s does not exist", name),
                                               QorDataStructs::QorSimpleFileDoesNotExist);
    }
    context->ReaderWriter->MarkForDeletion(session);
  } catch (...) {
    // The hold goes before the failure is reported; when another deletion
    // marked the file, the last hold given back queues it.
    lock.lock();
    CloseInternal(context->Handle, session, true, true);
    throw;
  }
  lock.lock();
  CloseInternal(context->Handle, session, true, true);
  noteLeft();
}

}  // namespace QorCore
