#pragma once
// One entry of the deduped-file tree as the storage API names it: 291 packed
// little-endian bytes.
//     0 char Name[255]     NUL-terminated, relative to the deduped-files root
//   255 i32  EntryType     1 file, 2 directory
//   259 i64  LastAccessTime, LastModificationTime, LastMetadataChangeTime:
//            100-nanosecond intervals since 1970-01-01 UTC
//   283 u64  FileId
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "the record travels as a little-endian byte image");

enum DedupedFileSystemEntryType : int32_t {
  DfsetFile = 1,
  DfsetDirectory = 2,
};

#pragma pack(push, 1)
struct DedupedFileSystemEntry {
  static constexpr size_t NameCapacity = 255;

  char Name[NameCapacity] = {};
  int32_t EntryType = 0;
  int64_t LastAccessTime = 0;
  int64_t LastModificationTime = 0;
  int64_t LastMetadataChangeTime = 0;
  uint64_t FileId = 0;

  // An entry for `name` of `entryType`: every other field zero. A name
  // longer than 254 bytes is cut so that the field stays NUL-terminated.
  static DedupedFileSystemEntry Named(std::string_view name, int32_t entryType) {
    DedupedFileSystemEntry entry;
    const size_t length = std::min(name.size(), NameCapacity - 1);
    std::memcpy(entry.Name, name.data(), length);
    entry.EntryType = entryType;
    return entry;
  }
  static DedupedFileSystemEntry Directory(std::string_view name) { return Named(name, DfsetDirectory); }
};
#pragma pack(pop)
static_assert(sizeof(DedupedFileSystemEntry) == 291);
static_assert(offsetof(DedupedFileSystemEntry, EntryType) == 255);
static_assert(offsetof(DedupedFileSystemEntry, LastAccessTime) == 259);
static_assert(offsetof(DedupedFileSystemEntry, LastMetadataChangeTime) == 275);
static_assert(offsetof(DedupedFileSystemEntry, FileId) == 283);

}  // namespace QorDataStructs

typedef QorDataStructs::DedupedFileSystemEntry QorDedupedFileSystemEntry;
#else
#include <stdint.h>

typedef enum QorDedupedFileSystemEntryType {
  DfsetFile = 1,
  DfsetDirectory = 2,
} QorDedupedFileSystemEntryType;

#pragma pack(push, 1)
typedef struct QorDedupedFileSystemEntry {
  char Name[255];
  int32_t EntryType; /* DfsetFile or DfsetDirectory */
  int64_t LastAccessTime;
  int64_t LastModificationTime;
  int64_t LastMetadataChangeTime;
  uint64_t FileId;
} QorDedupedFileSystemEntry;
#pragma pack(pop)
_Static_assert(sizeof(QorDedupedFileSystemEntry) == 291, "QorDedupedFileSystemEntry");
#endif
