#pragma once
// The 40 bytes that open a simple-file read or write (codes 43 and 42): the
// file, then one range. With ChunksCount 0 the request moves Size bytes at
// Offset; otherwise Offset and Size are not read and ChunksCount 16-byte
// QorCore::SimpleFileChunk entries follow, whose sizes' low 32 bits add up to
// the bytes moved. A write's data comes after the chunks. Packed,
// little-endian.

#include "server/remoting/wire/SimpleFileRequest.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct SimpleFileIoRequest {
  SimpleFileRequest File;
  uint64_t Offset = 0;
  uint32_t Size = 0;
  uint32_t ChunksCount = 0;
};
#pragma pack(pop)

static_assert(sizeof(SimpleFileIoRequest) == 40);
static_assert(offsetof(SimpleFileIoRequest, Offset) == 24);
static_assert(offsetof(SimpleFileIoRequest, Size) == 32);
static_assert(offsetof(SimpleFileIoRequest, ChunksCount) == 36);

}  // namespace QorRemoteCommon::OverNetworkStructures
