// The deletion queue of the deduped file service: files marked for deletion
// wait there until the deletion thread releases their records and removes
// them; at start the queue is filled from the deletion folder.

#include "server/dedupedfiles/service/DedupedFileService.h"

#include "server/datastores/collections/BlockingCollectionException.h"
#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/DeletionName.h"
#include "server/dedupedfiles/formats/MoveNote.h"
#include "server/dedupedfiles/formats/ReleaseJournal.h"
#include "server/dedupedfiles/formats/ReplacedFileNote.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace QorCore {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

}  // namespace

void DedupedFileService::QueueForDeletion(const ContextPtr& context) {
  if (!context->ReadOnlySessions.empty() || !IsEmptyCaller(context->Owner)) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Cannot delete file %s that still has external owners", context->ReaderWriter->GetName()),
        QorDataStructs::QorFileSystemEntryInvalidLockOwner);
  }
  {
    std::lock_guard lock(deletionMutex_);
    if (stopped_.load()) throw QorMisc::BlockingCollectionAddingCompletedException();
    deletionQueue_.push_back(context);
  }
  deletionChanged_.notify_all();
  context->QueuedForDeletion = true;
}

void DedupedFileService::FinishInterruptedReleases(const std::string& rootPath,
                                                   const DedupedFileIo::ReaderWriterServices& services) {
  try {
    std::string root = rootPath;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    DedupedFileIo::ReleaseJournal::FinishInterrupted(
        services.Files, DedupedFileIo::JoinRoot(root, DedupedFileIo::GetDeletionFolderName()), services.RefCounter);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "%s",
                      "Failed to finish the interrupted releases of deleted deduped files");
    // Unread journals may record changes cut short: counts changed before a
    // start finishes them would be written over by it.
    throw;
  }
}

void DedupedFileService::FillDeletionQueue() {
  std::vector<std::string> entries;
  const auto list = [&] {
    try {
      uint64_t cursor = 0;
      entries = services_.SimpleFiles.ListSimpleFiles(
          QorDataStructs::Uuid{}, DedupedFileIo::JoinRoot(rootPath_, DedupedFileIo::GetDeletionFolderName()), true,
          false, false, std::numeric_limits<uint64_t>::max(), cursor);
      return true;
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "%s",
                        "Failed to list the deduped files waiting for deletion");
      return false;
    }
  };
  if (!list()) return;
  // Moves cut short are settled first: what the folder holds may change.
  const SettledMoves settled = SettleMoves(entries);
  if (settled.Found && !list()) return;
  std::unordered_set<std::string> back = BringBackReplacedFiles(entries);
  back.insert(settled.Kept.begin(), settled.Kept.end());
  // A side file whose move could not be settled may belong to an index
  // outside the folder.
  if (settled.Kept.empty()) RemoveOrphanedSideFiles(entries);
  for (const std::string& entry : entries) {
    // A cumulative file's side files go with it, as does a release journal;
    // the running server's lock on the location lies here too.
    if (DedupedFileIo::EntryMetadataFiles::IsSideFileName(entry) ||
        DedupedFileIo::EntryMetadataFiles::IsDirectoryMetadataFileName(entry) ||
        DedupedFileIo::ReleaseJournal::IsJournalFileName(entry) ||
        DedupedFileIo::ReplacedFileNote::IsNoteFileName(entry) || DedupedFileIo::MoveNote::IsNoteFileName(entry) ||
        QorMisc::Filesystem::DataFolderLock::IsLockFile(entry) || back.count(entry) != 0) {
      continue;
    }
    const std::string name = DedupedFileIo::GetDeletionFolderName() + "\\" + entry;
    ContextPtr context;
    try {
      context = std::make_shared<OpenDedupedFileContext>();
      context->ReaderWriter = readerWriterFactory_->OpenReaderWriter(name, QorDataStructs::CallerInfo::None(), 2);
      context->RelativeOpenCount = 1;
      context->ReaderWriter->Load();
      std::lock_guard lock(mutex_);
      Insert(context);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to open file %s for deletion",
                        entry);
      continue;
    }
    std::lock_guard lock(deletionMutex_);
    deletionQueue_.push_back(context);
    context->QueuedForDeletion = true;
  }
}

namespace {

// Whether a name a move note holds is one the service gives: a client name,
// or one directly in the deletion folder.
bool DfdIsMovedName(const std::string& name, const std::string& root) {
  if (DedupedFileIo::IsInDeletionFolder(name)) {
    const std::string_view rest = std::string_view(name).substr(DedupedFileIo::DeletionFolderName.size());
    return rest.size() > 1 && rest[0] == '\\' && rest.find_first_of("\\/", 1) == std::string_view::npos &&
           rest != "\\." && rest != "\\..";
  }
  try {
    DedupedFileIo::CheckClientName(name, root);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

DedupedFileService::SettledMoves DedupedFileService::SettleMoves(const std::vector<std::string>& entries) {
  SettledMoves settled;
  const std::string folder = DedupedFileIo::GetDeletionFolderName() + "\\";
  std::vector<std::string> notes;
  for (const std::string& entry : entries) {
    if (DedupedFileIo::MoveNote::IsNoteFileName(entry)) notes.push_back(entry);
  }
  // Newest first: a note an earlier move failed to remove may name what a
  // later move reused (its side files left under the old name); that move's
  // own note gives them to their file before the earlier one is read.
  DedupedFileIo::MoveNote::SortNewestFirst(notes);
  for (const std::string& entry : notes) {
    settled.Found = true;
    const std::string notePath = DedupedFileIo::JoinRoot(rootPath_, folder + entry);
    std::optional<DedupedFileIo::MoveNote> note;
    try {
      note = DedupedFileIo::MoveNote::Read(services_.Files, notePath);
      if (note.has_value() && DfdIsMovedName(note->From, rootPath_) && DfdIsMovedName(note->To, rootPath_)) {
        if (note->Settle(services_.SimpleFiles, rootPath_)) {
          QOR_LOG(LogService::DedupedFileService, LogSeverity::Info,
                  "The side files of deduped file %s, moved to %s when the process ended, are with it again",
                  note->From, note->To);
        }
        RelinkMoved(*note);
      }
      DedupedFileIo::MoveNote::Remove(services_.Files, notePath);
    } catch (const std::exception& e) {
      // The file stays as it is, its note kept for a later start: neither
      // its index nor its side files may be taken for a deleted file's.
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                        "Failed to settle the move of a deduped file cut short (%s); it is left for the next start",
                        entry);
      settled.Kept.insert(entry);
      if (note.has_value()) {
        for (const std::string* name : {&note->From, &note->To}) {
          if (DedupedFileIo::IsInDeletionFolder(*name) && name->size() > folder.size()) {
            settled.Kept.insert(name->substr(folder.size()));
          }
        }
      }
    }
  }
  return settled;
}

void DedupedFileService::RelinkMoved(const DedupedFileIo::MoveNote& note) {
  const bool atFrom = services_.SimpleFiles.SimpleFileExists(DedupedFileIo::JoinRoot(rootPath_, note.From));
  if (atFrom == services_.SimpleFiles.SimpleFileExists(DedupedFileIo::JoinRoot(rootPath_, note.To))) return;
  const std::string& name = atFrom ? note.From : note.To;
  // Only a cumulative file has relatives, and bitmaps (joined to its index
  // by now): a file of another format is not opened.
  using Cumulative = DedupedFileIo::DedupedFileReaderWriterCumulativeBase;
  if (!services_.SimpleFiles.SimpleFileExists(Cumulative::PathsOf(rootPath_, name).Present)) return;
  const auto file = readerWriterFactory_->OpenReaderWriter(name, QorDataStructs::CallerInfo::None(), 2);
  auto close = QorMisc::OnScopeExit([&] {
    try {
      file->Close();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e, "Failed to close deduped file %s",
                        name);
    }
  });
  auto* cumulative = dynamic_cast<Cumulative*>(file.get());
  if (cumulative == nullptr) return;
  cumulative->RelinkAfterMove(atFrom ? note.To : note.From, QorRemoteCommon::WriteSession::None());
}

void DedupedFileService::RemoveOrphanedSideFiles(const std::vector<std::string>& entries) {
  const std::unordered_set<std::string> present(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    if (!DedupedFileIo::EntryMetadataFiles::IsSideFileName(entry)) continue;
    // The side file's suffix is its last dot's: what comes before names its
    // index.
    const size_t dot = entry.rfind('.');
    if (dot == std::string::npos || present.count(entry.substr(0, dot)) != 0) continue;
    try {
      services_.SimpleFiles.DeleteSimpleFile(
          DedupedFileIo::JoinRoot(rootPath_, DedupedFileIo::GetDeletionFolderName() + "\\" + entry));
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                        "Failed to remove %s, left in the deletion folder by a deleted deduped file", entry);
    }
  }
}

std::unordered_set<std::string> DedupedFileService::BringBackReplacedFiles(const std::vector<std::string>& entries) {
  std::unordered_set<std::string> back;
  for (const std::string& entry : entries) {
    if (!DedupedFileIo::ReplacedFileNote::IsNoteFileName(entry)) continue;
    const std::string indexEntry = entry.substr(0, entry.size() - DedupedFileIo::ReplacedFileNote::Extension.size());
    const std::string deletionName = DedupedFileIo::GetDeletionFolderName() + "\\" + indexEntry;
    const std::string indexPath = DedupedFileIo::JoinRoot(rootPath_, deletionName);
    const std::string notePath = DedupedFileIo::ReplacedFileNote::PathOf(indexPath);
    // Until the note is known to guard nothing that could still come back, a
    // failure (storage failing for a while) keeps the file from deletion: a
    // later start tries again, rather than deleting the file of a rename
    // that never happened.
    bool mayComeBack = true;
    try {
      const std::optional<std::string> name = DedupedFileIo::ReplacedFileNote::Read(services_.Files, notePath);
      // The rename onto the file did not complete when the file is still
      // here, no release of its records has begun, and nothing took its name.
      mayComeBack = name.has_value() && !name->empty() && !DedupedFileIo::IsInDeletionFolder(*name) &&
                    services_.SimpleFiles.SimpleFileExists(indexPath) &&
                    !services_.Files.FileExists(DedupedFileIo::ReleaseJournal::PathOf(indexPath),
                                                QorMisc::Filesystem::WriteSessionId{});
      if (mayComeBack) {
        // A name no client could give will not become one.
        mayComeBack = false;
        DedupedFileIo::CheckClientName(*name, rootPath_);
        // Looking at the name can fail only with the storage: the file waits.
        mayComeBack = true;
        mayComeBack = GetEntryType(*name) == 0;
        if (mayComeBack) {
          // The move into the folder goes index first: a crash before its
          // side files followed left them under the name, where no index is.
          // They join the index again, or the move back would discard them
          // (or refuse to overwrite them).
          using Cumulative = DedupedFileIo::DedupedFileReaderWriterCumulativeBase;
          const Cumulative::Paths atName = Cumulative::PathsOf(rootPath_, *name);
          const Cumulative::Paths atIndex = Cumulative::PathsOf(rootPath_, deletionName);
          for (const auto side : {&Cumulative::Paths::Present, &Cumulative::Paths::Own, &Cumulative::Paths::Metadata}) {
            const std::string& left = atName.*side;
            const std::string& joined = atIndex.*side;
            if (!services_.SimpleFiles.SimpleFileExists(left) || services_.SimpleFiles.SimpleFileExists(joined)) {
              continue;
            }
            const auto code = services_.SimpleFiles.RenameSimpleFile(left, joined);
            if (code != QorDataStructs::QorNoError) {
              throw QorMisc::InvalidOperationException(
                  QorMisc::FormatString("Failed to move %s back beside its deduped file", left), code);
            }
          }
          const auto file = readerWriterFactory_->OpenReaderWriter(deletionName, QorDataStructs::CallerInfo::None(), 2);
          file->Load();
          const QorRemoteCommon::WriteSession& none = QorRemoteCommon::WriteSession::None();
          if (file->IsMarkedForDeletion()) {
            file->UnmarkForDeletion(*name, none);
          } else {
            file->Rename(*name, none, false);
          }
          file->Close();
          back.insert(indexEntry);
          mayComeBack = false;
          QOR_LOG(LogService::DedupedFileService, LogSeverity::Info,
                  "Deduped file %s, replaced by a rename that did not complete, is back under its name", *name);
        }
      }
      DedupedFileIo::ReplacedFileNote::Remove(services_.Files, notePath);
    } catch (const std::exception& e) {
      if (mayComeBack) {
        back.insert(indexEntry);
        QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                          "Failed to bring back the deduped file replaced by a rename that did not complete (%s); "
                          "it is kept in the deletion folder with its note, for the next start to bring back",
                          indexEntry);
      } else {
        QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                          "Failed to bring back the deduped file replaced by a rename that did not complete (%s)",
                          indexEntry);
      }
    }
  }
  return back;
}

void DedupedFileService::DeleteQueued(const ContextPtr& context, const char* functionName) {
  try {
    context->ReaderWriter->Delete(QorRemoteCommon::WriteSession::None());
    std::lock_guard lock(mutex_);
    openFiles_.erase(context->Handle);
  } catch (const std::exception& e) {
    if (auto* writer = QorLogger::LogWriter::GetInstance();
        writer != nullptr && writer->IsEnabled(LogSeverity::Error)) {
      writer->WriteException(LogService::DedupedFileService, functionName, LogSeverity::Error,
                             QorMisc::FormatString("Failed to delete file %s", context->ReaderWriter->GetName()), e);
    }
  }
}

void DedupedFileService::DeletionLoop() {
  std::unique_lock lock(deletionMutex_);
  while (true) {
    deletionChanged_.wait(lock, [this] { return stopped_.load() || (!deletionPaused_ && !deletionQueue_.empty()); });
    // Files still queued at a stop stay in the deletion folder.
    if (stopped_.load()) return;
    ContextPtr context = std::move(deletionQueue_.front());
    deletionQueue_.pop_front();
    deletionBusy_ = true;
    lock.unlock();
    DeleteQueued(context, "QorCore::DedupedFileService::DeletionLoop");
    context.reset();
    lock.lock();
    deletionBusy_ = false;
    deletionChanged_.notify_all();
  }
}

void DedupedFileService::ForceDeletion() {
  std::lock_guard force(forceDeletionMutex_);
  {
    std::unique_lock lock(deletionMutex_);
    if (stopped_.load()) {
      throw QorMisc::InvalidOperationException("The deduped file service has been stopped",
                                               QorDataStructs::QorInvalidOperation);
    }
    // The file the loop deletes now is done before this returns.
    deletionPaused_ = true;
    deletionChanged_.wait(lock, [this] { return !deletionBusy_; });
  }
  auto resume = QorMisc::OnScopeExit([this] {
    {
      std::lock_guard lock(deletionMutex_);
      deletionPaused_ = false;
    }
    deletionChanged_.notify_all();
  });
  while (true) {
    ContextPtr context;
    {
      std::lock_guard lock(deletionMutex_);
      if (deletionQueue_.empty()) break;
      context = std::move(deletionQueue_.front());
      deletionQueue_.pop_front();
    }
    DeleteQueued(context, "QorCore::DedupedFileService::ForceDeletion");
  }
}

void DedupedFileService::StartDeletionThread() {
  deletionThread_ = std::thread([this] { DeletionLoop(); });
}

void DedupedFileService::StopDeletionThread() {
  {
    std::lock_guard lock(deletionMutex_);
    stopped_.store(true);
  }
  deletionChanged_.notify_all();
  if (deletionThread_.joinable() && deletionThread_.get_id() != std::this_thread::get_id()) {
    deletionThread_.join();
  }
}

}  // namespace QorCore
