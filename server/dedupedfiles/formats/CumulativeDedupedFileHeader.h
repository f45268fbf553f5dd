#pragma once
// The 32,965 bytes at the start of a cumulative deduped file's index file
// (index formats 3 and 4), always read and written whole. Little-endian, no
// padding on disk:
//        0     65  DedupedFileHeader (the block count is the number of
//                  positions the file owns)
//       65    255  parent name: NUL-terminated, all zero without a parent
//      320  32640  128 child slots of 255 bytes, slot i at 320 + 255 x i; a
//                  slot whose first byte is 0 is free
//    32960      4  u32 number of occupied child slots
//    32964      1  reserved, 0
// Record id p (u64) follows at 32965 + 8 x p: the ids are not 8-byte aligned
// in the file.
//
// Names are the deduped files' normalised names (at most 254 bytes); a name
// read from storage is taken up to its NUL or the field's end.
//
// The link operations change this header in memory only; callers hold the
// files' locks and write the headers. A failing one changes nothing.
//
// Plain data: no lock; the caller guards it.

#include "server/dedupedfiles/formats/DedupedFileHeader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace QorCore::DedupedFileIo {

// Fields are aligned in memory and copied one by one at their offsets, so a
// reference to any of them is an ordinary aligned reference.
struct CumulativeDedupedFileHeader {
  static constexpr size_t Size = 32965;
  static constexpr size_t NameSize = 255;
  static constexpr uint32_t MaxChildren = 128;

  using Name = std::array<char, NameSize>;

  static constexpr size_t ParentOffset = DedupedFileHeader::Size;
  static constexpr size_t ChildrenOffset = ParentOffset + NameSize;
  static constexpr size_t ChildCountOffset = ChildrenOffset + NameSize * MaxChildren;

  DedupedFileHeader Common;
  Name ParentName{};
  std::array<Name, MaxChildren> ChildNames{};
  uint32_t ChildCount = 0;
  uint8_t Reserved = 0;

  // `bytes` holds at least Size bytes.
  void Decode(const uint8_t* bytes) {
    Common = DedupedFileHeader::Decode(bytes);
    std::memcpy(ParentName.data(), bytes + ParentOffset, NameSize);
    for (uint32_t slot = 0; slot < MaxChildren; ++slot) {
      std::memcpy(ChildNames[slot].data(), bytes + ChildrenOffset + NameSize * slot, NameSize);
    }
    std::memcpy(&ChildCount, bytes + ChildCountOffset, 4);
    Reserved = bytes[ChildCountOffset + 4];
  }
  void Encode(uint8_t* bytes) const {
    Common.Encode(bytes);
    std::memcpy(bytes + ParentOffset, ParentName.data(), NameSize);
    for (uint32_t slot = 0; slot < MaxChildren; ++slot) {
      std::memcpy(bytes + ChildrenOffset + NameSize * slot, ChildNames[slot].data(), NameSize);
    }
    std::memcpy(bytes + ChildCountOffset, &ChildCount, 4);
    bytes[ChildCountOffset + 4] = Reserved;
  }

  // The parent's name, empty without a parent.
  std::string Parent() const { return NameText(ParentName); }
  // The names of the occupied slots in slot order, at most ChildCount.
  std::vector<std::string> Children() const;
  // Whether an occupied slot holds `name` (slots examined from 0 until
  // ChildCount occupied ones were seen).
  bool HasChild(std::string_view name) const;
  // Free child slots.
  uint32_t FreeSlots() const;

  // Puts `name` into the first free slot: 96 "Deduped file cannot have more
  // children" when none is free.
  void AddChild(std::string_view name);
  // Empties the lowest slot holding `name`: 94 "Deduped file %s does not
  // have child %s" (`self`, the name) when none does.
  void RemoveChild(const std::string& self, std::string_view name);
  // The lowest slot holding `oldName` takes `newName` (94 as RemoveChild).
  void ReplaceChildName(const std::string& self, std::string_view oldName, std::string_view newName);
  // 95 "Deduped file %s does not have parent %s, actual parent is %s" when
  // the parent is not `oldName`.
  void ReplaceParentName(const std::string& self, std::string_view oldName, std::string_view newName);
  void SetParent(std::string_view name) { SetName(ParentName, name); }
  // Moves the occupied slots to the front, keeping their order.
  void CompactChildNames();
  // No parent, format 3.
  void MakeBase();
  // The header of a new child: this one without children, parent or owned
  // positions, format 4 (the caller names the parent).
  CumulativeDedupedFileHeader MakeChildHeader() const;

  static std::string NameText(const Name& name) { return std::string(name.data(), ::strnlen(name.data(), NameSize)); }
  // `name` with its NUL, the rest of the field zero; at most 254 bytes are
  // kept.
  static void SetName(Name& field, std::string_view name);
};
static_assert(CumulativeDedupedFileHeader::ParentOffset == 65);
static_assert(CumulativeDedupedFileHeader::ChildrenOffset == 320);
static_assert(CumulativeDedupedFileHeader::ChildCountOffset == 32960);
static_assert(CumulativeDedupedFileHeader::ChildCountOffset + 4 + 1 == CumulativeDedupedFileHeader::Size);

}  // namespace QorCore::DedupedFileIo
