#pragma once
// The 311-byte payload of LockFileSystemEntry and UnlockFileSystemEntry
// (codes 65 and 66): the entry as the storage API names it, the caller's
// client id and the lock mode (0 and not read for an unlock). Packed,
// little-endian.

#include "qor/DedupedFileSystemEntry.h"
#include "qor/Uuid.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct FileSystemEntryRequest {
  QorDataStructs::DedupedFileSystemEntry Entry;
  QorDataStructs::Uuid CallerId{};
  int32_t LockMode = 0;
};
#pragma pack(pop)

static_assert(sizeof(FileSystemEntryRequest) == 311);
static_assert(offsetof(FileSystemEntryRequest, CallerId) == 291);
static_assert(offsetof(FileSystemEntryRequest, LockMode) == 307);

}  // namespace QorRemoteCommon::OverNetworkStructures
