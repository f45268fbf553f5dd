#pragma once
// The metadata files of committed datastores whose record entries were
// patched in place (reference counts), kept open until their patches are
// synced: a patch is one positioned write of each changed entry through the
// file factory, with no mapping, copy or sync per change. Which write
// sessions patched a file since it was last synced is remembered, so that a
// session's flush syncs exactly the files it changed.
//
// A file stays open (and so exclusively locked against other opens through a
// file factory) from its first patch until it is synced and closed: by
// Release (before anything else opens, rewrites, renames or removes the
// datastore's files), by SyncAll, or when more than `maximumOpen` files are
// open (the least recently patched file whose sync never failed is synced and
// closed first; its failure is logged). SyncSession and SyncDatastore sync
// but keep the files open. Whoever replaces or removes a datastore's files
// must Release it first: a file replaced behind its back (by another process)
// would keep taking patches in the replaced file.
//
// Failures: the file factory's FilesystemException (code 14). A failed patch
// may have written some entries; the file stays dirty for its sessions. A
// failed sync (a flush, or the sync of a close; any failed close counts) is
// final until the process restarts: after fsync reports an error the kernel
// may have dropped the unwritten pages and marked them clean, so a later
// sync, on this descriptor or on a new one, would report success without the
// lost entries. The file keeps that failure: it stays in the table with its
// sessions' marks (and its descriptor and lock, unless the failed close
// released them), so no later patch opens it anew; every later sync that
// covers it (SyncSession of a marked session, SyncDatastore, Release,
// SyncAll) throws that failure, and so does every later Write to it, before
// writing anything (a session refused so is not marked: nothing of it was
// written). It is never chosen to be closed past the limit, and it counts
// towards the limit. So until the restart the datastore's counts cannot
// change, and nothing that releases the file first (whole-metadata updates,
// compaction, deletion) can touch its files; other files work on as before.
//
// Thread safety: every operation may be called from any thread. Patches of
// one datastore must come one at a time (the datastore's write lock); the
// files of different datastores are patched and synced in parallel, and a
// sync never holds the table's mutex while it waits for the disk.

#include "server/foundation/files/IFileFactory.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QorFilesystem {

class PatchedMetadataFiles {
 public:
  static constexpr size_t DefaultMaximumOpen = 256;

  // One entry's new bytes at its offset in the metadata file.
  struct Patch {
    uint64_t Offset = 0;
    const void* Bytes = nullptr;
    uint64_t Length = 0;
  };

  PatchedMetadataFiles(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
                       size_t maximumOpen = DefaultMaximumOpen);
  // Syncs and closes every file; failures are logged.
  ~PatchedMetadataFiles();
  PatchedMetadataFiles(const PatchedMetadataFiles&) = delete;
  PatchedMetadataFiles& operator=(const PatchedMetadataFiles&) = delete;

  // Writes the patches into datastore `datastoreId`'s metadata file at
  // `path` for `session`. Every patch is checked against the file's length
  // first: one that reaches past it throws InvalidOperationException "Invalid
  // record metadata offset" and nothing is written. A file whose sync failed
  // throws that failure and nothing is written. `begun` (may be null) is
  // set once the first patch is about to be written: a failure after that
  // may have left any of the patches written.
  void Write(uint64_t datastoreId, const std::string& path, const QorMisc::Filesystem::WriteSessionId& session,
             const std::vector<Patch>& patches, bool* begun = nullptr);
  // Syncs every file the session patched since its last sync; the first
  // failure is thrown after all were tried.
  void SyncSession(const QorMisc::Filesystem::WriteSessionId& session);
  // Syncs the datastore's file when it has unsynced patches (a failed file
  // throws its failure).
  void SyncDatastore(uint64_t datastoreId);
  // Syncs and closes the datastore's file, if open; a failed file throws its
  // failure and stays open.
  void Release(uint64_t datastoreId);
  // Syncs and closes every file; the first failure is thrown after all were
  // tried, and the failed files stay open.
  void SyncAll();

  // For tests: the files open now.
  size_t OpenCount();

 private:
  struct OpenFile {
    std::mutex Mutex;
    uint64_t DatastoreId = 0;
    std::unique_ptr<QorMisc::Filesystem::IFile> File;
    uint64_t Size = 0;
    bool Closed = false;
    uint64_t LastUse = 0;
    std::set<QorMisc::Filesystem::WriteSessionId> DirtyFor;
    // The failure of a sync or close, kept for good (see Failures above).
    std::exception_ptr Failure;
    // Set with Failure; read under the table's mutex to pass the file over
    // when choosing what to close past the limit.
    std::atomic<bool> Failed{false};
  };
  using OpenFilePtr = std::shared_ptr<OpenFile>;

  // Syncs an open file and forgets every session's mark on success.
  static void Sync(OpenFile& file);
  // Syncs and closes it, then takes it out of the table.
  void Close(const OpenFilePtr& file);
  // Keeps the failure being handled for the file (under its mutex) and
  // rethrows it.
  [[noreturn]] static void Fail(OpenFile& file);

  const std::shared_ptr<QorMisc::Filesystem::IFileFactory> files_;
  const size_t maximumOpen_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, OpenFilePtr> open_;
  uint64_t useCounter_ = 0;
};

}  // namespace QorFilesystem
