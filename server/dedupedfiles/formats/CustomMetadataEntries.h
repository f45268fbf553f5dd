#pragma once
// Key/value lookups and changes in a custom metadata block (the block of
// cumulative files and directories, include/qor/CustomMetadataBlock.h).
//
// An entry matches a key when its key field, read as a C string (at most 128
// bytes), has the key's length and bytes. Entries are searched from 0 up.
// A key is 1 to 127 bytes without a NUL; a value at most 1023 bytes without
// a NUL: nothing is written past a field.
//
// Refusals are InvalidOperationException: 92 "Empty metadata key" for an
// empty key, 92 "Invalid metadata key" for a longer one or one with a NUL,
// 8 "Invalid metadata value" likewise for a value, 90 "Key has not been
// found", 91 "No more metadata entries cannot be stored". A refused call
// leaves the block as it was.
//
// Stateless; the caller guards the block.

#include "qor/CustomMetadataBlock.h"

#include <string>
#include <string_view>

namespace QorCore::DedupedFileIo {

class CustomMetadataEntries {
 public:
  // The value of the first entry matching `key` (92, 90).
  static std::string Get(const CustomMetadataBlock& block, std::string_view key);
  // Stores `value` under `key`: in the first entry matching it (replacing
  // its value), else in the first free entry (92, 8, 91).
  static void Set(CustomMetadataBlock& block, std::string_view key, std::string_view value);
  // Empties the first entry matching `key`; false when none does (92).
  static bool Delete(CustomMetadataBlock& block, std::string_view key);
  // The refusals above of a key (92) and of a value (8), before any storage
  // is touched.
  static void CheckKey(std::string_view key);
  static void CheckValue(std::string_view value);

 private:
  static CustomMetadataEntry* Find(CustomMetadataBlock& block, std::string_view key);
};

}  // namespace QorCore::DedupedFileIo
