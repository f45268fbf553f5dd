#pragma once
// What the deletion of a cumulative deduped file decides before its first
// reference change, kept as the plan of its release journal (ReleaseJournal)
// so that a deletion resumed after a crash hands over and releases exactly
// what the first run would have: for each child, the positions it takes over
// from the deleted file (those the file owns and the child sees without
// owning them). Little-endian:
//    0  u64 span: the positions the selections cover (the file's last owned
//       position + 1)
//    8  u32 number of children
//   12  u32 zero
//   16  per child: u64 the child's file id (its header's), then
//       ceil(span / 64) u64 words of its selection (bit p: position p)
//
// Decode takes untrusted bytes: counts and sizes are checked against what is
// there, and bytes left over are refused. Failures: std::invalid_argument.

#include "server/dedupedfiles/formats/PositionBitmap.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QorCore::DedupedFileIo {

struct CumulativeReleasePlan {
  static constexpr size_t HeaderSize = 16;
  // A cumulative file has at most this many children.
  static constexpr uint32_t MaxChildren = 128;

  struct Child {
    uint64_t FileId = 0;
    // `Span` bits.
    PositionBitmap::Bits Selection;

    bool operator==(const Child&) const = default;
  };

  uint64_t Span = 0;
  std::vector<Child> Children;

  std::vector<uint8_t> Encode() const;
  static CumulativeReleasePlan Decode(const uint8_t* bytes, size_t size);

  bool operator==(const CumulativeReleasePlan&) const = default;
};

}  // namespace QorCore::DedupedFileIo
