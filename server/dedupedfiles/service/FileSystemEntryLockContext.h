#pragma once
// A lock on an entry of the deduped-file tree (a directory, say), held by
// one or more callers: exclusive (1) or shared (2). Creating and opening
// files consult the lock of the file's directory: a caller may create under
// a lock only when it holds it exclusively, and read under it when it holds
// it at all. The table is empty until entry locks are taken; guarded by the
// deduped file service's mutex.

#include "qor/CallerInfo.h"
#include "qor/DedupedFileSystemEntry.h"

#include <cstdint>
#include <vector>

namespace QorCore {

enum FileSystemEntryLockType : int32_t {
  FseltExclusive = 1,
  FseltShared = 2,
};

struct FileSystemEntryLockContext {
  QorDataStructs::DedupedFileSystemEntry Entry{};
  std::vector<QorDataStructs::CallerInfo> LockOwners;
  int32_t LockType = FseltExclusive;
  // The entry's type in storage when it was locked.
  int32_t EntryType = 0;
};

}  // namespace QorCore
