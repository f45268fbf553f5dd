// The CRC-32C of stored bytes: both paths give the algorithm's published check
// values, and the hardware path (where the CPU has one) agrees with the
// portable one on every length up to 4,097 bytes from every start within a
// word, and on lengths that run through its interleaved streams.

#include "platform/dataprocessor/detail/Crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Crc32cTestNames {

using DataProcessorDetail::Crc32c;
using DataProcessorDetail::Crc32cHardware;
using DataProcessorDetail::Crc32cPortable;
using DataProcessorDetail::HasHardwareCrc32c;

std::vector<uint8_t> Ascending(int count, int from, int step) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(from + i * step));
  return bytes;
}

std::vector<uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Crc32cTest, EveryPathGivesThePublishedCheckValues) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t crc;
  };
  // The check value of the catalogue and the iSCSI test patterns.
  const Case cases[] = {
      {"empty", {}, 0x00000000},
      {"123456789", Text("123456789"), 0xE3069283},
      {"32 zero bytes", std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {"32 bytes 0xFF", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"0 to 31", Ascending(32, 0, 1), 0x46DD794E},
      {"31 to 0", Ascending(32, 31, -1), 0x113FDB5C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Crc32c(c.bytes.data(), c.bytes.size()), c.crc);
    EXPECT_EQ(Crc32cPortable(c.bytes.data(), c.bytes.size()), c.crc);
    if (HasHardwareCrc32c()) {
      EXPECT_EQ(Crc32cHardware(c.bytes.data(), c.bytes.size()), c.crc);
    }
  }
  EXPECT_EQ(Crc32c(nullptr, 0), 0u);
}

TEST(Crc32cTest, HardwareAndPortablePathsAgreeOnEveryLengthFromEveryStart) {
  if (!HasHardwareCrc32c()) GTEST_SKIP() << "this CPU has no CRC-32C instruction; Crc32c is the portable path";
  // Beyond 4,097 bytes: the edges of the long and short three-stream blocks
  // (3 x 8,192 and 3 x 256 bytes) and a length that uses both and a tail.
  const size_t kLongBlock = 3 * 8192;
  const size_t longLengths[] = {
      kLongBlock - 1, kLongBlock, kLongBlock + 1, kLongBlock + 3 * 256 - 1, 2 * kLongBlock + 5 * 3 * 256 + 13, 1 << 20};
  std::vector<uint8_t> bytes((1 << 20) + 16);
  std::mt19937_64 random(46);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());

  size_t mismatches = 0;
  std::string first;
  const auto check = [&](size_t start, size_t length) {
    const uint8_t* at = bytes.data() + start;
    const uint32_t hardware = Crc32cHardware(at, length);
    const uint32_t portable = Crc32cPortable(at, length);
    if (hardware != portable && mismatches++ == 0) {
      first = "start " + std::to_string(start) + " length " + std::to_string(length) + ": hardware " +
              std::to_string(hardware) + ", portable " + std::to_string(portable);
    }
  };
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; length <= 4097; ++length) check(start, length);
    for (const size_t length : longLengths) check(start, length);
  }
  EXPECT_EQ(mismatches, 0u) << "first: " << first;
}

}  // namespace Crc32cTestNames
