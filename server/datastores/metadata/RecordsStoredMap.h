#pragma once
// The record list of a datastore's metadata: slot i - 1 holds the stored entry
// of the record with 1-based index i, so the list has as many slots as the
// largest index stored (at most 65535). A slot "is present" when it lies within
// the list, the list's stored count is not 0, its holder is not empty and the
// entry's own index is not 0. Absent slots are skipped by iteration and by the
// conversions to raw entries.
//
// The stored count always equals the number of present slots as long as
// callers change entries only through Put and Remove (an entry reached through
// At or an iterator may be changed in place, but not its index).
//
// Not thread-safe: the owning metadata's users serialise.

#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/metadata/MetadataHolder.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace QorDataStructs {

class RecordsStoredMap {
 public:
  static constexpr size_t MaxSlots = 65535;
  // The index position of every end iterator.
  static constexpr uint32_t EndIndex = 65536;

  template <bool IsConst>
  class BasicIterator {
   public:
    using Map = std::conditional_t<IsConst, const RecordsStoredMap, RecordsStoredMap>;
    using Holder = std::conditional_t<IsConst, const MetadataHolder, MetadataHolder>;
    using value_type = std::pair<uint16_t, Holder&>;

    BasicIterator(Map* map, uint32_t index) : map_(map), index_(index) {}

    // (index, holder) of the current record; throws std::out_of_range
    // "Iterator is not dereferenceable" at the end.
    value_type operator*() const {
      if (index_ >= EndIndex || !map_->IsPresent(static_cast<uint16_t>(index_))) {
        throw std::out_of_range("Iterator is not dereferenceable");
      }
      return value_type(static_cast<uint16_t>(index_), map_->slots_[index_ - 1]);
    }

    BasicIterator& operator++() {
      index_ = map_->NextPresentIndex(index_);
      return *this;
    }

    // The record index, EndIndex at the end.
    uint32_t Index() const { return index_; }

    bool operator==(const BasicIterator& other) const { return index_ == other.index_; }

   private:
    Map* map_;
    uint32_t index_;
  };

  using iterator = BasicIterator<false>;
  using const_iterator = BasicIterator<true>;

  RecordsStoredMap() = default;
  RecordsStoredMap(const RecordsStoredMap&) = default;
  RecordsStoredMap& operator=(const RecordsStoredMap&) = default;
  RecordsStoredMap(RecordsStoredMap&& other) noexcept;
  // Takes over the other list's slots and stored count and leaves it empty.
  RecordsStoredMap& operator=(RecordsStoredMap&& other) noexcept;

  // Index 0 throws std::invalid_argument "Zero record id".
  static void CheckRecordIndex(uint16_t index);

  // The slot of a record index (its holder may be empty). Index 0 throws
  // std::invalid_argument "Zero record id"; an index past the last slot throws
  // std::out_of_range "No record id".
  MetadataHolder& At(uint16_t index);
  const MetadataHolder& At(uint16_t index) const;

  bool IsPresent(uint16_t index) const;
  // The smallest present index, 0 when none.
  uint16_t FirstPresentIndex() const;

  iterator begin() { return iterator(this, FirstPresentOrEnd()); }
  iterator end() { return iterator(this, EndIndex); }
  const_iterator begin() const { return const_iterator(this, FirstPresentOrEnd()); }
  const_iterator end() const { return const_iterator(this, EndIndex); }
  // The iterator at a present record, else end.
  iterator Find(uint16_t index);
  const_iterator Find(uint16_t index) const;

  // The stored count: the number of present records.
  uint64_t GetCount() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // The number of slots: the largest index the list has held.
  size_t GetSlotCount() const { return slots_.size(); }

  // Frees every holder, empties the slots, sets the stored count to 0.
  void Clear();

  // Replaces or inserts the entry at its own index (index 0 throws
  // std::invalid_argument "Zero record id"), growing the slots when needed.
  void Put(const QorRecordRawMetadata& entry);
  // Frees the holder at the index when one is present; false when none was.
  bool Remove(uint16_t index);

  // Fills the list from `count` raw entries: the slots are resized to the
  // largest index among them (slots beyond it freed), and each entry with a
  // non-zero index is converted into its slot, replacing a holder already
  // there. Entries with index 0 are skipped. The converter may throw; the list
  // is then left as far as it got.
  template <typename Raw>
  void FromRawMetadata(const Raw* entries, size_t count, const std::function<MetadataHolder(const Raw&)>& converter) {
    // Indexes are read by value: the raw layouts are packed, so their fields
    // must not be bound to references.
    uint16_t largest = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint16_t index = entries[i].Index;
      if (index > largest) largest = index;
    }
    slots_.resize(largest);
    for (size_t i = 0; i < count; ++i) {
      const uint16_t index = entries[i].Index;
      if (index == 0) continue;
      slots_[index - 1] = converter(entries[i]);
    }
    // Counted from the slots rather than from the entries: a damaged blob that
    // names one index twice must not leave a count above the records present.
    RecountPresent();
  }

  // The raw entries of the present records in increasing index.
  template <typename Raw>
  std::vector<Raw> ToRawMetadata(const std::function<Raw(const MetadataHolder&)>& converter) const {
    std::vector<Raw> result;
    result.reserve(count_);
    for (const auto& [index, holder] : *this) result.push_back(converter(holder));
    return result;
  }

  // One entry per slot, 1 to the slot count, each made by the converter from
  // the slot's holder (empty or not).
  std::vector<QorRecordRawMetadata> ToDenseRawMetadata(
      const std::function<QorRecordRawMetadata(const MetadataHolder&)>& converter) const;

  // A new list from owned entries: slots up to the largest index, each entry
  // with a non-zero index copied into its slot.
  static RecordsStoredMap FromRawEntries(const std::vector<QorRecordRawMetadata>& entries);

 private:
  uint32_t FirstPresentOrEnd() const;
  uint32_t NextPresentIndex(uint32_t index) const;
  static bool HoldsRecord(const MetadataHolder& holder) { return !holder.IsEmpty() && holder.GetRecordIndex() != 0; }
  void RecountPresent();

  std::vector<MetadataHolder> slots_;
  uint64_t count_ = 0;
};

}  // namespace QorDataStructs
