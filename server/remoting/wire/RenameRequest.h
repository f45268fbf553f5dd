#pragma once
// The 598-byte payload of Rename (code 67): the entry as it is named now, the
// entry as it is to be named, and the caller's client id. Packed,
// little-endian.

#include "qor/DedupedFileSystemEntry.h"
#include "qor/Uuid.h"

#include <cstddef>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct RenameRequest {
  QorDataStructs::DedupedFileSystemEntry OldEntry;
  QorDataStructs::DedupedFileSystemEntry NewEntry;
  QorDataStructs::Uuid CallerId{};
};
#pragma pack(pop)

static_assert(sizeof(RenameRequest) == 598);
static_assert(offsetof(RenameRequest, NewEntry) == 291);
static_assert(offsetof(RenameRequest, CallerId) == 582);

}  // namespace QorRemoteCommon::OverNetworkStructures
