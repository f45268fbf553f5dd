#pragma once
// The first block of a persisted dedupe-cache blob: the magic "KeysBlck"
// (8 ASCII bytes, no terminator) and the total number of key/record-id pairs
// of the data blocks after it (u64, little-endian). Part of the stored blob
// layout: never changes.
//
// Value type; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace QorAzure {

struct PersistedDedupeCacheHeader {
  static constexpr std::array<uint8_t, 8> Magic{'K', 'e', 'y', 's', 'B', 'l', 'c', 'k'};
  static constexpr size_t Size = 16;
  using Bytes = std::array<uint8_t, Size>;

  uint64_t TotalPairs = 0;

  Bytes Encode() const;
  // Nothing unless `bytes` is exactly 16 bytes starting with the magic.
  static std::optional<PersistedDedupeCacheHeader> Decode(std::span<const uint8_t> bytes);
};

static_assert(sizeof(PersistedDedupeCacheHeader::Bytes) == 16);

}  // namespace QorAzure
