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
// open (the least recently patched one is synced and closed first). SyncSession
// and SyncDatastore sync but keep the files open. Whoever replaces or removes
// a datastore's files must Release it first: a file replaced behind its back
// (by another process) would keep taking patches in the replaced file.
//
// Failures: the file factory's FilesystemException (code 14). A failed patch
// may have written some entries; the file stays dirty for its sessions. A
// failed sync leaves the sessions' marks in place, so a later sync tries
// again. A file whose close failed is forgotten; the failure is thrown.
//
// Thread safety: every operation may be called from any thread. Patches of
// one datastore must come one at a time (the datastore's write lock); the
// files of different datastores are patched and synced in parallel, and a
// sync never holds the table's mutex while it waits for the disk.

#include "server/foundation/files/IFileFactory.h"

#include <cstdint>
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
  // record metadata offset" and nothing is written.
  void Write(uint64_t datastoreId, const std::string& path, const QorMisc::Filesystem::WriteSessionId& session,
             const std::vector<Patch>& patches);
  // Syncs every file the session patched since its last sync.
  void SyncSession(const QorMisc::Filesystem::WriteSessionId& session);
  // Syncs the datastore's file when it has unsynced patches.
  void SyncDatastore(uint64_t datastoreId);
  // Syncs and closes the datastore's file, if open.
  void Release(uint64_t datastoreId);
  // Syncs and closes every file; the first failure is thrown after all were
  // tried.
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
  };
  using OpenFilePtr = std::shared_ptr<OpenFile>;

  // Syncs an open file and forgets every session's mark on success.
  static void Sync(OpenFile& file);
  // Syncs and closes it, then takes it out of the table.
  void Close(const OpenFilePtr& file);

  const std::shared_ptr<QorMisc::Filesystem::IFileFactory> files_;
  const size_t maximumOpen_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, OpenFilePtr> open_;
  uint64_t useCounter_ = 0;
};

}  // namespace QorFilesystem
