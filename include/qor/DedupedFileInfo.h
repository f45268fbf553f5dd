#pragma once
// The 68-byte record that both asks for a new deduped file and describes an
// entry of the deduped-file tree. Packed, little-endian; an array of them
// steps by 68 bytes.
//
//   offset size field                   creation request      entry information
//      0    4  IndexFileFormat          format to create      header format (5: directory)
//      4    4  BlockSize                bytes per position    header block size (0: directory)
//      8    8  FileSize                 content size, bytes   header file size
//     16    8  BlockCount               positions to reserve  header block count
//     24    8  LastAccessTime           not used              header time
//     32    8  LastModificationTime     not used              header time
//     40    8  LastMetadataChangeTime   not used              header time
//     48    8  FileId                   not used              header file id
//     56    8  Handle                   not used              i64 handle of the open file; -1 from storage
//     64    4  Mode                     not used              open mode (1 read/write, 2 read-only); 0 from storage
//
// Times are signed counts of 100-nanosecond intervals since 1970-01-01 UTC.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include "qor/IndexFileFormat.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "the record travels as a little-endian byte image");

#pragma pack(push, 1)
struct DedupedFileInfo {
  uint32_t IndexFileFormat = 0;
  uint32_t BlockSize = 0;
  uint64_t FileSize = 0;
  uint64_t BlockCount = 0;
  int64_t LastAccessTime = 0;
  int64_t LastModificationTime = 0;
  int64_t LastMetadataChangeTime = 0;
  uint64_t FileId = 0;
  int64_t Handle = -1;
  uint32_t Mode = 0;

  // A creation request: every field it does not use holds its storage value.
  static DedupedFileInfo Request(uint32_t format, uint32_t blockSize, uint64_t fileSize, uint64_t blockCount) {
    DedupedFileInfo info;
    info.IndexFileFormat = format;
    info.BlockSize = blockSize;
    info.FileSize = fileSize;
    info.BlockCount = blockCount;
    return info;
  }

  bool operator==(const DedupedFileInfo&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(DedupedFileInfo) == 68);
static_assert(offsetof(DedupedFileInfo, BlockSize) == 4);
static_assert(offsetof(DedupedFileInfo, FileSize) == 8);
static_assert(offsetof(DedupedFileInfo, BlockCount) == 16);
static_assert(offsetof(DedupedFileInfo, LastAccessTime) == 24);
static_assert(offsetof(DedupedFileInfo, LastModificationTime) == 32);
static_assert(offsetof(DedupedFileInfo, LastMetadataChangeTime) == 40);
static_assert(offsetof(DedupedFileInfo, FileId) == 48);
static_assert(offsetof(DedupedFileInfo, Handle) == 56);
static_assert(offsetof(DedupedFileInfo, Mode) == 64);

}  // namespace QorDataStructs

typedef QorDataStructs::DedupedFileInfo QorDedupedFileInfo;
#else
#include "qor/IndexFileFormat.h"

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorDedupedFileInfo {
  uint32_t IndexFileFormat;
  uint32_t BlockSize;
  uint64_t FileSize;
  uint64_t BlockCount;
  int64_t LastAccessTime;
  int64_t LastModificationTime;
  int64_t LastMetadataChangeTime;
  uint64_t FileId;
  int64_t Handle;
  uint32_t Mode;
} QorDedupedFileInfo;
#pragma pack(pop)
_Static_assert(sizeof(QorDedupedFileInfo) == 68, "QorDedupedFileInfo");
_Static_assert(offsetof(QorDedupedFileInfo, Handle) == 56, "QorDedupedFileInfo");
#endif
