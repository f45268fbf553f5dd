#pragma once
// Progress of a resize of the built-in dedupe cache, as the storage API hands
// it out and the wire carries it unchanged: 44 packed little-endian bytes.
//   0 u64 TotalSlots      slots of the old table
//   8 u64 ProcessedSlots  slots of the old table visited so far
//  16 u64 EntriesCount    occupied slots of the old table when the resize began
//  24 u64 MovedEntries    entries inserted into the new table so far
//  32 i32 State           see ResizeState
//  36 i64 ErrorCode       0, or the error code of a failed resize
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorRemoteCommon::OverNetworkStructures {

static_assert(std::endian::native == std::endian::little, "the record travels as a little-endian byte image");

enum ResizeState : int32_t {
  ResizeNone = 0,
  ResizeStarted = 1,
  ResizeCopyingEntries = 2,
  ResizeWritingFile = 3,
  ResizeReplacingFile = 4,
  ResizeFinished = 5,
};

#pragma pack(push, 1)
struct ResizeBuiltInDedupeCacheProgressResponse {
  static constexpr size_t Size = 44;

  uint64_t TotalSlots = 0;
  uint64_t ProcessedSlots = 0;
  uint64_t EntriesCount = 0;
  uint64_t MovedEntries = 0;
  int32_t State = ResizeNone;
  int64_t ErrorCode = 0;

  // `bytes` holds at least Size bytes.
  static ResizeBuiltInDedupeCacheProgressResponse ReadFrom(const uint8_t* bytes) {
    ResizeBuiltInDedupeCacheProgressResponse progress;
    std::memcpy(static_cast<void*>(&progress), bytes, Size);
    return progress;
  }
  void WriteTo(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }

  bool operator==(const ResizeBuiltInDedupeCacheProgressResponse&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(ResizeBuiltInDedupeCacheProgressResponse) == ResizeBuiltInDedupeCacheProgressResponse::Size);
static_assert(offsetof(ResizeBuiltInDedupeCacheProgressResponse, ProcessedSlots) == 8);
static_assert(offsetof(ResizeBuiltInDedupeCacheProgressResponse, EntriesCount) == 16);
static_assert(offsetof(ResizeBuiltInDedupeCacheProgressResponse, MovedEntries) == 24);
static_assert(offsetof(ResizeBuiltInDedupeCacheProgressResponse, State) == 32);
static_assert(offsetof(ResizeBuiltInDedupeCacheProgressResponse, ErrorCode) == 36);

}  // namespace QorRemoteCommon::OverNetworkStructures

typedef QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse
    QorResizeBuiltInDedupeCacheProgressResponse;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorResizeBuiltInDedupeCacheProgressResponse {
  uint64_t TotalSlots;
  uint64_t ProcessedSlots;
  uint64_t EntriesCount;
  uint64_t MovedEntries;
  int32_t State; /* 0 none ... 5 finished */
  int64_t ErrorCode;
} QorResizeBuiltInDedupeCacheProgressResponse;
#pragma pack(pop)
_Static_assert(sizeof(QorResizeBuiltInDedupeCacheProgressResponse) == 44,
               "QorResizeBuiltInDedupeCacheProgressResponse");
#endif
