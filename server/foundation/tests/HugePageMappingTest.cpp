#include "server/foundation/memory/HugePageMapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

using QorMisc::HugePageBytes;
using QorMisc::HugePageLength;

// Every byte of the rounded length is the caller's: the trimming of the
// alignment slack must leave the block whole (a write past a wrongly trimmed
// end faults), and the block starts on a huge-page boundary.
TEST(HugePageMappingTest, BlocksAreAlignedAndWholeToTheirRoundedLength) {
  const uint64_t sizes[] = {1, HugePageBytes - 1, HugePageBytes, HugePageBytes + 1, 5 * HugePageBytes / 2 + 3};
  for (const bool noReserve : {false, true}) {
    for (const uint64_t bytes : sizes) {
      SCOPED_TRACE(testing::Message() << bytes << (noReserve ? " without reserve" : ""));
      const uint64_t length = HugePageLength(bytes);
      EXPECT_EQ(length % HugePageBytes, 0u);
      EXPECT_GE(length, bytes);
      EXPECT_LT(length - bytes, HugePageBytes);
      auto* block = static_cast<uint8_t*>(QorMisc::MapHugePages(bytes, noReserve));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % HugePageBytes, 0u);
      block[0] = 1;
      block[length - 1] = 2;
      std::memset(block + length / 2, 3, 4096);
      EXPECT_EQ(block[0] + block[length - 1], 3);
      QorMisc::UnmapHugePages(block, bytes);
    }
  }
}

TEST(HugePageMappingTest, AnUnmappableLengthIsBadAllocAndUnmappingNullIsNothing) {
  EXPECT_THROW(QorMisc::MapHugePages(UINT64_MAX - HugePageBytes), std::bad_alloc);
  EXPECT_THROW(QorMisc::MapHugePages(uint64_t{1} << 62), std::bad_alloc);
  QorMisc::UnmapHugePages(nullptr, HugePageBytes);
}
