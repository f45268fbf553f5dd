#pragma once
// One open deduped file of the deduped file service: its reader/writer and
// who holds it. Always held through a shared pointer: the open-file table,
// a data operation in progress and the deletion queue may each keep it.
//
// Holders: the writer (Owner, for a file created or opened read/write; empty
// otherwise), the read-only openers (at most one per caller id), and the
// relative holds of cumulative files (RelativeOpenCount, which also keeps a
// file waiting for deletion in the table). Guarded by the service's mutex;
// the reader/writer guards itself.

#include "qor/CallerInfo.h"
#include "server/dedupedfiles/formats/IDedupedFileReaderWriter.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

namespace QorCore {

// Orders callers by the bytes of their caller id.
struct CallerIdLess {
  bool operator()(const QorDataStructs::CallerInfo& left, const QorDataStructs::CallerInfo& right) const {
    return std::memcmp(left.CallerId.Bytes.data(), right.CallerId.Bytes.data(), left.CallerId.Bytes.size()) < 0;
  }
};

// No caller: both ids all zero.
inline bool IsEmptyCaller(const QorDataStructs::CallerInfo& caller) {
  return caller.CallerId.IsNil() && caller.SessionId.IsNil();
}

struct OpenDedupedFileContext {
  std::unique_ptr<DedupedFileIo::IDedupedFileReaderWriter> ReaderWriter;
  QorDataStructs::CallerInfo Owner{};
  std::set<QorDataStructs::CallerInfo, CallerIdLess> ReadOnlySessions;
  uint64_t Handle = UINT64_MAX;
  // 1 read/write, 2 read-only.
  uint32_t Mode = 0;
  uint32_t RelativeOpenCount = 0;
  // In the deletion queue, waiting for the deletion thread.
  bool QueuedForDeletion = false;
};

}  // namespace QorCore
