/*
 * Keeps a datastore's records in a vector addressed by 1-based record index, beside a count of the
 * slots that hold a record. Put and Remove adjust the count one step at a time, while a bulk fill
 * recounts the slots. Lookups and iteration trust that count: at 0, each slot is treated as absent
 * without being read.
 */
#include "server/datastores/metadata/RecordsStoredMap.h"

#include <algorithm>

namespace QorDataStructs {

RecordsStoredMap::RecordsStoredMap(RecordsStoredMap&& other) noexcept
    : slots_(std::move(other.slots_)), count_(other.count_) {
  // The count is a plain integer that a move only copies, so it is zeroed by hand; otherwise the
  // emptied source would still claim records.
  other.slots_.clear();
  other.count_ = 0;
}

RecordsStoredMap& RecordsStoredMap::operator=(RecordsStoredMap&& other) noexcept {
  if (this != &other) {
    slots_ = std::move(other.slots_);
    count_ = other.count_;
    other.slots_.clear();
    other.count_ = 0;
  }
  return *this;
}

void RecordsStoredMap::CheckRecordIndex(uint16_t index) {
  if (index == 0) throw std::invalid_argument("Zero record id");
}

MetadataHolder& RecordsStoredMap::At(uint16_t index) {
  CheckRecordIndex(index);
  if (index > slots_.size()) throw std::out_of_range("No record id");
  return slots_[index - 1];
}

const MetadataHolder& RecordsStoredMap::At(uint16_t index) const {
  return const_cast<RecordsStoredMap*>(this)->At(index);
}

bool RecordsStoredMap::IsPresent(uint16_t index) const {
  // The range checks come first because index 0 would wrap in the subtraction and read outside the
  // vector.
  return index >= 1 && index <= slots_.size() && count_ != 0 && HoldsRecord(slots_[index - 1]);
}

uint16_t RecordsStoredMap::FirstPresentIndex() const {
  const uint32_t first = FirstPresentOrEnd();
  return first == EndIndex ? 0 : static_cast<uint16_t>(first);
}

RecordsStoredMap::iterator RecordsStoredMap::Find(uint16_t index) {
  return iterator(this, IsPresent(index) ? index : EndIndex);
}

RecordsStoredMap::const_iterator RecordsStoredMap::Find(uint16_t index) const {
  return const_iterator(this, IsPresent(index) ? index : EndIndex);
}

void RecordsStoredMap::Clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  count_ = 0;
}

void RecordsStoredMap::Put(const QorRecordRawMetadata& entry) {
  CheckRecordIndex(entry.Index);
  if (entry.Index > slots_.size()) slots_.resize(entry.Index);
  MetadataHolder& slot = slots_[entry.Index - 1];
  // Must run before the slot is overwritten. Putting index 5 into an empty list makes five slots
  // and a count of 1; putting 5 again replaces the entry and leaves the count at 1.
  if (!HoldsRecord(slot)) ++count_;
  slot = MetadataHolder(entry);
}

bool RecordsStoredMap::Remove(uint16_t index) {
  if (!IsPresent(index)) return false;
  // The slot itself stays, so the slot count does not shrink even when the last index is removed.
  slots_[index - 1].Reset();
  --count_;
  return true;
}

std::vector<QorRecordRawMetadata> RecordsStoredMap::ToDenseRawMetadata(
    const std::function<QorRecordRawMetadata(const MetadataHolder&)>& converter) const {
  std::vector<QorRecordRawMetadata> result;
  result.reserve(slots_.size());
  for (const MetadataHolder& slot : slots_) result.push_back(converter(slot));
  return result;
}

RecordsStoredMap RecordsStoredMap::FromRawEntries(const std::vector<QorRecordRawMetadata>& entries) {
  RecordsStoredMap map;
  map.FromRawMetadata<QorRecordRawMetadata>(entries.data(), entries.size(),
                                            [](const QorRecordRawMetadata& entry) { return MetadataHolder(entry); });
  return map;
}

uint32_t RecordsStoredMap::FirstPresentOrEnd() const { return NextPresentIndex(0); }

uint32_t RecordsStoredMap::NextPresentIndex(uint32_t index) const {
  if (count_ == 0) return EndIndex;
  // The 32-bit index keeps 65535 + 1 from wrapping to 0, and advancing an end iterator yields the
  // end again.
  for (uint32_t next = index + 1; next <= slots_.size(); ++next) {
    if (HoldsRecord(slots_[next - 1])) return next;
  }
  return EndIndex;
}

void RecordsStoredMap::RecountPresent() {
  count_ = static_cast<uint64_t>(std::count_if(slots_.begin(), slots_.end(), HoldsRecord));
}

}  // namespace QorDataStructs
