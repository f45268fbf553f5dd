/*
 * Exercises a map from 16-bit record index to metadata, stored as a list of slots in which the
 * record with index n sits at position n - 1. The slot count follows the highest index, while the
 * record count covers filled slots only, so the two differ whenever there are gaps. Iteration and
 * lookup skip the gaps, and index 0 stands for no record. Each slot is a MetadataHolder that gives
 * its entry back only as the exact type put in.
 */
#include "server/datastores/metadata/MetadataHolder.h"
#include "server/datastores/metadata/RecordsStoredMap.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace QorDataStructs;

namespace {

// Packed fields are copied before gtest binds them to references.
template <typename T>
T MapValue(T value) {
  return value;
}

// DataSize is ten times the index, so a test can tell which entry it got back; RefCount tells
// apart two entries with the same index.
QorRecordRawMetadata MapEntry(uint16_t index, int32_t refCount = 1) {
  QorRecordRawMetadata entry;
  entry.Index = index;
  entry.DataSize = index * 10u;
  entry.RefCount = refCount;
  return entry;
}

RecordsStoredMap MapOf(const std::vector<QorRecordRawMetadata>& entries) {
  return RecordsStoredMap::FromRawEntries(entries);
}

// Collects the indexes in iteration order and checks on the way that each one matches the Index
// inside its entry.
std::vector<uint16_t> PresentIndexes(const RecordsStoredMap& map) {
  std::vector<uint16_t> indexes;
  for (const auto& [index, holder] : map) {
    EXPECT_EQ(MapValue(holder.Get<QorRecordRawMetadata>().Index), index);
    indexes.push_back(index);
  }
  return indexes;
}

// Catches only the named exception type, so another type escapes and fails the test. The marker
// text makes a missing exception show up in the comparison.
template <typename Exception, typename Body>
std::string ThrownText(Body&& body) {
  try {
    body();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

}  // namespace

TEST(RecordsStoredMapTest, AtChecksTheIndex) {
  RecordsStoredMap map = MapOf({MapEntry(2)});
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { map.At(0); }), "Zero record id");
  EXPECT_EQ(ThrownText<std::invalid_argument>([] { RecordsStoredMap::CheckRecordIndex(0); }), "Zero record id");
  // The single entry with index 2 makes two slots, so 3 is the first index past the end.
  EXPECT_EQ(ThrownText<std::out_of_range>([&] { map.At(3); }), "No record id");
  // A slot inside the list but without a record is reachable, and empty.
  EXPECT_TRUE(map.At(1).IsEmpty());
  EXPECT_EQ(MapValue(map.At(2).Get<QorRecordRawMetadata>().DataSize), 20u);
}

TEST(RecordsStoredMapTest, RawEntriesFillTheirOwnSlots) {
  // Blob order is not index order; an index-0 entry carries no record.
  RecordsStoredMap map = MapOf({MapEntry(5), MapEntry(0), MapEntry(2), MapEntry(1)});
  // The highest index, 5, sets the number of slots; the index-0 entry adds neither a slot nor a
  // record.
  EXPECT_EQ(map.GetSlotCount(), 5u);
  EXPECT_EQ(map.GetCount(), 3u);
  EXPECT_EQ(PresentIndexes(map), (std::vector<uint16_t>{1, 2, 5}));
  EXPECT_EQ(map.FirstPresentIndex(), 1);
  EXPECT_FALSE(map.IsPresent(0));
  EXPECT_FALSE(map.IsPresent(3));
  EXPECT_FALSE(map.IsPresent(6));
  // Slot 4 exists but is empty, and Find treats it like a missing index, whereas At would return
  // the empty holder.
  EXPECT_TRUE(map.Find(4) == map.end());
  EXPECT_EQ((*map.Find(5)).first, 5);
}

TEST(RecordsStoredMapTest, AnIndexNamedTwiceCountsOnce) {
  RecordsStoredMap map = MapOf({MapEntry(3, 1), MapEntry(3, 9)});
  EXPECT_EQ(map.GetCount(), 1u);
  // The later entry wins.
  EXPECT_EQ(MapValue(map.At(3).Get<QorRecordRawMetadata>().RefCount), 9);
  // Slots 1 and 2 are empty and give no output here, unlike in the dense form.
  EXPECT_EQ(map.ToRawMetadata<QorRecordRawMetadata>(
                    [](const MetadataHolder& holder) { return holder.Get<QorRecordRawMetadata>(); })
                .size(),
            1u);
}

TEST(RecordsStoredMapTest, OnlyZeroIndexEntriesGiveAnEmptyList) {
  RecordsStoredMap map = MapOf({MapEntry(0), MapEntry(0)});
  EXPECT_EQ(map.GetSlotCount(), 0u);
  EXPECT_TRUE(map.Empty());
  // 0 can mean "none" because no record may have that index.
  EXPECT_EQ(map.FirstPresentIndex(), 0);
  EXPECT_TRUE(map.begin() == map.end());
  EXPECT_EQ(ThrownText<std::out_of_range>([&] { *map.end(); }), "Iterator is not dereferenceable");
}

TEST(RecordsStoredMapTest, PutAndRemoveKeepTheCount) {
  RecordsStoredMap map;
  map.Put(MapEntry(4));
  // Putting index 4 again replaces the entry, so three calls leave two records.
  map.Put(MapEntry(4, 7));
  map.Put(MapEntry(2));
  EXPECT_EQ(map.GetCount(), 2u);
  EXPECT_EQ(map.GetSlotCount(), 4u);
  EXPECT_EQ(MapValue(map.At(4).Get<QorRecordRawMetadata>().RefCount), 7);
  EXPECT_TRUE(map.Remove(4));
  // Remove reports whether a record was there: 4 is already gone, and 3 is a slot that was never
  // filled.
  EXPECT_FALSE(map.Remove(4));
  EXPECT_FALSE(map.Remove(3));
  EXPECT_EQ(map.GetCount(), 1u);
  EXPECT_EQ(PresentIndexes(map), (std::vector<uint16_t>{2}));
  EXPECT_THROW(map.Put(MapEntry(0)), std::invalid_argument);
  map.Clear();
  EXPECT_EQ(map.GetSlotCount(), 0u);
  EXPECT_TRUE(map.Empty());
}

TEST(RecordsStoredMapTest, CopiesAreDeepAndMovesEmptyTheSource) {
  RecordsStoredMap original = MapOf({MapEntry(1), MapEntry(3)});
  RecordsStoredMap copy = original;
  copy.At(1).Get<QorRecordRawMetadata>().RefCount = 42;
  EXPECT_EQ(MapValue(original.At(1).Get<QorRecordRawMetadata>().RefCount), 1);

  // The target starts with a record of its own, which the move assignment must drop.
  RecordsStoredMap target = MapOf({MapEntry(9)});
  target = std::move(original);
  EXPECT_EQ(PresentIndexes(target), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(target.GetCount(), 2u);
  // The source must report zero records and zero slots; a stale count would no longer match its
  // list.
  EXPECT_EQ(original.GetCount(), 0u);     // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(original.GetSlotCount(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(RecordsStoredMapTest, EntriesChangeInPlaceThroughIteration) {
  RecordsStoredMap map = MapOf({MapEntry(1), MapEntry(2)});
  // The pair is taken by value, yet the holder still refers to the map's slot, so the changes
  // stay: 1 - 1 = 0 and 1 - 2 = -1.
  for (auto [index, holder] : map) holder.Get<QorRecordRawMetadata>().RefCount -= index;
  EXPECT_EQ(MapValue(map.At(1).Get<QorRecordRawMetadata>().RefCount), 0);
  EXPECT_EQ(MapValue(map.At(2).Get<QorRecordRawMetadata>().RefCount), -1);
}

TEST(RecordsStoredMapTest, DenseFormHasOneEntryPerSlot) {
  RecordsStoredMap map = MapOf({MapEntry(1), MapEntry(4)});
  // The converter is also called for empty slots, so it must test the index first: Get on an empty
  // holder throws.
  const auto dense = map.ToDenseRawMetadata([](const MetadataHolder& holder) {
    return holder.GetRecordIndex() == 0 ? QorRecordRawMetadata{} : holder.Get<QorRecordRawMetadata>();
  });
  ASSERT_EQ(dense.size(), 4u);
  EXPECT_EQ(MapValue(dense[0].Index), 1);
  EXPECT_EQ(dense[1], QorRecordRawMetadata{});
  EXPECT_EQ(dense[2], QorRecordRawMetadata{});
  EXPECT_EQ(MapValue(dense[3].Index), 4);

  // The dense form reads back to the same records.
  EXPECT_EQ(PresentIndexes(RecordsStoredMap::FromRawEntries(dense)), (std::vector<uint16_t>{1, 4}));
}

TEST(MetadataHolderTest, OnlyAFilledNormalHolderGivesItsEntry) {
  MetadataHolder empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.GetRecordIndex(), 0);
  EXPECT_THROW(empty.Get<QorRecordRawMetadata>(), boost::bad_any_cast);

  MetadataHolder filled(MapEntry(6));
  EXPECT_EQ(MapValue(filled.Get<QorRecordRawMetadata>().Index), 6);
  // The type must match exactly; there is no conversion between the two raw forms.
  EXPECT_THROW(filled.Get<QorUglyRecordRawMetadata>(), boost::bad_any_cast);

  MetadataHolder copy = filled;
  copy.Get<QorRecordRawMetadata>().Index = 8;
  EXPECT_EQ(filled.GetRecordIndex(), 6);
}
