#pragma once
// The storage space figures the server hands out with its statistics: for the
// data paths and the metadata paths of all storage locations (each summed over
// the locations), the simple-files location and the deduped-files location,
// the bytes used by other files of the volume, the free bytes (available to
// the server) and the bytes of the system's own files. 96 bytes, little-endian.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <bit>
#include <cstddef>
#include <cstdint>

namespace QorMisc {

static_assert(std::endian::native == std::endian::little, "the space record travels as a little-endian image");

#pragma pack(push, 1)
struct SpaceInfo {
  uint64_t DataUsedByOthers = 0;
  uint64_t DataFree = 0;
  uint64_t DataOwn = 0;
  uint64_t MetadataUsedByOthers = 0;
  uint64_t MetadataFree = 0;
  uint64_t MetadataOwn = 0;
  uint64_t SimpleFilesUsedByOthers = 0;
  uint64_t SimpleFilesFree = 0;
  uint64_t SimpleFilesOwn = 0;
  uint64_t DedupedFilesUsedByOthers = 0;
  uint64_t DedupedFilesFree = 0;
  uint64_t DedupedFilesOwn = 0;

  bool operator==(const SpaceInfo&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(SpaceInfo) == 96);
static_assert(offsetof(SpaceInfo, MetadataUsedByOthers) == 24);
static_assert(offsetof(SpaceInfo, SimpleFilesUsedByOthers) == 48);
static_assert(offsetof(SpaceInfo, DedupedFilesUsedByOthers) == 72);
static_assert(offsetof(SpaceInfo, DedupedFilesOwn) == 88);

}  // namespace QorMisc

typedef QorMisc::SpaceInfo QorSpaceInfo;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorSpaceInfo {
  uint64_t DataUsedByOthers;
  uint64_t DataFree;
  uint64_t DataOwn;
  uint64_t MetadataUsedByOthers;
  uint64_t MetadataFree;
  uint64_t MetadataOwn;
  uint64_t SimpleFilesUsedByOthers;
  uint64_t SimpleFilesFree;
  uint64_t SimpleFilesOwn;
  uint64_t DedupedFilesUsedByOthers;
  uint64_t DedupedFilesFree;
  uint64_t DedupedFilesOwn;
} QorSpaceInfo;
#pragma pack(pop)
_Static_assert(sizeof(QorSpaceInfo) == 96, "QorSpaceInfo");
#endif
