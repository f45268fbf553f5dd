#pragma once
// The 4131-byte payload of ListDedupeFiles (code 55): at most MaxFiles
// entries from position Cursor of the directory Path, three u8 selectors of
// the deduped-file service (files, directories, recursive), and the caller's
// client id. Path is NUL-terminated within its field. Packed, little-endian.

#include "qor/Uuid.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct ListDedupeFilesRequest {
  static constexpr size_t PathCapacity = 4096;

  uint64_t MaxFiles = 0;
  uint64_t Cursor = 0;
  uint8_t Flag1 = 0;
  uint8_t Flag2 = 0;
  uint8_t Flag3 = 0;
  char Path[PathCapacity] = {};
  QorDataStructs::Uuid CallerId{};
};
#pragma pack(pop)

static_assert(sizeof(ListDedupeFilesRequest) == 4131);
static_assert(offsetof(ListDedupeFilesRequest, Cursor) == 8);
static_assert(offsetof(ListDedupeFilesRequest, Flag1) == 16);
static_assert(offsetof(ListDedupeFilesRequest, Flag3) == 18);
static_assert(offsetof(ListDedupeFilesRequest, Path) == 19);
static_assert(offsetof(ListDedupeFilesRequest, CallerId) == 4115);

}  // namespace QorRemoteCommon::OverNetworkStructures
