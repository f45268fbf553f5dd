#pragma once
// The layout of a release journal (ReleaseJournal): the file beside a
// deduped file in the deletion folder that makes each batch of its reference
// changes reach the counts exactly once, whatever crash comes. All integers
// little-endian; CRC-32 is the common one (boost::crc_32_type).
//
//    0  header, 64 bytes:
//         0  "QDFRELJN"
//         8  u32 version (1)
//        12  u32 plan size
//        16  u32 CRC-32 of the plan
//        20  u32 CRC-32 of bytes 0..19
//        24  progress slot 0 (16 bytes)
//        40  progress slot 1 (16 bytes)
//        56  8 zero bytes
//   64  the plan: what the deletion decided before its first change (empty
//       for the formats that need none), written once, with the header
//   64 + plan size: entries, back to back, each
//         0  u32 CRC-32 of the entry's bytes from 4 to its end
//         4  u8 kind: 1 begun, 2 applied, 3 dropped
//         5  3 zero bytes
//         8  u64 step
//        16  u64 datastore id
//        24  u32 number of counts (0 for applied and dropped)
//        28  per count: u16 record index, i32 reference count (6 bytes)
//
// A progress slot is {u64 next step, u32 CRC-32 of those 8 bytes, u32 zero}:
// every step below "next step" is done. Steps end alternately in the two
// slots, so a torn slot write leaves the other one, one step behind, whose
// entries are still there. Entries: "begun" is written under a datastore's
// write lock before its counts are written and holds them (absolute);
// "applied" once they are written and synced (a "begun" after it, of the
// same step and datastore, undoes it: written when its append failed, before
// the counts go back); "dropped", still under the
// lock, when the change failed without a crash and the datastore holds its
// old counts again: the entries of that step and datastore before it no
// longer count (the change is still to do). Reading stops at the first entry
// that is not whole or whose CRC fails: it was never durable.
//
// Decode takes untrusted bytes: every size and count is checked against
// what is there. Failures: std::invalid_argument (a header, plan or pair of
// slots that is not whole: a journal whose creation never finished, unless
// WasWhole shows that it was damaged since), std::length_error (Encode of
// more than the format holds).

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::DedupedFileIo {

struct ReleaseJournalFormat {
  static constexpr std::array<char, 8> Magic{'Q', 'D', 'F', 'R', 'E', 'L', 'J', 'N'};
  static constexpr uint32_t Version = 1;
  static constexpr size_t HeaderSize = 64;
  static constexpr size_t SlotSize = 16;
  static constexpr size_t EntryHeadSize = 28;
  static constexpr size_t CountSize = 6;
  // The plan is kept whole in memory: a cumulative file's plan holds one
  // bitmap per child, a bit per position.
  static constexpr uint32_t MaxPlanSize = uint32_t{1} << 30;

  static constexpr size_t SlotOffset(size_t slot) { return 24 + SlotSize * slot; }
  // The slot that the end of `step` (next step = step + 1) is written to.
  static constexpr size_t SlotOf(uint64_t nextStep) { return static_cast<size_t>(nextStep % 2); }

  enum class EntryKind : uint8_t { Begun = 1, Applied = 2, Dropped = 3 };

  struct Entry {
    EntryKind Kind = EntryKind::Begun;
    uint64_t Step = 0;
    uint64_t DatastoreId = 0;
    // (record index, reference count once written); begun entries only.
    std::vector<std::pair<uint16_t, int32_t>> Counts;

    bool operator==(const Entry&) const = default;
  };

  struct Decoded {
    uint64_t NextStep = 0;
    std::vector<uint8_t> Plan;
    std::vector<Entry> Entries;
    // Where the next entry goes: the end of the last whole entry.
    uint64_t EntriesEnd = 0;
  };

  // The header (both slots at step 0) followed by the plan.
  static std::vector<uint8_t> EncodeStart(const std::vector<uint8_t>& plan);
  static std::array<uint8_t, SlotSize> EncodeSlot(uint64_t nextStep);
  static std::vector<uint8_t> EncodeEntry(const Entry& entry);
  static Decoded Decode(const uint8_t* bytes, size_t size);
  // Whether bytes that Decode refuses show that the journal was whole once:
  // a whole progress slot past step 0, or bytes after the plan (entries are
  // appended only once the creation is durable), whose end a whole header
  // gives, or else a whole slot and the plan's own checksum (damage to the
  // magic, version or header checksum). A creation cut short leaves none of
  // these. Any bytes are accepted.
  static bool WasWhole(const uint8_t* bytes, size_t size);
};

}  // namespace QorCore::DedupedFileIo
