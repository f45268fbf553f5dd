/*
 * Pins the CRC-8 routine and the text form of datastore ids: a three-digit check value, a dash,
 * then the id's 64-bit number in decimal. Expected values are literals, so a changed bit layout or
 * padding fails here even while formatting and parsing still agree with each other. The later
 * tests read names back, once as the full number and once as the narrower record-id form.
 */
#include "plugins/common/Crc8.h"
#include "plugins/common/DatastoreName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using QorDataStructs::QorDatastoreId;

namespace {

QorDatastoreId Id(uint8_t location, uint8_t instance, uint32_t number, uint8_t recordType) {
  QorDatastoreId id;
  id.StorageLocation = location;
  id.InstanceId = instance;
  id.DatastoreNumber = number;
  id.RecordTypeFlags = recordType;
  return id;
}

}  // namespace

TEST(Crc8Test, MatchesTheCheckValueOfTheAlgorithm) {
  const char* text = "123456789";
  EXPECT_EQ(QorMisc::Crc8(reinterpret_cast<const uint8_t*>(text), std::strlen(text)), 131);
  EXPECT_EQ(QorMisc::Crc8(nullptr, 0), 0);
  const uint8_t one = 1;
  // The bit is shifted out on the eighth step, which leaves just the polynomial in a register that
  // started at 0.
  EXPECT_EQ(QorMisc::Crc8(&one, 1), 0x25) << "a single 1 bit is the polynomial";
}

TEST(DatastoreNameTest, NamesOfKnownIds) {
  // 281474976776449 is 0x1000000010101: record type at bit 48, number at bit 16, instance and
  // location in the low two bytes.
  EXPECT_EQ(QorCore::FormatDatastoreName(Id(1, 1, 1, 1)), "198-281474976776449");
  EXPECT_EQ(QorCore::FormatDatastoreName(Id(1, 1, 1, 2)), "108-562949953487105");
  EXPECT_EQ(QorCore::FormatDatastoreName(Id(0, 0, 0, 0)), "000-0");
}

TEST(DatastoreNameTest, TheCheckValueCoversEveryByte) {
  const std::set<std::string> names = {
      QorCore::FormatDatastoreName(Id(1, 1, 1, 1)), QorCore::FormatDatastoreName(Id(2, 1, 1, 1)),
      QorCore::FormatDatastoreName(Id(1, 2, 1, 1)), QorCore::FormatDatastoreName(Id(1, 1, 2, 1)),
      QorCore::FormatDatastoreName(Id(1, 1, 1, 2)), QorCore::FormatDatastoreName(Id(1, 1, 1u << 24, 1))};
  std::set<std::string> checkValues;
  // The six ids differ from the first in one field each, so a field left out of the check value
  // would repeat a prefix and shrink the set.
  for (const auto& name : names) checkValues.insert(name.substr(0, 3));
  EXPECT_EQ(checkValues.size(), 6u);
}

TEST(DatastoreNameTest, NamesReadBackAsTheirNumber) {
  struct Case {
    std::string name;
    uint64_t value;
  };
  // One to three digits must precede the dash. A result of 0 means "not a name", but is also the
  // number in "000-0".
  const Case cases[] = {
      {"198-281474976776449", 281474976776449ull},
      {"000-281474976776449", 281474976776449ull},  // the check value is not compared
      {"198-281474976776449.updated", 281474976776449ull},
      {"198-281474976776449.backup", 281474976776449ull},
      {"7-42", 42},
      {"", 0},
      {"readme.txt", 0},
      {"198", 0},
      {"198-", 0},
      {"198-x1", 0},
      {"-5", 0},
      {"1234-5", 0},
      {" 198-5", 0},
      {"198-18446744073709551615", 18446744073709551615ull},
      {"198-18446744073709551616", 0},  // does not fit in 64 bits
  };
  for (const Case& c : cases) EXPECT_EQ(QorCore::ParseDatastoreNameNumber(c.name), c.value) << c.name;
}

TEST(DatastoreNameTest, TheRecordIdFormKeepsOnlyTheLow24BitsOfTheNumber) {
  const QorDatastoreId large = Id(3, 4, 0x01ABCDEF, 1);
  const std::string name = QorCore::FormatDatastoreName(large);
  EXPECT_EQ(QorCore::ParseDatastoreNameNumber(name), large.ToUInt64());
  const uint32_t number = QorDatastoreId::FromUInt64(QorCore::ParseDatastoreNameNumber(name)).DatastoreNumber;
  EXPECT_EQ(number, 0x01ABCDEFu);

  // The low bytes 0x0403 are instance 4 and location 3. Numbers that differ only in their top byte
  // share this form.
  const uint64_t recordIdForm = QorCore::ParseDatastoreName(name);
  EXPECT_EQ(recordIdForm, 0x010000ABCDEF0403ull);  // type at bit 56, number's top byte gone
  EXPECT_EQ(QorCore::ParseDatastoreName(QorCore::FormatDatastoreName(Id(1, 1, 1, 1))), 0x0100000000010101ull);
  EXPECT_EQ(QorCore::ParseDatastoreName("nothing"), 0u);
}
