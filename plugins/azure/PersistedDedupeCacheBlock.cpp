/*
 * Converts between two parallel vectors and the stored bytes of a block. Encode writes a whole
 * block, while Decode takes matching pieces of its two areas and appends, so calls made in pair
 * order rebuild the full lists.
 */
#include "plugins/azure/PersistedDedupeCacheBlock.h"

#include <algorithm>
#include <stdexcept>

namespace QorAzure {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;

std::vector<uint8_t> PersistedDedupeCacheBlock::Encode(const std::vector<Md5Key>& keys,
                                                       const std::vector<QorRecordId>& recordIds) {
  if (keys.empty() || keys.size() != recordIds.size()) {
    throw std::invalid_argument("A dedupe-cache block needs as many record ids as keys, at least one");
  }
  const uint64_t count = keys.size();
  std::vector<uint8_t> bytes(count * PairSize);
  for (uint64_t i = 0; i < count; ++i) {
    std::copy(keys[i].Bytes.begin(), keys[i].Bytes.end(), bytes.begin() + KeysOffset(i));
    const uint64_t id = recordIds[i].Record;
    // With 3 pairs the ids start at 48, and the id of pair 1 is at 56.
    const uint64_t at = IdsOffset(count, i);
    // Shifting fixes the byte order on every host: id 0x0102 is stored as 02 01 and six zeros.
    for (uint64_t b = 0; b < IdSize; ++b) bytes[at + b] = static_cast<uint8_t>(id >> (8 * b));
  }
  return bytes;
}

std::optional<uint64_t> PersistedDedupeCacheBlock::PairCount(uint64_t blockSize) {
  if (blockSize == 0 || blockSize % PairSize != 0) return std::nullopt;
  return blockSize / PairSize;
}

void PersistedDedupeCacheBlock::Decode(std::span<const uint8_t> keyBytes, std::span<const uint8_t> idBytes,
                                       std::vector<Md5Key>& keys, std::vector<QorRecordId>& recordIds) {
  const uint64_t count = keyBytes.size() / KeySize;
  // Checked before anything is appended, so a mismatch leaves both vectors as they were. 32 key
  // bytes need exactly 16 id bytes.
  if (keyBytes.size() % KeySize != 0 || idBytes.size() != count * IdSize) {
    throw std::invalid_argument("Dedupe-cache block pieces of different pair counts");
  }
  keys.reserve(keys.size() + count);
  recordIds.reserve(recordIds.size() + count);
  for (uint64_t i = 0; i < count; ++i) {
    Md5Key key;
    // Offsets count from the start of the piece, not of the block.
    std::copy_n(keyBytes.begin() + KeysOffset(i), KeySize, key.Bytes.begin());
    keys.push_back(key);
    uint64_t id = 0;
    for (uint64_t b = 0; b < IdSize; ++b) id |= static_cast<uint64_t>(idBytes[i * IdSize + b]) << (8 * b);
    recordIds.push_back(QorRecordId{id});
  }
}

}  // namespace QorAzure
