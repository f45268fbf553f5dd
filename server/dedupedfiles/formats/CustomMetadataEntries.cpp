/*
 * Stores key/value texts in the fixed-size entries of a custom metadata block. Get, Set and Delete
 * check their arguments first and then share Find, which returns the first entry in use with that
 * key. Set makes its checks and looks for room before it writes, so a refusal leaves the block
 * untouched.
 */
#include "server/dedupedfiles/formats/CustomMetadataEntries.h"

#include "server/foundation/errors/QorException.h"

#include <algorithm>
#include <cstring>

namespace QorCore::DedupedFileIo {

namespace {

// The bound stops the read at the field's end when there is no NUL. The view points into the entry
// and changes with it.
std::string_view CmeText(const char* field, size_t size) { return {field, ::strnlen(field, size)}; }

}  // namespace

void CustomMetadataEntries::CheckKey(std::string_view key) {
  if (key.empty()) {
    throw QorMisc::InvalidOperationException("Empty metadata key", QorDataStructs::QorDedupedFileBadMetadataKey);
  }
  // `>=` leaves room for the NUL: 127 bytes fit the 128-byte field. A NUL inside the key would cut
  // it short when read back, and Find would no longer match it.
  if (key.size() >= CustomMetadataEntry::KeySize || key.find('\0') != std::string_view::npos) {
    throw QorMisc::InvalidOperationException("Invalid metadata key", QorDataStructs::QorDedupedFileBadMetadataKey);
  }
}

void CustomMetadataEntries::CheckValue(std::string_view value) {
  // An empty value passes: Get then returns an empty string, whereas a missing key throws.
  if (value.size() >= CustomMetadataEntry::ValueSize || value.find('\0') != std::string_view::npos) {
    throw QorMisc::InvalidOperationException("Invalid metadata value", QorDataStructs::QorInvalidParameter);
  }
}

CustomMetadataEntry* CustomMetadataEntries::Find(CustomMetadataBlock& block, std::string_view key) {
  for (CustomMetadataEntry& entry : block.Entries) {
    if (!entry.IsFree() && CmeText(entry.Key.data(), entry.Key.size()) == key) return &entry;
  }
  return nullptr;
}

std::string CustomMetadataEntries::Get(const CustomMetadataBlock& block, std::string_view key) {
  CheckKey(key);
  // The cast only lets Find serve const and non-const callers; Get does not write through the
  // pointer.
  const CustomMetadataEntry* entry = Find(const_cast<CustomMetadataBlock&>(block), key);
  if (entry == nullptr) {
    throw QorMisc::InvalidOperationException("Key has not been found", QorDataStructs::QorDedupedFileNoMetadata);
  }
  return std::string(CmeText(entry->Value.data(), entry->Value.size()));
}

void CustomMetadataEntries::Set(CustomMetadataBlock& block, std::string_view key, std::string_view value) {
  CheckKey(key);
  CheckValue(value);
  CustomMetadataEntry* entry = Find(block, key);
  if (entry == nullptr) {
    // Reached only for a new key, so replacing a value works even when the block is full.
    const auto free = std::find_if(block.Entries.begin(), block.Entries.end(),
                                   [](const CustomMetadataEntry& candidate) { return candidate.IsFree(); });
    if (free == block.Entries.end()) {
      throw QorMisc::InvalidOperationException("No more metadata entries cannot be stored",
                                               QorDataStructs::QorDedupedFileNoMoreMetadata);
    }
    entry = &*free;
    entry->Key.fill('\0');
    std::memcpy(entry->Key.data(), key.data(), key.size());
  }
  // Clears the tail of a longer old value: "ab" copied over "hello" would otherwise read back as
  // "abllo".
  entry->Value.fill('\0');
  std::memcpy(entry->Value.data(), value.data(), value.size());
}

bool CustomMetadataEntries::Delete(CustomMetadataBlock& block, std::string_view key) {
  CheckKey(key);
  CustomMetadataEntry* entry = Find(block, key);
  // A missing key is an ordinary result here, but a malformed one still throws from CheckKey.
  if (entry == nullptr) return false;
  *entry = CustomMetadataEntry{};
  return true;
}

}  // namespace QorCore::DedupedFileIo
