#pragma once
// One slot of the built-in dedupe cache: 24 packed bytes, the same in memory
// and in the cache file.
//   0 16 bytes  Key       the dedupe key
//  16 u64       RecordId  the stored record's id; 0 marks a free slot
// A free slot keeps whatever key bytes it last held: zeros in a slot never
// used, sixteen bytes 0x05 after a delete, the old key after a clear.

#include "server/datastores/records/Md5Key.h"

#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct BuiltInDedupeCacheEntry {
  static constexpr size_t Size = 24;
  // The key bytes a deleted slot is left with.
  static constexpr uint8_t DeletedKeyFiller = 0x05;

  Md5Key Key;
  uint64_t RecordId = 0;

  bool IsFree() const { return RecordId == 0; }
};
#pragma pack(pop)
static_assert(sizeof(BuiltInDedupeCacheEntry) == BuiltInDedupeCacheEntry::Size);
static_assert(offsetof(BuiltInDedupeCacheEntry, RecordId) == 16);

}  // namespace QorDataStructs
