/*
 * Converts a block number to its block id and back through eight bytes, lowest first whatever the
 * host's byte order.
 */
#include "plugins/azure/BlockId.h"

#include "plugins/azure/storage/Base64.h"

namespace QorAzure {

std::string BlockIdFromNumber(uint64_t blockNumber) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(blockNumber >> (8 * i));
  return QorAzureStorage::Base64Encode(bytes);
}

std::optional<uint64_t> BlockNumberFromId(const std::string& blockId) {
  const auto bytes = QorAzureStorage::Base64Decode(blockId);
  if (!bytes || bytes->size() != 8) return std::nullopt;
  uint64_t number = 0;
  // Bytes 2, 1 and six zeros give 1 * 256 + 2 = 258.
  for (int i = 7; i >= 0; --i) number = (number << 8) | (*bytes)[static_cast<size_t>(i)];
  return number;
}

}  // namespace QorAzure
