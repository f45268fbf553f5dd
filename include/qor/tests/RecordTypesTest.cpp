// The record ids, keys and metadata records as hosts see them: their bit
// and byte layouts are part of the API.
#include "qor/LogFileDescription.h"
#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorRecordRawMetadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace QorDataStructs;

namespace {

// Packed fields are copied before gtest binds them to references.
template <typename T>
T Value(T value) {
  return value;
}

// Copies the object's own memory, padding included, so T must be trivially copyable. The tests
// compare this image with fixed offsets.
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Goes through memcpy because packed fields sit at unaligned offsets such as 2, 70 and 255. There
// is no bounds check: offset + sizeof(T) must not exceed the size of the image.
template <typename T>
T ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

TEST(QorRecordIdTest, BitLayout) {
  const QorRecordId id = QorRecordId::Make(3, 0, 258, 7, NormalRecordType);
  // From the low end: location in bits 0-7, instance in 8-15, datastore number in 16-39, record
  // index in 40-55, type in 56-63. Here that is 3 + (258 << 16) + (7 << 40) + (1 << 56).
  EXPECT_EQ(Value(id.Record), 72065290636230659ull);
  EXPECT_EQ(id.GetRecordIndex(), 7);
  EXPECT_EQ(id.GetRecordType(), 1);
  EXPECT_EQ(id.GetDatastoreNumber(), 258u);
  EXPECT_TRUE(id.IsNormalRecord());
  EXPECT_FALSE(id.IsUglyRecord());

  const QorDatastoreId datastore = id.GetDatastoreId();
  EXPECT_EQ(Value(datastore.StorageLocation), 3);
  EXPECT_EQ(Value(datastore.InstanceId), 0);
  EXPECT_EQ(Value(datastore.DatastoreNumber), 258u);
  EXPECT_EQ(Value(datastore.RecordTypeFlags), 1);
  EXPECT_EQ(Value(datastore.Reserved), 0);
  // The datastore id plus the record index is enough to rebuild the same record id.
  EXPECT_EQ(QorRecordId::ForDatastore(datastore, 7), id);
}

TEST(QorRecordIdTest, OnlyTheLow24BitsOfTheNumberReachTheId) {
  QorDatastoreId datastore;
  datastore.StorageLocation = 0xAB;
  datastore.InstanceId = 0xCD;
  datastore.DatastoreNumber = 0x12345678;
  datastore.RecordTypeFlags = UglyRecordType;
  const QorRecordId id = QorRecordId::ForDatastore(datastore, 0xFFFF);
  // Read from the top: type 02, index FFFF, number 345678, instance CD, location AB. The number's
  // top byte 0x12 is dropped; if kept, it would run into the index bits.
  EXPECT_EQ(Value(id.Record), 0x02FFFF345678CDABull);
  // The dropped byte can't be recovered, so a datastore number above 0xFFFFFF doesn't survive the
  // round trip.
  EXPECT_EQ(Value(id.GetDatastoreId().DatastoreNumber), 0x345678u);
  EXPECT_TRUE(id.IsUglyRecord());
  EXPECT_FALSE(id.IsNormalRecord());
}

// Type 0 matches neither kind, so an all-zero id can't pass for record 0 of a datastore.
TEST(QorRecordIdTest, EmptyIdIsNoRecordOfEitherKind) {
  EXPECT_TRUE(gEmptyRecordId.IsEmpty());
  EXPECT_EQ(Value(gEmptyRecordId.Record), 0u);
  EXPECT_FALSE(gEmptyRecordId.IsNormalRecord());
  EXPECT_FALSE(gEmptyRecordId.IsUglyRecord());
  EXPECT_EQ(gEmptyRecordId.GetRecordIndex(), 0);
}

TEST(QorDatastoreIdTest, SixtyFourBitFormIsTheLittleEndianByteImage) {
  QorDatastoreId id;
  id.StorageLocation = 3;
  id.InstanceId = 9;
  id.DatastoreNumber = 258;
  id.RecordTypeFlags = NormalRecordType;
  const uint64_t value = id.ToUInt64();
  EXPECT_EQ(value, 3ull | (9ull << 8) | (258ull << 16) | (1ull << 48));
  // Unlike in the record id, the number has four bytes here: 258 is 0x0102, stored as 2, 1, 0, 0.
  // The type flags follow in byte 6.
  EXPECT_EQ(Bytes(id), (std::vector<uint8_t>{3, 9, 2, 1, 0, 0, 1, 0}));
  EXPECT_EQ(QorDatastoreId::FromUInt64(value), id);
}

TEST(QorRecordRawMetadataTest, StoredFromApiForm) {
  QorRecordMetadata api;
  // Bytes 1 to 48 all differ, so a shifted or swapped key byte fails the comparison below.
  for (size_t i = 0; i < api.Key.Bytes.size(); ++i) api.Key.Bytes[i] = static_cast<uint8_t>(i + 1);
  api.ProcessingWord = 0x11223344;
  api.ProcessingByte = 0x55;
  api.ProcessingInfo = 0xA4BBCCDD;
  api.DataSize = 4096;

  const QorRecordRawMetadata raw = QorRecordRawMetadata::FromApi(api, 7, 1000);
  const std::vector<uint8_t> bytes = Bytes(raw);
  EXPECT_EQ(ReadAt<uint16_t>(bytes, 0), 7);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 2), 1000u);
  EXPECT_EQ(ReadAt<uint16_t>(bytes, 6), 6);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 8), 4096u);
  EXPECT_EQ(std::memcmp(bytes.data() + 12, api.Key.Bytes.data(), 48), 0);
  EXPECT_EQ(ReadAt<int32_t>(bytes, 60), 1);
  // ProcessingInfo is stored in two parts: 0xA4BBCCDD gives the low 24 bits 0xBBCCDD here and the
  // high byte 0xA4 at offset 68.
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 64), 0xBBCCDDu);
  EXPECT_EQ(bytes[68], 0xA4);
  EXPECT_EQ(bytes[69], 0);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 70), 0x11223344u);
  EXPECT_EQ(bytes[74], 0x55);

  // The arguments 7 and 1000 have no place in the API form; the fields that do come back
  // unchanged.
  EXPECT_EQ(raw.ToApi(), api);
}

TEST(QorRecordRawMetadataTest, ApiFormIgnoresTheHighByteOfTheStoredLowWord) {
  QorRecordRawMetadata raw;
  raw.ProcessingInfoLow = 0xFF123456;
  raw.ProcessingInfoHigh = 0x04;
  // The stored 0xFF is masked off before the high byte 0x04 is put in its place; merging without
  // the mask would give 0xFF123456.
  EXPECT_EQ(Value(raw.ToApi().ProcessingInfo), 0x04123456u);
}

TEST(QorRecordKeyTest, HashIsTheXorOfItsWordsAndEqualityUsesAllBytes) {
  QorRecordKey first;
  QorRecordKey second;
  // Equal words in two different positions cancel out in the hash.
  first.Bytes[0] = 1;
  first.Bytes[8] = 1;
  second.Bytes[16] = 1;
  second.Bytes[24] = 1;
  EXPECT_EQ(QorRecordKeyHash{}(first), 0u);
  EXPECT_EQ(QorRecordKeyHash{}(second), 0u);
  // Both keys hash to 0, so a hash table can tell them apart only by the full comparison.
  EXPECT_FALSE(first == second);

  QorRecordKey third;
  third.Bytes[40] = 0x80;
  // Byte 40 is the lowest byte of the sixth and last 8-byte word, which shows that the hash
  // reaches the key's end.
  EXPECT_EQ(QorRecordKeyHash{}(third), 0x80u);
}

TEST(LogFileDescriptionTest, ByteImageAndPathBounds) {
  const auto description = LogFileDescription::Make("logs/qor_2024-01-02.1.log", 0x0102030405060708ull, -2);
  const auto bytes = Bytes(description);
  // 255 path bytes and two 8-byte numbers. An assertion that stops the test, since the reads below
  // rely on this size.
  ASSERT_EQ(bytes.size(), 271u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data())), "logs/qor_2024-01-02.1.log");
  EXPECT_EQ(ReadAt<uint64_t>(bytes, 255), 0x0102030405060708ull);
  EXPECT_EQ(ReadAt<int64_t>(bytes, 263), -2);

  // A path too long for the field is cut so the terminator fits; a field
  // without a terminator is read up to its end only.
  const auto cut = LogFileDescription::Make(std::string(300, 'p'), 0, 0);
  // 254 characters and the terminator fill the 255-byte field.
  EXPECT_EQ(cut.GetPath(), std::string(254, 'p'));
  LogFileDescription full;
  std::memset(full.Path, 'q', sizeof(full.Path));
  EXPECT_EQ(full.GetPath(), std::string(255, 'q'));
}
