#include "plugins/azure/storage/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace QorAzureStorage {

namespace {

// OpenSSL counts in int: longer inputs go in pieces of whole groups.
constexpr size_t EncodePieceBytes = size_t{3} << 28;
constexpr size_t DecodePieceChars = size_t{4} << 28;

bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += EncodePieceBytes) {
    const size_t piece = std::min(EncodePieceBytes, bytes.size() - at);
    // EVP_EncodeBlock ends its output with a NUL: the next piece writes over
    // it, and after the last piece it lands on the string's own terminator.
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()) + written,
                                                   bytes.data() + at, static_cast<int>(piece)));
  }
  text.resize(written);
  return text;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // OpenSSL's decoder is lenient: it skips surrounding blanks, reads "=" as
  // zero bits anywhere and keeps the bits the padding hides. The canonical
  // form is checked here, so that one byte string has one text.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t dataChars = text.size() - padding;
  if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(dataChars), IsBase64Character)) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(text.size() / 4 * 3);
  size_t decoded = 0;
  for (size_t at = 0; at < text.size(); at += DecodePieceChars) {
    const size_t piece = std::min(DecodePieceChars, text.size() - at);
    const int length = EVP_DecodeBlock(bytes.data() + decoded, reinterpret_cast<const unsigned char*>(text.data() + at),
                                       static_cast<int>(piece));
    if (length < 0) return std::nullopt;
    decoded += static_cast<size_t>(length);
  }
  // The padding decodes as zero bytes; with the bits it hides they must be
  // zero, or two texts would decode alike.
  if (decoded != bytes.size()) return std::nullopt;
  if (std::any_of(bytes.end() - static_cast<std::ptrdiff_t>(padding), bytes.end(), [](uint8_t b) { return b != 0; })) {
    return std::nullopt;
  }
  bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(padding), bytes.end());
  return bytes;
}

}  // namespace QorAzureStorage
