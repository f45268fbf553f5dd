#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), as the storage service
// uses it for account keys, signatures, block ids and MD5 checksums.
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QorAzureStorage {

std::string Base64Encode(std::span<const uint8_t> bytes);
// Nothing when the text is not canonical Base64: a length that is not a
// multiple of 4, a character outside the alphabet, misplaced padding or
// padding bits that are not zero.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace QorAzureStorage
