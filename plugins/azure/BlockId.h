#pragma once
// Block ids of datastore blobs: the standard Base64 of the block number's 8
// bytes, little-endian, so every id is 12 characters ending in one "=".
// Block 1 is "AQAAAAAAAAA=". Part of the stored blob layout: never changes.
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace QorAzure {

std::string BlockIdFromNumber(uint64_t blockNumber);
// Nothing unless the id is canonical Base64 of exactly 8 bytes.
std::optional<uint64_t> BlockNumberFromId(const std::string& blockId);

}  // namespace QorAzure
