// The cache of data-buffer mappings: a mapping comes back only for its own
// length, bytes written after it comes back are what is read, and the idle
// bytes never pass the limit.
#include "plugins/azure/MappedBufferCache.h"
#include "plugins/azure/MappedDataBuffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <vector>

namespace QorAzure {
namespace {

constexpr uint64_t MbcTestMiB = 1u << 20;

uint8_t* MbcMap(uint64_t length) {
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
}

TEST(MappedBufferCacheTest, KeepsMappingsUpToItsLimitAndHandsEachBackForItsOwnLength) {
  MappedBufferCache cache(6 * MbcTestMiB);
  uint8_t* four = MbcMap(4 * MbcTestMiB);
  uint8_t* two = MbcMap(2 * MbcTestMiB);
  uint8_t* more = MbcMap(2 * MbcTestMiB);
  ASSERT_TRUE(four != nullptr && two != nullptr && more != nullptr);
  std::fill(four, four + 4 * MbcTestMiB, uint8_t{7});

  cache.Give(four, 4 * MbcTestMiB, 3 * MbcTestMiB + 5);
  cache.Give(two, 2 * MbcTestMiB, 0);
  EXPECT_EQ(cache.IdleBytes(), 6 * MbcTestMiB);
  // Past the limit: unmapped, not kept.
  cache.Give(more, 2 * MbcTestMiB, 2 * MbcTestMiB);
  EXPECT_EQ(cache.IdleBytes(), 6 * MbcTestMiB);
  // Larger than the whole limit: never kept.
  MappedBufferCache small(MbcTestMiB);
  small.Give(MbcMap(2 * MbcTestMiB), 2 * MbcTestMiB, 1);
  EXPECT_EQ(small.IdleBytes(), 0u);

  EXPECT_EQ(cache.Take(3 * MbcTestMiB), nullptr);
  EXPECT_EQ(cache.Take(4 * MbcTestMiB), four);
  EXPECT_EQ(cache.Take(4 * MbcTestMiB), nullptr) << "a mapping is handed out once";
  EXPECT_EQ(cache.Take(2 * MbcTestMiB), two);
  EXPECT_EQ(cache.IdleBytes(), 0u);

  // What is written after the mapping came back stays, freed pages or not.
  std::fill(four, four + 4 * MbcTestMiB, uint8_t{9});
  EXPECT_TRUE(std::all_of(four, four + 4 * MbcTestMiB, [](uint8_t byte) { return byte == 9; }));
  cache.Give(four, 4 * MbcTestMiB, 4 * MbcTestMiB);
  cache.Give(two, 2 * MbcTestMiB, 2 * MbcTestMiB);
}

TEST(MappedBufferCacheTest, ABufferFilledAgainOnAKeptMappingReadsOnlyItsOwnBytes) {
  MappedBufferCache cache(64 * MbcTestMiB);
  const uint64_t capacity = 5 * MbcTestMiB + 123;
  std::vector<uint8_t> first(capacity, 0xAA);
  std::vector<uint8_t> second(3 * MbcTestMiB + 1);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 13 + 1);

  const uint8_t* firstData = nullptr;
  {
    MappedDataBuffer buffer(capacity, &cache);
    buffer.Append(first.data(), first.size());
    firstData = buffer.Data();
  }
  EXPECT_GT(cache.IdleBytes(), 0u) << "the destroyed buffer's mapping is kept";

  MappedDataBuffer other(capacity * 2, &cache);
  other.Reserve();
  EXPECT_NE(other.Data(), firstData) << "another capacity maps its own";

  MappedDataBuffer buffer(capacity, &cache);
  buffer.Append(second.data(), second.size());
  EXPECT_EQ(buffer.Data(), firstData);
  ASSERT_EQ(buffer.Size(), second.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), buffer.Data()));
  const uint8_t one = 1;
  buffer.Append(&one, 0);
  EXPECT_EQ(buffer.Size(), second.size()) << "nothing of the earlier bytes counts as this buffer's";

  buffer.Release();
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Size(), 0u);
}

}  // namespace
}  // namespace QorAzure
