/*
 * Turns the start of a release journal, its progress slots and its entries into bytes, and turns
 * the bytes of a journal back into a plan, a next step and a list of entries. EncodeStart lays
 * down the header and plan that the entries follow, while EncodeSlot and EncodeEntry give the
 * pieces written later. Decode checks lengths before it reads through them, throws when the
 * header, the plan or both slots fail, and merely stops at a bad entry. WasWhole examines bytes
 * that Decode refused. The functions keep no state and do no I/O.
 */
#include "server/dedupedfiles/formats/ReleaseJournalFormat.h"

#include <boost/crc.hpp>

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace QorCore::DedupedFileIo {

// RjfPut and RjfGet copy integers in the host's own byte order, so a big-endian build would write
// every field swapped.
static_assert(std::endian::native == std::endian::little, "the journal is a little-endian byte image");

namespace {

using Format = ReleaseJournalFormat;

uint32_t RjfCrc(const uint8_t* bytes, size_t size) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes, size);
  return crc.checksum();
}

template <typename T>
void RjfPut(std::vector<uint8_t>& bytes, size_t at, T value) {
  // The offset need not suit the alignment of T (a count's i32 sits 2 bytes into its pair), hence
  // the copy. Nothing checks the range here: the caller sizes the vector first.
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

template <typename T>
T RjfGet(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// The next step a slot holds, or false when the slot is torn or unwritten.
bool RjfSlot(const uint8_t* slot, uint64_t& nextStep) {
  // Eight zero bytes have a nonzero CRC-32, so a slot that is all zeros fails here instead of
  // passing for step 0.
  if (RjfGet<uint32_t>(slot + 8) != RjfCrc(slot, 8) || RjfGet<uint32_t>(slot + 12) != 0) return false;
  nextStep = RjfGet<uint64_t>(slot);
  return true;
}

}  // namespace

std::vector<uint8_t> ReleaseJournalFormat::EncodeStart(const std::vector<uint8_t>& plan) {
  if (plan.size() > MaxPlanSize) throw std::length_error("Release journal plan too large");
  std::vector<uint8_t> bytes(HeaderSize + plan.size(), 0);
  std::memcpy(bytes.data(), Magic.data(), Magic.size());
  RjfPut<uint32_t>(bytes, 8, Version);
  RjfPut<uint32_t>(bytes, 12, static_cast<uint32_t>(plan.size()));
  RjfPut<uint32_t>(bytes, 16, RjfCrc(plan.data(), plan.size()));
  // Computed once the four fields before it are in place. The slots lie outside its range, so
  // progress can be rewritten without touching this checksum.
  RjfPut<uint32_t>(bytes, 20, RjfCrc(bytes.data(), 20));
  for (size_t slot = 0; slot < 2; ++slot) {
    const auto encoded = EncodeSlot(0);
    std::memcpy(bytes.data() + SlotOffset(slot), encoded.data(), encoded.size());
  }
  // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
  // bytes.
  if (!plan.empty()) std::memcpy(bytes.data() + HeaderSize, plan.data(), plan.size());
  return bytes;
}

std::array<uint8_t, ReleaseJournalFormat::SlotSize> ReleaseJournalFormat::EncodeSlot(uint64_t nextStep) {
  // The zero initialisation supplies bytes 12 to 15, which RjfSlot requires to be zero.
  std::array<uint8_t, SlotSize> slot{};
  std::memcpy(slot.data(), &nextStep, sizeof(nextStep));
  const uint32_t crc = RjfCrc(slot.data(), 8);
  std::memcpy(slot.data() + 8, &crc, sizeof(crc));
  return slot;
}

std::vector<uint8_t> ReleaseJournalFormat::EncodeEntry(const Entry& entry) {
  if (entry.Counts.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("Too many counts for a release journal entry");
  }
  // Decode stops at an applied or dropped entry that has counts, so writing one would also hide
  // every entry after it.
  if (entry.Kind != EntryKind::Begun && !entry.Counts.empty()) {
    throw std::length_error("Only a begun release journal entry holds counts");
  }
  std::vector<uint8_t> bytes(EntryHeadSize + CountSize * entry.Counts.size(), 0);
  bytes[4] = static_cast<uint8_t>(entry.Kind);
  RjfPut<uint64_t>(bytes, 8, entry.Step);
  RjfPut<uint64_t>(bytes, 16, entry.DatastoreId);
  RjfPut<uint32_t>(bytes, 24, static_cast<uint32_t>(entry.Counts.size()));
  size_t at = EntryHeadSize;
  for (const auto& [index, refCount] : entry.Counts) {
    RjfPut<uint16_t>(bytes, at, index);
    RjfPut<int32_t>(bytes, at + 2, refCount);
    at += CountSize;
  }
  // Must come last, since it covers the kind, the ids and all counts. An entry with two counts is
  // 28 + 2 * 6 = 40 bytes, of which the checksum covers 36.
  RjfPut<uint32_t>(bytes, 0, RjfCrc(bytes.data() + 4, bytes.size() - 4));
  return bytes;
}

ReleaseJournalFormat::Decoded ReleaseJournalFormat::Decode(const uint8_t* bytes, size_t size) {
  if (size < HeaderSize) throw std::invalid_argument("Release journal shorter than its header");
  if (std::memcmp(bytes, Magic.data(), Magic.size()) != 0) {
    throw std::invalid_argument("Release journal has a wrong magic");
  }
  // Tested before the version, so that a damaged version field is reported as a torn header and
  // not as an unknown version.
  if (RjfGet<uint32_t>(bytes + 20) != RjfCrc(bytes, 20)) throw std::invalid_argument("Release journal header is torn");
  if (RjfGet<uint32_t>(bytes + 8) != Version) throw std::invalid_argument("Release journal has an unknown version");
  const uint32_t planSize = RjfGet<uint32_t>(bytes + 12);
  // The size is at least HeaderSize by now, so the subtraction cannot wrap.
  if (planSize > MaxPlanSize || planSize > size - HeaderSize) {
    throw std::invalid_argument("Release journal plan is not whole");
  }
  const uint8_t* plan = bytes + HeaderSize;
  if (RjfGet<uint32_t>(bytes + 16) != RjfCrc(plan, planSize)) {
    throw std::invalid_argument("Release journal plan is torn");
  }

  Decoded decoded;
  bool anySlot = false;
  for (size_t slot = 0; slot < 2; ++slot) {
    uint64_t nextStep = 0;
    if (!RjfSlot(bytes + SlotOffset(slot), nextStep)) continue;
    // The higher whole slot wins: 6 and 7 give 7, and if the write of 7 was torn, 6 remains and
    // that step counts as not done.
    decoded.NextStep = anySlot ? std::max(decoded.NextStep, nextStep) : nextStep;
    anySlot = true;
  }
  if (!anySlot) throw std::invalid_argument("Release journal has no whole progress slot");
  decoded.Plan.assign(plan, plan + planSize);

  size_t at = HeaderSize + planSize;
  // The plan check above and the count check below keep `at` from passing `size`, so this unsigned
  // subtraction cannot wrap.
  while (size - at >= EntryHeadSize) {
    const uint8_t* head = bytes + at;
    const uint32_t countCount = RjfGet<uint32_t>(head + 24);
    // The count is not yet covered by a verified checksum, so it is bounded by the bytes present
    // before it sets the checksum's length. With 40 bytes left, (40 - 28) / 6 allows 2 counts, and
    // a count of 3 ends the reading.
    if (countCount > (size - at - EntryHeadSize) / CountSize) break;
    const size_t length = EntryHeadSize + CountSize * static_cast<size_t>(countCount);
    if (RjfGet<uint32_t>(head) != RjfCrc(head + 4, length - 4)) break;
    const uint8_t kind = head[4];
    if (kind != static_cast<uint8_t>(EntryKind::Begun) && kind != static_cast<uint8_t>(EntryKind::Applied) &&
        kind != static_cast<uint8_t>(EntryKind::Dropped)) {
      break;
    }
    if (kind != static_cast<uint8_t>(EntryKind::Begun) && countCount != 0) break;
    Entry entry;
    entry.Kind = static_cast<EntryKind>(kind);
    entry.Step = RjfGet<uint64_t>(head + 8);
    entry.DatastoreId = RjfGet<uint64_t>(head + 16);
    entry.Counts.reserve(countCount);
    for (uint32_t i = 0; i < countCount; ++i) {
      const uint8_t* count = head + EntryHeadSize + CountSize * i;
      entry.Counts.emplace_back(RjfGet<uint16_t>(count), RjfGet<int32_t>(count + 2));
    }
    decoded.Entries.push_back(std::move(entry));
    at += length;
  }
  // After a break this is the start of the rejected entry, so the unusable tail lies past the end
  // that is reported.
  decoded.EntriesEnd = at;
  return decoded;
}

bool ReleaseJournalFormat::WasWhole(const uint8_t* bytes, size_t size) {
  if (size < HeaderSize) return false;
  bool anySlot = false;
  for (size_t slot = 0; slot < 2; ++slot) {
    uint64_t nextStep = 0;
    if (!RjfSlot(bytes + SlotOffset(slot), nextStep)) continue;
    // EncodeStart writes both slots with step 0, so any other value must have been written after
    // the creation.
    if (nextStep != 0) return true;
    anySlot = true;
  }
  // Bytes after the plan are entries. Where the plan ends is told by a whole
  // header, or else by the plan's own checksum, so that damage to the rest
  // of the header (magic, version, its checksum) does not hide them. That
  // needs a whole slot: the creation writes the header's fields before its
  // slots, in one write, so the zeros of a creation cut short read as no
  // slot rather than as an empty plan.
  const uint32_t planSize = RjfGet<uint32_t>(bytes + 12);
  // Equality means that the journal ends with its plan and has no entries: a 10-byte plan in 74
  // bytes returns false here, while 75 bytes go on to the checks below.
  if (planSize >= size - HeaderSize) return false;
  const bool wholeHeader =
      std::memcmp(bytes, Magic.data(), Magic.size()) == 0 && RjfGet<uint32_t>(bytes + 20) == RjfCrc(bytes, 20);
  return wholeHeader || (anySlot && RjfGet<uint32_t>(bytes + 16) == RjfCrc(bytes + HeaderSize, planSize));
}

}  // namespace QorCore::DedupedFileIo
