#pragma once
// The custom metadata of a cumulative deduped file or a directory: 512
// key/value entries in one block of 589,824 bytes, as it is stored (the
// ".custommd" side file of a cumulative file) and handed to clients.
// Packed, little-endian (text only):
//
//   entry i at 1152 x i:
//     0    128  key: NUL-terminated, at most 127 bytes; an entry whose first
//               key byte is 0 is free
//     128  1024 value: NUL-terminated, at most 1023 bytes
//
// There is no count and no order: any entry may be free, and lookups run
// from entry 0 upwards. Keys are never empty.
//
// The block is large: keep it on the heap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorCore::DedupedFileIo {

#pragma pack(push, 1)
struct CustomMetadataEntry {
  static constexpr size_t KeySize = 128;
  static constexpr size_t ValueSize = 1024;
  static constexpr size_t Size = KeySize + ValueSize;

  std::array<char, KeySize> Key{};
  std::array<char, ValueSize> Value{};

  bool IsFree() const { return Key[0] == '\0'; }
};

struct CustomMetadataBlock {
  static constexpr size_t EntryCount = 512;
  static constexpr size_t Size = EntryCount * CustomMetadataEntry::Size;

  std::array<CustomMetadataEntry, EntryCount> Entries{};

  // `bytes` holds at least Size bytes.
  void Decode(const uint8_t* bytes) { std::memcpy(static_cast<void*>(this), bytes, Size); }
  void Encode(uint8_t* bytes) const { std::memcpy(bytes, static_cast<const void*>(this), Size); }
};
#pragma pack(pop)
static_assert(sizeof(CustomMetadataEntry) == 1152);
static_assert(offsetof(CustomMetadataEntry, Value) == 128);
static_assert(sizeof(CustomMetadataBlock) == 589824);
static_assert(CustomMetadataBlock::Size == 0x90000);

}  // namespace QorCore::DedupedFileIo
