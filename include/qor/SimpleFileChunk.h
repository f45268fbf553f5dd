#pragma once
// One range of a chunked simple-file transfer, 16 bytes as it travels: the
// file offset and the byte count, of which the low 32 bits are used.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

namespace QorCore {

#pragma pack(push, 1)
struct SimpleFileChunk {
  uint64_t Offset = 0;
  uint64_t Size = 0;

  bool operator==(const SimpleFileChunk&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(SimpleFileChunk) == 16);
static_assert(offsetof(SimpleFileChunk, Size) == 8);

}  // namespace QorCore

typedef QorCore::SimpleFileChunk QorSimpleFileChunk;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorSimpleFileChunk {
  uint64_t Offset;
  uint64_t Size;
} QorSimpleFileChunk;
#pragma pack(pop)
_Static_assert(sizeof(QorSimpleFileChunk) == 16, "QorSimpleFileChunk");
#endif
