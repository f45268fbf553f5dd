// The tree operations of the deduped file service: directories, entry locks
// and renames of files and whole directories.

#include "server/dedupedfiles/formats/CumulativeDedupedFileHeader.h"
#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/DeletionName.h"
#include "server/dedupedfiles/formats/EntryMetadataFiles.h"
#include "server/dedupedfiles/formats/ReplacedFileNote.h"
#include "server/dedupedfiles/service/DedupedFileService.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace QorCore {

namespace {

using QorDataStructs::CallerInfo;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteCommon::WriteSession;

const boost::uuids::uuid kDftSession{};

[[noreturn]] void DftRefuse(const std::string& message, QorDataStructs::QorErrorCodes code) {
  throw QorMisc::InvalidOperationException(message, code);
}

// `name` below `oldBase`, moved below `newBase`.
std::string DftMoved(const std::string& name, const std::string& oldBase, const std::string& newBase) {
  return newBase + name.substr(oldBase.size());
}

bool DftIsBelow(const std::string& name, const std::string& base) {
  return name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 && name[base.size()] == '\\';
}

// Whether the deduped file at `path` is cumulative and has a parent or
// children: its relatives name it by path, and it must not move without
// them learning its new name. Read through the simple file service, whose
// open file an open deduped file shares (links are written there before
// they are synced). A file shorter than a header (a creation a power loss
// cut short) has none.
bool DftHasRelatives(ISimpleFileServiceInternal& files, const std::string& path) {
  files.OpenSimpleFile(path);
  const auto close = QorMisc::OnScopeExit([&] { files.CloseSimpleFile(path); });
  const uint64_t size = files.GetSimpleFileSize(path);
  if (size < DedupedFileIo::DedupedFileHeader::Size) return false;
  std::vector<uint8_t> bytes(DedupedFileIo::CumulativeDedupedFileHeader::Size);
  const auto read = [&](size_t count) {
    const QorDataStructs::QorErrorCodes code = files.ReadSimpleFile(bytes.data(), path, 0, static_cast<uint32_t>(count),
                                                                    QorMisc::Filesystem::FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) {
      throw QorMisc::InvalidOperationException(QorMisc::FormatString("Failed to read the header of %s", path), code);
    }
  };
  read(DedupedFileIo::DedupedFileHeader::Size);
  const uint32_t format = DedupedFileIo::DedupedFileHeader::Decode(bytes.data()).IndexFileFormat;
  if (format != QorDataStructs::IfCumulativeBase && format != QorDataStructs::IfCumulativeIncremental) return false;
  if (size < bytes.size()) return false;
  read(bytes.size());
  DedupedFileIo::CumulativeDedupedFileHeader header;
  header.Decode(bytes.data());
  return !header.Parent().empty() || !header.Children().empty();
}

}  // namespace

int32_t DedupedFileService::GetEntryType(const std::string& name) {
  const std::string path = FullPath(name);
  Metadata();
  auto& factory = services_.Files;
  if (factory.DirectoryExists(path, kDftSession)) return QorDataStructs::DfsetDirectory;
  if (factory.FileExists(path, kDftSession)) return QorDataStructs::DfsetFile;
  return 0;
}

void DedupedFileService::ReadHeadersAlong(const std::string& name, bool withRoot) {
  DedupedFileIo::EntryMetadataFiles metadata = Metadata();
  if (withRoot) metadata.ReadHeader(rootPath_);
  if (name == "\\") return;
  size_t end = 0;
  while (end != std::string::npos) {
    end = name.find('\\', end + 1);
    metadata.ReadHeader(FullPath(name.substr(0, end)));
  }
}

// --- Directories -------------------------------------------------------------------

void DedupedFileService::CreateDirectory(const QorDataStructs::DedupedFileSystemEntry& entry,
                                         const WriteSession& session) {
  const auto lock = NamespaceLock();
  const std::string name = EntryName(entry, true);
  if (!CanModifyUnderLock(session.Id, DedupedFileIo::GetDirectoryName(name))) {
    DftRefuse("Directory has been locked", QorDataStructs::QorFileSystemEntryInvalidLockType);
  }
  const std::string path = FullPath(name);
  Metadata();
  // A file of the name counts as existing too: the directory could not be
  // made, and its header would be read from the file's index.
  if (services_.SimpleFiles.DirectoryExists(path) ||
      services_.Files.FileExists(path, kDftSession)) {
    DftRefuse("Cannot create directory that already exists", QorDataStructs::QorDirectoryExists);
  }
  Metadata().ReadHeader(rootPath_);
  services_.SimpleFiles.CreateDirectory(path);
  ReadHeadersAlong(name, false);
}

void DedupedFileService::DeleteDirectory(const QorDataStructs::DedupedFileSystemEntry& entry,
                                         const WriteSession& session) {
  // A file renamed into the directory between its listing and its removal
  // would go with it: no file moves meanwhile.
  const std::lock_guard moves(movesMutex_);
  const auto lock = NamespaceLock();
  DeleteDirectoryInternal(EntryName(entry, false), session);
}

void DedupedFileService::DeleteDirectoryInternal(const std::string& name, const WriteSession& session) {
  if (!CanModifyUnderLock(session.Id, DedupedFileIo::GetDirectoryName(name)) || !CanModifyUnderLock(session.Id, name)) {
    DftRefuse("Directory has been locked", QorDataStructs::QorFileSystemEntryInvalidLockType);
  }
  const std::string path = FullPath(name);
  // Removing the tree of a file would drop it without giving its records
  // back: only directories go here.
  if (!services_.SimpleFiles.DirectoryExists(path)) {
    DftRefuse(QorMisc::FormatString("Directory %s does not exist", name),
              QorDataStructs::QorFileSystemEntryDoesNotExist);
  }
  // Empty: nothing but the directory's own metadata files and side files
  // whose file is gone (a move or deletion cut short left them; no client
  // name looks like one, so a side file of a file still there comes with
  // that file's name). The first names settle most directories; only one
  // that may hold leftovers alone is looked at whole.
  // A directory is never one, whatever its name (only a path's last
  // component is kept from side-file names).
  const auto leftOver = [&](const std::string& entryName) {
    return DedupedFileIo::EntryMetadataFiles::IsDirectoryMetadataFileName(entryName) ||
           (DedupedFileIo::EntryMetadataFiles::IsSideFileName(entryName) &&
            !services_.SimpleFiles.DirectoryExists(path + "/" + entryName));
  };
  constexpr uint64_t kFirstNames = 3;
  uint64_t cursor = 0;
  std::vector<std::string> names =
      services_.SimpleFiles.ListSimpleFiles(session.Id, path, true, true, false, kFirstNames, cursor);
  if (names.size() == kFirstNames && std::all_of(names.begin(), names.end(), leftOver)) {
    cursor = 0;
    names = services_.SimpleFiles.ListSimpleFiles(session.Id, path, true, true, false, UINT64_MAX, cursor);
  }
  if (!std::all_of(names.begin(), names.end(), leftOver)) {
    DftRefuse("Cannot delete non-empty directory", QorDataStructs::QorDirectoryNotEmpty);
  }
  // Removed as simple files: a moved one has a registry row.
  for (const std::string& entryName : names) {
    if (DedupedFileIo::EntryMetadataFiles::IsSideFileName(entryName)) {
      services_.SimpleFiles.DeleteSimpleFile(path + "/" + entryName);
    }
  }
  if (!names.empty()) Metadata().DeleteDirectoryMetadataFiles(path);
  services_.SimpleFiles.DeleteDirectory(path);
}

bool DedupedFileService::TryDeleteDirectory(const std::string& name, const WriteSession& session) {
  try {
    DeleteDirectoryInternal(name, session);
    return true;
  } catch (const QorMisc::InvalidOperationException&) {
    return false;
  }
}

// --- Entry locks -------------------------------------------------------------------

void DedupedFileService::LockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry& entry, int32_t lockType,
                                             const CallerInfo& caller) {
  const auto lock = NamespaceLock();
  const std::string name = EntryName(entry, true);
  const std::string key = DedupedFileIo::NormalizeName(name);
  const int32_t type = GetEntryType(name);
  if (type == 0) DftRefuse("File system entry does not exist", QorDataStructs::QorFileSystemEntryDoesNotExist);
  const auto found = entryLocks_.find(key);
  if (found == entryLocks_.end()) {
    auto context = std::make_shared<FileSystemEntryLockContext>();
    context->Entry = QorDataStructs::DedupedFileSystemEntry::Named(name, entry.EntryType);
    context->LockOwners.push_back(caller);
    context->LockType = lockType;
    context->EntryType = type;
    entryLocks_.emplace(key, std::move(context));
    return;
  }
  if (lockType != FseltShared || found->second->LockType != FseltShared) {
    DftRefuse("File system entry already locked", QorDataStructs::QorFileSystemEntryAlreadyLocked);
  }
  found->second->LockOwners.push_back(caller);
}

void DedupedFileService::UnlockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry& entry,
                                               const CallerInfo& caller) {
  const auto lock = NamespaceLock();
  const std::string name = EntryName(entry, true);
  const std::string key = DedupedFileIo::NormalizeName(name);
  if (GetEntryType(name) == 0) {
    DftRefuse("File system entry does not exist", QorDataStructs::QorFileSystemEntryDoesNotExist);
  }
  const auto found = entryLocks_.find(key);
  if (found == entryLocks_.end())
    DftRefuse("File system entry is not locked", QorDataStructs::QorFileSystemEntryNotLocked);
  FileSystemEntryLockContext& context = *found->second;
  if (context.LockType == FseltExclusive && context.LockOwners.size() != 1) {
    QorMisc::FailAssertion("QorCore::DedupedFileService::UnlockFileSystemEntry",
                           "context->LockOwners.size() == 1 && \"context->LockOwners.size() == 1\"");
  }
  const size_t removed =
      std::erase_if(context.LockOwners, [&](const CallerInfo& owner) { return owner.CallerId == caller.CallerId; });
  if (removed == 0) DftRefuse("Invaid lock owner", QorDataStructs::QorFileSystemEntryInvalidLockOwner);
  if (context.LockOwners.empty()) entryLocks_.erase(found);
}

// --- Rename ------------------------------------------------------------------------

void DedupedFileService::Rename(const QorDataStructs::DedupedFileSystemEntry& oldEntry,
                                const QorDataStructs::DedupedFileSystemEntry& newEntry, const WriteSession& session) {
  std::string oldName;
  std::string newName;
  bool directory = false;
  {
    const auto lock = NamespaceLock();
    oldName = EntryName(oldEntry, false);
    newName = EntryName(newEntry, false);
    if (!CanModifyUnderLock(session.Id, oldName)) {
      DftRefuse(QorMisc::FormatString("Directory '%s' has been locked", oldName),
                QorDataStructs::QorFileSystemEntryInvalidLockType);
    }
    // The same entry: renaming it onto itself would mark it for deletion.
    if (oldName == newName) return;
    const int32_t type = GetEntryType(oldName);
    if (type == 0) return;
    directory = type == QorDataStructs::DfsetDirectory;
  }
  if (directory) {
    // No file below is halfway through a move of its own while the
    // directory's files are listed and carried along.
    const std::lock_guard moves(movesMutex_);
    // Suspending a file waits for its own lock: the relatives lock first, so
    // no family change holds a file lock while it waits for the service.
    const auto relatives = LockRelatives();
    const auto lock = NamespaceLock();
    if (!CanModifyUnderLock(session.Id, oldName)) {
      DftRefuse(QorMisc::FormatString("Directory '%s' has been locked", oldName),
                QorDataStructs::QorFileSystemEntryInvalidLockType);
    }
    if (GetEntryType(oldName) != QorDataStructs::DfsetDirectory) return;
    RenameDirectory(oldName, newName, session);
    return;
  }
  auto lock = NamespaceLock();
  if (GetEntryType(oldName) != QorDataStructs::DfsetFile) return;
  RenameFile(oldName, newName, FullPath(newName), session, lock);
}

void DedupedFileService::RenameDirectory(const std::string& oldName, const std::string& newName,
                                         const WriteSession& session) {
  auto& factory = services_.Files;
  const std::string oldPath = FullPath(oldName);
  const std::string newPath = FullPath(newName);
  if (DftIsBelow(newName, oldName)) {
    DftRefuse(QorMisc::FormatString("Cannot move directory %s into itself", oldName),
              QorDataStructs::QorInvalidParameter);
  }
  if (factory.FileExists(newPath, kDftSession)) {
    DftRefuse(QorMisc::FormatString("Failed to rename a directory. File at path '%s' unexpectedly exists", newName),
              QorDataStructs::QorDirectoryExists);
  }
  // Everything below is checked before anything changes.
  uint64_t cursor = 0;
  const std::vector<QorDataStructs::DedupedFileSystemEntry> entries = ListInternal(
      session, oldName, {QorDataStructs::DfsetFile, QorDataStructs::DfsetDirectory}, true, UINT64_MAX, cursor);
  std::vector<std::string> movedLocks;
  std::vector<ContextPtr> openFiles;
  std::string longest;
  for (const auto& entry : entries) {
    const std::string name = oldName + "\\" + DedupedFileIo::NormalizeName(entry.Name);
    const bool isDirectory = entry.EntryType == QorDataStructs::DfsetDirectory;
    if (!CanModifyUnderLock(session.Id, name)) {
      DftRefuse(
          QorMisc::FormatString(isDirectory ? "Directory '%s' has been locked" : "File '%s' has been locked", name),
          QorDataStructs::QorFileSystemEntryInvalidLockType);
    }
    if (entryLocks_.count(DedupedFileIo::NormalizeName(name)) != 0) movedLocks.push_back(name);
    if (!isDirectory) {
      // Its parent and children would go on naming it by its old path: none
      // of the family could be deleted, nor give its records back. Relinking
      // each member as a file rename does is not done here, so the rename is
      // refused while nothing has moved.
      if (DftHasRelatives(services_.SimpleFiles, FullPath(name))) {
        DftRefuse(QorMisc::FormatString("Failed to rename a directory. Deduped file '%s' has a parent or children "
                                        "that name it, and cannot move with the directory",
                                        name),
                  QorDataStructs::QorDedupedFileDoesNotSupportFunctionality);
      }
      if (ContextPtr context = FindOpenFileByName(name)) openFiles.push_back(std::move(context));
    }
    const size_t length = ::strnlen(entry.Name, sizeof(entry.Name));
    if (length > longest.size()) longest.assign(entry.Name, length);
  }
  // Every name below grows by what the directory's name grows: the longest
  // must still be a name the service takes, or its file would lie on storage
  // under a name no call reaches (and a listing would show it cut to another).
  if (!longest.empty()) DedupedFileIo::CheckClientName(newName + "\\" + longest, rootPath_);
  if (factory.DirectoryExists(newPath, kDftSession) && !TryDeleteDirectory(newName, session)) {
    DftRefuse(QorMisc::FormatString(
                  "Failed to rename a directory. Non-empty directory at path '%s' unexpectedly exists", newName),
              QorDataStructs::QorDirectoryExists);
  }

  std::vector<ContextPtr> suspended;
  bool moved = false;
  try {
    for (const ContextPtr& context : openFiles) {
      context->ReaderWriter->Suspend();
      suspended.push_back(context);
    }
    factory.Rename(oldPath, newPath, kDftSession);
    moved = true;
    for (const ContextPtr& context : suspended) {
      context->ReaderWriter->SetName(DftMoved(context->ReaderWriter->GetName(), oldName, newName));
    }
    ReadHeadersAlong(newName, false);
    for (const ContextPtr& context : suspended) context->ReaderWriter->Resume();
  } catch (...) {
    // Moved files carry their new names before they reopen.
    for (const ContextPtr& context : suspended) {
      try {
        const std::string name = context->ReaderWriter->GetName();
        if (moved && DftIsBelow(name, oldName)) context->ReaderWriter->SetName(DftMoved(name, oldName, newName));
        context->ReaderWriter->Resume();
      } catch (...) {
      }
    }
    throw;
  }

  for (const std::string& name : movedLocks) {
    const auto found = entryLocks_.find(DedupedFileIo::NormalizeName(name));
    if (found == entryLocks_.end()) continue;
    std::shared_ptr<FileSystemEntryLockContext> context = found->second;
    entryLocks_.erase(found);
    const std::string movedName = DftMoved(name, oldName, newName);
    context->Entry = QorDataStructs::DedupedFileSystemEntry::Named(movedName, context->EntryType);
    entryLocks_[DedupedFileIo::NormalizeName(movedName)] = std::move(context);
  }
}

void DedupedFileService::RenameFile(const std::string& oldName, const std::string& newName, const std::string& newPath,
                                    const WriteSession& session, std::unique_lock<std::recursive_mutex>& lock) {
  auto& factory = services_.Files;
  if (factory.DirectoryExists(newPath, kDftSession)) {
    DftRefuse(QorMisc::FormatString("Failed to rename a file. Directory at path '%s' unexpectedly exists", newName),
              QorDataStructs::QorDirectoryExists);
  }
  // Relative holds keep both files in the table while the service mutex is
  // let go: marking and renaming take the relatives lock, which comes first.
  CallerInfo copy;
  copy.CallerId = session.Id;
  copy.RemoteEndpoint = session.RemoteEndpoint;
  // A file another deletion marked meanwhile goes to the deletion queue with
  // whichever hold is given back last: every close here is final.
  ContextPtr target;
  bool replacesAFile = false;
  // The note that lets a start bring the replaced file back should the
  // process die before the renamed file has moved; empty once removed.
  std::string notePath;
  const auto dropNote = [&] {
    if (notePath.empty()) return;
    try {
      DedupedFileIo::ReplacedFileNote::Remove(services_.Files, notePath);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                        "Failed to remove the note of deduped file %s replaced by a rename", newName);
    }
    notePath.clear();
  };
  if (factory.FileExists(newPath, kDftSession)) {
    target = OpenInternal(newName, copy, 2, false, true);
    try {
      lock.unlock();
      {
        const std::lock_guard moves(movesMutex_);
        // Moved or marked since the lookup: nothing is left to replace.
        if (target->ReaderWriter->GetName() == newName) {
          const std::string deletionName = DedupedFileIo::MakeDeletionName(newName);
          const std::string deletionPath = DedupedFileIo::JoinRoot(rootPath_, deletionName);
          notePath = DedupedFileIo::ReplacedFileNote::PathOf(deletionPath);
          try {
            DedupedFileIo::ReplacedFileNote::Write(services_.Files, deletionPath, newName);
            target->ReaderWriter->MarkForDeletion(session, deletionName);
          } catch (...) {
            dropNote();
            throw;
          }
          replacesAFile = true;
        }
      }
      lock.lock();
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      CloseInternal(target->Handle, session, true, true);
      throw;
    }
  }
  // The replaced file stays held, its deletion not run, until the renamed
  // file has moved: should that fail, or the source be gone meanwhile (a
  // deletion, a move of its directory), it takes its name back.
  ContextPtr source;
  std::exception_ptr failure;
  bool sourceMoved = false;
  try {
    source = OpenInternal(oldName, copy, 2, false, true);
    lock.unlock();
    QOR_SYNC_POINT("DedupedFileService::RenameFileTakesMoves");
    {
      std::unique_lock moves(movesMutex_, std::try_to_lock);
      if (!moves.owns_lock()) {
        QOR_SYNC_POINT("DedupedFileService::RenameFileWaitsForMoves");
        moves.lock();
      }
      // Moved or marked since the lookup: the name is no file any more, and
      // renaming it changes nothing (a marked file must not leave the
      // deletion folder).
      try {
        if (source->ReaderWriter->GetName() == oldName) {
          source->ReaderWriter->Rename(newName, session, replacesAFile);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      // Deleted or moved elsewhere meanwhile, the source replaces nothing.
      // A renamed file that moved back failing keeps the name it had; one
      // that could not go back holds the new name, which then stays its.
      sourceMoved = source->ReaderWriter->GetName() == newName;
      // The rename stands: the note goes before the moves are let go, so
      // that no later deletion of the new name leaves one that a start
      // would take for a rename cut short.
      if (sourceMoved) dropNote();
    }
    if (failure == nullptr) QOR_SYNC_POINT("DedupedFileService::RenameFileMoved");
  } catch (...) {
    failure = std::current_exception();
  }
  if (replacesAFile && (!sourceMoved || !notePath.empty())) {
    if (lock.owns_lock()) lock.unlock();
    const std::lock_guard moves(movesMutex_);
    if (!sourceMoved) RestoreReplaced(*target, newName, session);
    // Back or not, the replaced file's fate is settled before its deletion
    // can begin with its last hold.
    dropNote();
  }
  // A failure is reported once the holds are given back.
  if (!lock.owns_lock()) lock.lock();
  std::exception_ptr closeFailure;
  for (const ContextPtr* held : {&source, &target}) {
    if (*held == nullptr) continue;
    try {
      CloseInternal((*held)->Handle, session, true, true);
    } catch (...) {
      if (closeFailure == nullptr) closeFailure = std::current_exception();
    }
  }
  if (failure != nullptr) std::rethrow_exception(failure);
  if (closeFailure != nullptr) std::rethrow_exception(closeFailure);
}

void DedupedFileService::RestoreReplaced(OpenDedupedFileContext& target, const std::string& name,
                                         const WriteSession& session) {
  try {
    target.ReaderWriter->UnmarkForDeletion(name, session);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                      "Failed to bring deduped file %s back after a rename onto it that did not happen; it is deleted",
                      name);
  }
}

}  // namespace QorCore
