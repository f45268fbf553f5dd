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

#include "include/qor/DedupedFileInfo.h"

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
