/*
 * Writes and reads the fixed 16-byte header, shifting the pair count byte by byte so that the
 * host's byte order does not matter.
 */
#include "plugins/azure/PersistedDedupeCacheHeader.h"

#include <algorithm>

namespace QorAzure {

PersistedDedupeCacheHeader::Bytes PersistedDedupeCacheHeader::Encode() const {
  Bytes bytes{};
  std::copy(Magic.begin(), Magic.end(), bytes.begin());
  for (size_t i = 0; i < 8; ++i) bytes[Magic.size() + i] = static_cast<uint8_t>(TotalPairs >> (8 * i));
  return bytes;
}

std::optional<PersistedDedupeCacheHeader> PersistedDedupeCacheHeader::Decode(std::span<const uint8_t> bytes) {
  // The size is tested first, so the comparison cannot read past a short span.
  if (bytes.size() != Size || !std::equal(Magic.begin(), Magic.end(), bytes.begin())) return std::nullopt;
  PersistedDedupeCacheHeader header;
  for (size_t i = 0; i < 8; ++i) header.TotalPairs |= static_cast<uint64_t>(bytes[Magic.size() + i]) << (8 * i);
  return header;
}

}  // namespace QorAzure
