/*
 * Pins down the crash-point record byte by byte, along with the limits on its paths and its
 * built-in values. Make takes UTF-8 paths and stores them as zero-filled UTF-16 fields; the tests
 * read them back both at raw offsets and through the getters, which convert to UTF-8 again. A
 * refused path is observed as an error code.
 */
#include "server/config/CrashPointsConfiguration.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace QorMisc;

namespace {

// Copies the bytes because the second path starts at an odd offset, 517, where reading through a
// uint16_t pointer would be misaligned. The offset must be at most 1027 to stay inside the record.
uint16_t UnitAt(const CrashPointsConfiguration& record, size_t offset) {
  uint16_t unit = 0;
  std::memcpy(&unit, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof(unit));
  return unit;
}

// Returns 0 when nothing is thrown. Exceptions of other types pass through and fail the test.
uint32_t CrashRecordCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const QorException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

}  // namespace

// The record has no padding: 4 bytes of port, 256 units from offset 4, the flag byte at 516 and
// 256 units from 517 give 4 + 512 + 1 + 512 = 1029.
TEST(CrashPointsConfigurationTest, ByteLayout) {
  static_assert(sizeof(CrashPointsConfiguration) == 1029);
  // "/é" and U+1F600 (a surrogate pair) show the UTF-16 conversion.
  const CrashPointsConfiguration record = CrashPointsConfiguration::Make(0x01020304, "/\xc3\xa9", "\xf0\x9f\x98\x80");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  // The lowest byte of the port comes first.
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[3], 0x01);
  EXPECT_EQ(UnitAt(record, 4), u'/');
  EXPECT_EQ(UnitAt(record, 6), 0x00E9);
  EXPECT_EQ(UnitAt(record, 8), 0);
  EXPECT_EQ(bytes[516], 1);
  // 0x1F600 - 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
  // give 0xDE00.
  EXPECT_EQ(UnitAt(record, 517), 0xD83D);
  EXPECT_EQ(UnitAt(record, 519), 0xDE00);
  // The rest of both fields is zero.
  for (size_t offset = 8; offset < 516; ++offset) ASSERT_EQ(bytes[offset], 0) << offset;
  for (size_t offset = 521; offset < 1029; ++offset) ASSERT_EQ(bytes[offset], 0) << offset;
  EXPECT_EQ(record.GetLogPath(), "/\xc3\xa9");
  EXPECT_EQ(record.GetMemoryDumpsDirectory(), "\xf0\x9f\x98\x80");
}

TEST(CrashPointsConfigurationTest, PathsMustFitTheirFields) {
  const std::string longest(255, 'a');
  const CrashPointsConfiguration record = CrashPointsConfiguration::Make(1, longest, longest);
  EXPECT_EQ(record.GetLogPath(), longest);
  // 255 units leave room for the terminating zero, at offset 514, right before the flag.
  EXPECT_EQ(UnitAt(record, 4 + 2 * 255), 0);
  EXPECT_EQ(record.GetMemoryDumpsDirectory(), longest);

  const std::string tooLong(256, 'a');
  EXPECT_EQ(CrashRecordCodeOf([&] { CrashPointsConfiguration::Make(1, tooLong, "/d"); }), 106u);
  EXPECT_EQ(CrashRecordCodeOf([&] { CrashPointsConfiguration::Make(1, "/l", tooLong); }), 106u);
  // 254 units and one character that needs two: one unit too many.
  EXPECT_EQ(CrashRecordCodeOf([&] { CrashPointsConfiguration::Make(1, std::string(254, 'a') + "\xf0\x9f\x98\x80", ""); }), 106u);
  // Not UTF-8: a lone continuation byte, a truncated sequence, an overlong form, a surrogate.
  for (const std::string bad : {"\x80", "a\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
    EXPECT_EQ(CrashRecordCodeOf([&] { CrashPointsConfiguration::Make(1, bad, ""); }), 106u);
  }
}

// A provider hands out this same record until its first Reload.
TEST(CrashPointsConfigurationTest, BuiltInRecord) {
  const CrashPointsConfiguration& builtIn = CrashPointsConfiguration::BuiltIn();
  EXPECT_EQ(builtIn.Port, 6670u);
  EXPECT_EQ(builtIn.Flag, 1);
  EXPECT_EQ(builtIn.GetLogPath(), "/var/tmp/qor/crash/QorCrashPointManager.%N.log");
  EXPECT_EQ(builtIn.GetMemoryDumpsDirectory(), "/var/tmp/qor/crash/MemoryDumps");
}
