#pragma once
// Which bucket directories (the per-check-value directories under a storage
// location's data and metadata roots) are known to last across a power loss,
// so that a new datastore syncs a root only when its bucket's name in it may
// not be durable yet, instead of on every creation.
//
// A directory is known durable once this object made it so: it found it at
// the start and synced its root (Seed), or EnsureDurable created it and the
// file factory synced the root, or found it (made by an earlier attempt whose
// sync failed, or by someone else) and synced the root itself. A directory
// another thread is making durable is not: EnsureDurable waits for that
// thread and, should it fail, makes the directory durable itself. So a caller
// never goes on while the name of its bucket may still be lost.
//
// Relies on the file factory's MakeSurePathExist syncing the parent of every
// directory it creates (the local factory does).
//
// Prepare starts the same work on the global thread pool ahead of need (the
// bucket of a datastore number about to be handed out): a young store then
// creates its datastores without waiting for a root's sync, which costs a
// journal commit. A directory prepared and never used stays empty, as one
// whose datastores were all deleted does.
//
// Failures: the factory's FilesystemException; the directory then stays
// unknown and the next call tries again. A preparation's failure is dropped:
// the EnsureDurable of the datastore that needs the directory meets it again.
//
// Thread safety: every call may come from any thread. The mutex is held only
// to look up and change the state, never across file-system calls.
// Destruction waits for the preparations begun (those not started yet skip
// their work).

#include "server/foundation/files/IFileFactory.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QorFilesystem {

class BucketDirectories {
 public:
  explicit BucketDirectories(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files);
  ~BucketDirectories();
  BucketDirectories(const BucketDirectories&) = delete;
  BucketDirectories& operator=(const BucketDirectories&) = delete;

  // Syncs `root` and counts every directory found in it as durable. For the
  // start, before any datastore is created below `root`.
  void Seed(const std::string& root);

  // Returns once `directory` exists and its name in its parent is durable.
  void EnsureDurable(const std::string& directory, const QorMisc::Filesystem::WriteSessionId& session);

  // Makes `directory` durable as EnsureDurable does, on the global thread
  // pool, unless it is durable or on its way already; returns at once.
  // Without a pool (or when it refuses the task) nothing happens.
  void Prepare(const std::string& directory);

  // Whether EnsureDurable would return at once (tests).
  bool IsKnownDurable(const std::string& directory) const;

 private:
  enum class State { InProgress, Durable };

  const std::shared_ptr<QorMisc::Filesystem::IFileFactory> files_;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::unordered_map<std::string, State> states_;
  // Preparations queued or running; the destructor waits for 0.
  size_t preparing_ = 0;
  bool ending_ = false;
};

}  // namespace QorFilesystem
