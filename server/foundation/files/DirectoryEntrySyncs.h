#pragma once
// Shares the syncs of directories' entries among callers that each need the
// names they made in a directory to be durable (group commit per directory).
//
// Stamps order entry changes and syncs: a caller takes a stamp after the
// change of a name returned (a create, a rename, or an open of a name that
// an earlier process may have left unsynced), and MakeDurable with that stamp
// returns once a sync of the directory that BEGAN after the stamp was taken
// has RETURNED. Such a sync covers the change: the change was in the
// directory before the sync started.
//
// At most one sync of a directory runs at a time. A caller whose stamp
// precedes the start of the sync in flight joins it and returns with it; one
// whose stamp does not waits for it to end, and then one of the callers still
// uncovered syncs once for all of them. A sync that returned is remembered,
// so a later call with an older stamp returns at once. (GroupCommit, which
// knows only when a caller called, would make a caller that made its name
// before the running sync began wait for the next one.)
//
// Failures: a failed sync throws the factory's failure to every caller it
// covered (the one that ran it and those that joined it), records nothing as
// synced, and the next call syncs again. Callers that waited behind it
// without being covered start a sync of their own. The directory then owes
// a sync (Owed) until one that began after the failed one returns: a caller
// that retries a change finding nothing left to change (a removal already
// made) still has one to make durable.
//
// What a sync covered is kept for at most kRemembered directories: past
// that the record starts over (directories with a sync in flight or owed
// stay), which costs a later call a sync it could have skipped, never a name
// left unsynced.
//
// Thread safety: every call may be made from any thread at once. No lock is
// held across a sync; syncs of different directories run at the same time.
// Callers wait without a time limit: a sync that never returns holds up the
// callers of its directory.

#include "server/foundation/files/IFileFactory.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QorMisc::Filesystem {

class DirectoryEntrySyncs {
 public:
  static constexpr size_t kRemembered = 4096;

  // `files` must outlive this object.
  explicit DirectoryEntrySyncs(IFileFactory& files) : files_(files) {}
  // Keeps `files` alive as long as this object.
  explicit DirectoryEntrySyncs(std::shared_ptr<IFileFactory> files) : owned_(std::move(files)), files_(*owned_) {}
  DirectoryEntrySyncs(const DirectoryEntrySyncs&) = delete;
  DirectoryEntrySyncs& operator=(const DirectoryEntrySyncs&) = delete;

  // A stamp, never 0, later than every stamp and every sync start before.
  uint64_t Stamp();
  // Returns once the entries of `directory` changed before `stamp` was taken
  // are durable (see above). A sync this call runs is charged to `session`.
  void MakeDurable(const std::string& directory, uint64_t stamp, const WriteSessionId& session = WriteSessionId{});
  // A stamp covering the changes of `directory` a failed sync left undurable
  // (for MakeDurable), or 0 when every sync since has covered them.
  uint64_t Owed(const std::string& directory);
  // Whether the changes of `directory` made before `stamp` was taken are
  // durable: a sync of it that began after the stamp has returned. Runs no
  // sync; false also once the directory's record was forgotten.
  bool Covered(const std::string& directory, uint64_t stamp);

  // Syncs run so far, failed ones included, and callers waiting for a sync
  // another caller runs (tests).
  uint64_t SyncCount();
  size_t WaitingCount();

 private:
  // One sync of a directory; its callers wait on `ended`.
  struct Sync {
    uint64_t start = 0;
    bool done = false;
    std::exception_ptr failure;
    std::condition_variable ended;
  };
  struct Directory {
    // The start stamp of the latest successful sync: it covers every stamp
    // below it.
    uint64_t syncedBefore = 0;
    // Covers the changes of the latest failed sync; owed while not below
    // `syncedBefore`, 0 when none failed.
    uint64_t failedAfter = 0;
    // The sync in flight, or null.
    std::shared_ptr<Sync> running;
  };

  const std::shared_ptr<IFileFactory> owned_;
  IFileFactory& files_;
  std::mutex mutex_;
  uint64_t clock_ = 0;
  uint64_t syncs_ = 0;
  size_t waiting_ = 0;
  std::unordered_map<std::string, Directory> directories_;
};

}  // namespace QorMisc::Filesystem
