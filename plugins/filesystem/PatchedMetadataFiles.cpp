/*
 * Writes small changes into metadata files that stay open between calls, and puts off the sync
 * until a session, a datastore or a close needs it. Write finds or opens the file's table entry,
 * marks it with the session and writes; the sync calls clear those marks by flushing, and closing
 * also takes the entry out of the table. The table's mutex guards the map and the use order, each
 * entry's own mutex its file and marks. Neither is held while the other is taken, so disk work on
 * one file does not stall the table.
 */
#include "plugins/filesystem/PatchedMetadataFiles.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <exception>
#include <limits>

namespace QorFilesystem {

using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::OpenMode;
using QorMisc::Filesystem::WriteSessionId;

PatchedMetadataFiles::PatchedMetadataFiles(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
                                           size_t maximumOpen)
    : files_(std::move(files)), maximumOpen_(maximumOpen == 0 ? 1 : maximumOpen) {}

// An exception leaving a destructor would end the process, so the failure is logged here. SyncAll
// passes on just the first one.
PatchedMetadataFiles::~PatchedMetadataFiles() {
  try {
    SyncAll();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e,
                      "Failed to sync the patched datastore metadata files");
  }
}

void PatchedMetadataFiles::Write(uint64_t datastoreId, const std::string& path, const WriteSessionId& session,
                                 const std::vector<Patch>& patches, bool* begun) {
  OpenFilePtr victim;
  for (;;) {
    OpenFilePtr file;
    {
      // The slot is filled before the file is opened, so that a slow open happens under the
      // entry's mutex alone.
      std::lock_guard lock(mutex_);
      OpenFilePtr& slot = open_[datastoreId];
      if (!slot) {
        slot = std::make_shared<OpenFile>();
        slot->DatastoreId = datastoreId;
      }
      file = slot;
      file->LastUse = ++useCounter_;
      // The new entry already counts. With a maximum of 2 and files last used at 1 and 2, a third
      // gets 3, the size 3 exceeds 2, and the file used at 1 becomes the victim.
      if (!victim && open_.size() > maximumOpen_) {
        uint64_t oldest = std::numeric_limits<uint64_t>::max();
        for (const auto& [id, candidate] : open_) {
          // A failed file cannot be closed: it keeps its descriptor.
          if (candidate->Failed.load(std::memory_order_acquire)) continue;
          if (candidate != file && candidate->LastUse < oldest) {
            oldest = candidate->LastUse;
            victim = candidate;
          }
        }
      }
    }

    std::unique_lock hold(file->Mutex);
    if (file->Closed) {
      // Closed by a release meanwhile: the next round opens the file anew.
      hold.unlock();
      std::lock_guard lock(mutex_);
      const auto found = open_.find(datastoreId);
      // Another thread may have put a fresh entry under this id already; erasing that one would
      // lose track of an open file.
      if (found != open_.end() && found->second == file) open_.erase(found);
      continue;
    }
    // Entries that can no longer be made durable take no more changes.
    if (file->Failure) std::rethrow_exception(file->Failure);
    if (!file->File) {
      try {
        file->File = files_->OpenOrCreateFile(path, OpenMode::Write, CreateMode::OpenExisting, session);
        file->Size = file->File->GetSize();
      } catch (...) {
        file->File.reset();
        file->Closed = true;
        hold.unlock();
        std::lock_guard lock(mutex_);
        const auto found = open_.find(datastoreId);
        if (found != open_.end() && found->second == file) open_.erase(found);
        throw;
      }
    }
    for (const Patch& patch : patches) {
      // Subtracting avoids the wrap that adding offset and length could cause. With size 100,
      // offset 90 and length 20, 20 exceeds the remaining 10 and the patch is refused.
      if (patch.Offset > file->Size || patch.Length > file->Size - patch.Offset) {
        throw QorMisc::InvalidOperationException("Invalid record metadata offset");
      }
    }
    // Marked before the first write, so a write that fails halfway still leaves the file due for
    // this session's sync.
    if (!patches.empty()) file->DirtyFor.insert(session);
    if (begun != nullptr) *begun = true;
    for (const Patch& patch : patches) {
      file->File->Write(patch.Offset, patch.Length, patch.Bytes, FileIoOrigin::Start);
    }
    break;
  }

  // The loop has released the written file's mutex by now, so closing the victim never holds two
  // entries at once.
  if (!victim) return;
  try {
    Close(victim);
  } catch (const std::exception& e) {
    // It stays open, marked and failed: its sessions' syncs throw this.
    QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e,
                      "Failed to sync the metadata file of datastore %llu", victim->DatastoreId);
  }
}

// Must be called from a catch block with the file's mutex held: it stores the exception in flight
// and the bare throw passes it on.
void PatchedMetadataFiles::Fail(OpenFile& file) {
  file.Failure = std::current_exception();
  file.Failed.store(true, std::memory_order_release);
  throw;
}

void PatchedMetadataFiles::Sync(OpenFile& file) {
  std::lock_guard hold(file.Mutex);
  if (file.Failure) std::rethrow_exception(file.Failure);
  if (file.Closed || !file.File || file.DirtyFor.empty()) return;
  std::set<WriteSessionId> sessions;
  sessions.swap(file.DirtyFor);
  try {
    file.File->Flush();
  } catch (...) {
    // The marks stay so that each of these sessions' flushes fails too.
    file.DirtyFor.merge(sessions);
    Fail(file);
  }
}

void PatchedMetadataFiles::Close(const OpenFilePtr& file) {
  {
    std::lock_guard hold(file->Mutex);
    if (file->Closed) return;
    if (file->Failure) std::rethrow_exception(file->Failure);
    // Closing syncs; a failed close leaves the file in the table, marked
    // and failed.
    if (file->File) {
      try {
        file->File->Close();
      } catch (...) {
        Fail(*file);
      }
    }
    file->File.reset();
    file->DirtyFor.clear();
    // Set before the entry leaves the table: a Write that fetched it earlier sees this and starts
    // over with a new entry.
    file->Closed = true;
  }
  std::lock_guard lock(mutex_);
  const auto found = open_.find(file->DatastoreId);
  if (found != open_.end() && found->second == file) open_.erase(found);
}

void PatchedMetadataFiles::SyncSession(const WriteSessionId& session) {
  std::vector<OpenFilePtr> files;
  {
    std::lock_guard lock(mutex_);
    files.reserve(open_.size());
    for (const auto& [id, file] : open_) files.push_back(file);
  }
  std::exception_ptr failure;
  for (const OpenFilePtr& file : files) {
    {
      std::lock_guard hold(file->Mutex);
      // Waiting for the mutex also waits for a flush another session has running. A missing mark
      // afterwards means the patches are synced, since a failed flush puts the marks back.
      if (file->DirtyFor.count(session) == 0) continue;
    }
    try {
      Sync(*file);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void PatchedMetadataFiles::SyncDatastore(uint64_t datastoreId) {
  OpenFilePtr file;
  {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(datastoreId);
    if (found == open_.end()) return;
    file = found->second;
  }
  Sync(*file);
}

void PatchedMetadataFiles::Release(uint64_t datastoreId) {
  OpenFilePtr file;
  {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(datastoreId);
    if (found == open_.end()) return;
    file = found->second;
  }
  Close(file);
}

void PatchedMetadataFiles::SyncAll() {
  std::vector<OpenFilePtr> files;
  {
    // Close erases from the table, so the loop below runs over a copy.
    std::lock_guard lock(mutex_);
    for (const auto& [id, file] : open_) files.push_back(file);
  }
  std::exception_ptr failure;
  for (const OpenFilePtr& file : files) {
    try {
      Close(file);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

size_t PatchedMetadataFiles::OpenCount() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace QorFilesystem
