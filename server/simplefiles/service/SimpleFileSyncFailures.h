#pragma once
// The simple files a sync of which failed in this run of the service. A
// failed fsync may have dropped the dirty pages it could not write and marked
// them clean: a later sync of the same file, through the same descriptor or
// another one, then succeeds without them. Such a file is never made durable
// again by this process: every later flush of it fails with the first
// failure, until a new file takes its place or the service restarts (a
// restart reads what really reached the disk).
//
// A file is known by the file system's id of the file within its store (the
// simple-files location or the local location of working copies), so that
// the mark follows it through every rename, of the file or of a directory
// above it, and whatever name is later given to a new file is free of it. A
// file whose store gives no id is known by its path. An entry lasts for the
// process's life unless a new file comes with the same id (ids of removed
// files are reused): one entry per failed file, no more.
//
// The failure a flush then gets: FilesystemException "Simple file <name>
// cannot be made durable until it is deleted or the service restarts: an
// earlier sync of it failed (<the first failure's first line>)", with the
// first failure's errno (its code follows it: 107 for a full disk, else 14);
// without an errno, the first failure's code when it was a
// FilesystemException, else 14.
//
// Thread safety: every operation may run on any thread at once. Empty reads
// one atomic, so that files go unchecked while no sync has failed.

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/files/IFile.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QorCore {

class SimpleFileSyncFailures {
 public:
  // Where a file lives: the ids of two stores are unrelated.
  enum class Store : uint32_t { SimpleFiles = 0, LocalFiles = 1 };

  // Which file `file` is: its store and id, or its path when the store gives
  // no id. Calls the file (GetFileId) for a local file.
  static std::string KeyOf(Store store, QorMisc::Filesystem::IFile& file);

  bool Empty() const { return count_.load(std::memory_order_acquire) == 0; }
  // Marks the file `key` names, keeping the first failure of it.
  void Record(const std::string& key, const std::exception_ptr& failure);
  // The failure a flush of the file `key` names gets, with `name` as the
  // file's name; null when no sync of it failed.
  std::exception_ptr FailureOf(const std::string& key, const std::string& name) const;
  // A new file took the id or the path of `key`: it starts unmarked.
  void Forget(const std::string& key);
  // Marked files (for tests).
  size_t Count() const { return count_.load(); }

 private:
  struct FirstFailure {
    std::string Text;
    int SystemError = 0;
    QorDataStructs::QorErrorCodes Code = QorDataStructs::QorFilesystemError;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, FirstFailure> failures_;
  std::atomic<size_t> count_{0};
};

}  // namespace QorCore
