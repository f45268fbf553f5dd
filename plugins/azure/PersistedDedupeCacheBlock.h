#pragma once
// A data block of a persisted dedupe-cache blob: n key/record-id pairs laid
// out as the n 16-byte keys, then the n record ids (u64, little-endian each),
// in the same order. The block carries no count: n = block size / 24, so a
// block whose size is 0 or no multiple of 24 is not one. Part of the stored
// blob layout: never changes.
//
// A block may be read in pieces: the keys of pairs [first, first + m) sit at
// KeysOffset(first) and the ids at IdsOffset(n, first), so a reader never
// needs a buffer for the whole block.
//
// Pure functions; safe from any thread.

#include "qor/QorRecordId.h"
#include "server/foundation/util/Md5Key.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace QorAzure {

struct PersistedDedupeCacheBlock {
  static constexpr uint64_t KeySize = 16;
  static constexpr uint64_t IdSize = 8;
  static constexpr uint64_t PairSize = KeySize + IdSize;
  static_assert(sizeof(QorDataStructs::Md5Key) == KeySize);
  static_assert(sizeof(QorDataStructs::QorRecordId) == IdSize);

  // keys and recordIds have the same, non-zero length.
  static std::vector<uint8_t> Encode(const std::vector<QorDataStructs::Md5Key>& keys,
                                     const std::vector<QorDataStructs::QorRecordId>& recordIds);
  // The pair count of a block of `blockSize` bytes; nothing when the size is
  // 0 or no multiple of PairSize.
  static std::optional<uint64_t> PairCount(uint64_t blockSize);

  static uint64_t KeysOffset(uint64_t first) { return first * KeySize; }
  static uint64_t IdsOffset(uint64_t pairCount, uint64_t first) { return pairCount * KeySize + first * IdSize; }

  // Appends one key per 16 bytes of `keyBytes` and one id per 8 bytes of
  // `idBytes`; the two spans hold the same number of pairs.
  static void Decode(std::span<const uint8_t> keyBytes, std::span<const uint8_t> idBytes,
                     std::vector<QorDataStructs::Md5Key>& keys, std::vector<QorDataStructs::QorRecordId>& recordIds);
};

}  // namespace QorAzure
