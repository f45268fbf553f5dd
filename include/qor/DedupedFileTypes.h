#pragma once
// The small request types the deduped-file work items carry.
//
// ChunkDescriptor (32 bytes): one run of positions of a deduped file in a
// request. Chunk k's elements (record ids, keys, records) follow the
// RecordsCount of the chunks before it in the request's flat list; writes
// locate a chunk's bytes by Offset and Length, matches and reads use
// StartIndex and RecordsCount.
//
// DedupedFileHandle (12 bytes): an open deduped file as its client knows it,
// the handle and the open mode (1 read/write, 2 read-only).
//
// DedupedFileName: 255 bytes, zero-terminated.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include "qor/DedupedFileInfo.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct ChunkDescriptor {
  uint64_t StartIndex = 0;
  uint64_t RecordsCount = 0;
  uint64_t Offset = 0;
  uint64_t Length = 0;

  bool operator==(const ChunkDescriptor&) const = default;
};

struct DedupedFileHandle {
  uint64_t Handle = 0;
  uint32_t OpenMode = 0;

  bool operator==(const DedupedFileHandle&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(ChunkDescriptor) == 32);
static_assert(offsetof(ChunkDescriptor, RecordsCount) == 8);
static_assert(offsetof(ChunkDescriptor, Offset) == 16);
static_assert(offsetof(ChunkDescriptor, Length) == 24);
static_assert(sizeof(DedupedFileHandle) == 12);
static_assert(offsetof(DedupedFileHandle, OpenMode) == 8);

using DedupedFileName = std::array<char, 255>;

}  // namespace QorDataStructs

typedef QorDataStructs::ChunkDescriptor QorChunkDescriptor;
typedef QorDataStructs::DedupedFileHandle QorDedupedFileHandle;
typedef QorDataStructs::DedupedFileName QorDedupedFileName;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorChunkDescriptor {
  uint64_t StartIndex;
  uint64_t RecordsCount;
  uint64_t Offset;
  uint64_t Length;
} QorChunkDescriptor;
typedef struct QorDedupedFileHandle {
  uint64_t Handle;
  uint32_t OpenMode;
} QorDedupedFileHandle;
#pragma pack(pop)
typedef char QorDedupedFileName[255];
_Static_assert(sizeof(QorChunkDescriptor) == 32, "QorChunkDescriptor");
_Static_assert(sizeof(QorDedupedFileHandle) == 12, "QorDedupedFileHandle");
#endif
