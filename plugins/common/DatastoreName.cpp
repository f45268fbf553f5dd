/*
 * Turns a datastore id into its name and a name back into a number. Both parse functions go
 * through one reader, and what it refuses becomes 0.
 */
#include "plugins/common/DatastoreName.h"

#include "plugins/common/Crc8.h"

#include <cstdio>
#include <limits>
#include <optional>

namespace QorCore {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The second number of "<check value>-<number>", when the name has that shape.
std::optional<uint64_t> ReadNameNumber(const std::string& name) {
  size_t position = 0;
  while (position < name.size() && position < 3 && IsDigit(name[position])) ++position;
  // The loop stops after three digits, so a fourth one stands where the dash must be and the name
  // is refused.
  if (position == 0 || position >= name.size() || name[position] != '-') return std::nullopt;
  ++position;
  if (position >= name.size() || !IsDigit(name[position])) return std::nullopt;
  uint64_t value = 0;
  for (; position < name.size() && IsDigit(name[position]); ++position) {
    const auto digit = static_cast<uint64_t>(name[position] - '0');
    // Checked before multiplying, so the value cannot wrap: 18446744073709551615 is accepted,
    // 18446744073709551616 is not.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

uint8_t DatastoreCheckValue(const QorDataStructs::QorDatastoreId& id) {
  QorDataStructs::QorDatastoreId bytes = id;
  // Cleared in a copy, so ids that differ only in Reserved share one check value and one name.
  bytes.Reserved = 0;
  return QorMisc::Crc8(reinterpret_cast<const uint8_t*>(&bytes), sizeof(bytes));
}

std::string FormatDatastoreName(const QorDataStructs::QorDatastoreId& id) {
  QorDataStructs::QorDatastoreId bytes = id;
  bytes.Reserved = 0;
  // Three digits, a dash, at most 20 digits and the terminator need 25 bytes.
  char text[32];
  std::snprintf(text, sizeof(text), "%03d-%llu", static_cast<int>(DatastoreCheckValue(bytes)),
                static_cast<unsigned long long>(bytes.ToUInt64()));
  return text;
}

// A name whose number really is 0 cannot be told from an unreadable one.
uint64_t ParseDatastoreNameNumber(const std::string& fileName) { return ReadNameNumber(fileName).value_or(0); }

uint64_t ParseDatastoreName(const std::string& fileName) {
  return DatastoreValueToRecordIdForm(ParseDatastoreNameNumber(fileName));
}

uint64_t DatastoreValueToRecordIdForm(uint64_t value) {
  const uint64_t locationAndInstance = value & 0xFFFFull;
  // Bits 40 to 47 are dropped, so numbers that differ only above their low 24 bits give the same
  // result. For example, 0x0001000000010101 becomes 0x0100000000010101.
  const uint64_t numberLow24Bits = value & 0xFFFFFF0000ull;
  const uint64_t recordType = (value >> 48) & 0xFFull;
  return locationAndInstance | numberLow24Bits | (recordType << 56);
}

}  // namespace QorCore
