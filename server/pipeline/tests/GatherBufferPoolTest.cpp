#include "server/pipeline/chunking/GatherBufferPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace QorGatherBufferPoolTest {

using QorCore::GatherBufferPool;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A block is the caller's to write from end to end.
GatherBufferPool::Block TakeAndFill(GatherBufferPool& pool, uint64_t bytes) {
  GatherBufferPool::Block block = pool.Take(bytes);
  EXPECT_GE(block.Capacity(), bytes);
  std::memset(block.Data(), 0x5a, block.Capacity());
  return block;
}

TEST(GatherBufferPoolTest, TakesTheSmallestKeptBlockThatFits) {
  GatherBufferPool pool;
  // Whole huge pages, at least the minimum.
  EXPECT_EQ(pool.Take(1).Capacity(), 2 * kMiB);
  EXPECT_EQ(pool.Take(5 * kMiB + 1).Capacity(), 6 * kMiB);

  std::vector<GatherBufferPool::Block> blocks;
  std::vector<const uint8_t*> given;
  for (uint64_t size : {8 * kMiB, 2 * kMiB, 4 * kMiB}) {
    blocks.push_back(TakeAndFill(pool, size));
    given.push_back(blocks.back().Data());
  }
  for (auto& block : blocks) pool.Give(std::move(block));
  EXPECT_EQ(pool.KeptBlocks(), 3u);
  EXPECT_EQ(pool.KeptBytes(), 14 * kMiB);

  // 3 MiB: the 4 MiB block, not the 8 MiB one.
  GatherBufferPool::Block middle = pool.Take(3 * kMiB);
  EXPECT_EQ(middle.Data(), given[2]);
  // Larger than any kept: a new block; the kept ones stay.
  GatherBufferPool::Block large = TakeAndFill(pool, 9 * kMiB);
  EXPECT_EQ(large.Capacity(), 10 * kMiB);
  EXPECT_EQ(pool.KeptBlocks(), 2u);
  // A block taken is nobody else's until it is given back.
  GatherBufferPool::Block small = pool.Take(kMiB);
  GatherBufferPool::Block next = pool.Take(kMiB);
  EXPECT_EQ(small.Data(), given[1]);
  EXPECT_EQ(next.Data(), given[0]);
  EXPECT_EQ(pool.KeptBlocks(), 0u);
  EXPECT_EQ(pool.KeptBytes(), 0u);
}

TEST(GatherBufferPoolTest, KeepsNoMoreThanItsBounds) {
  GatherBufferPool pool;
  // By count: the smallest go first.
  std::vector<GatherBufferPool::Block> blocks;
  for (size_t i = 0; i < GatherBufferPool::MaxKeptBlocks + 3; ++i) blocks.push_back(pool.Take(kMiB));
  GatherBufferPool::Block larger = pool.Take(3 * kMiB);
  const uint8_t* largerData = larger.Data();
  pool.Give(std::move(larger));
  for (auto& block : blocks) pool.Give(std::move(block));
  EXPECT_EQ(pool.KeptBlocks(), GatherBufferPool::MaxKeptBlocks);
  EXPECT_EQ(pool.Take(3 * kMiB).Data(), largerData);

  // By bytes, and a block above the largest kept size is never kept.
  GatherBufferPool bytes;
  const uint64_t big = GatherBufferPool::MaxKeptBlockBytes;
  std::vector<GatherBufferPool::Block> bigBlocks;
  for (int i = 0; i < 3; ++i) bigBlocks.push_back(bytes.Take(big));
  for (auto& block : bigBlocks) bytes.Give(std::move(block));
  EXPECT_LE(bytes.KeptBytes(), GatherBufferPool::MaxKeptBytes);
  EXPECT_EQ(bytes.KeptBytes(), bytes.KeptBlocks() * big);
  GatherBufferPool oversized;
  oversized.Give(oversized.Take(big + 1));
  EXPECT_EQ(oversized.KeptBlocks(), 0u);
}

TEST(GatherBufferPoolTest, ReleasesWhatStayedUnusedForAWholeInterval) {
  GatherBufferPool pool;
  pool.Give(pool.Take(kMiB));
  pool.Give(pool.Take(4 * kMiB));
  // Both were given back since the last release: they stay once.
  pool.ReleaseIdle();
  EXPECT_EQ(pool.KeptBlocks(), 2u);
  // The small one is used again in the next interval, the large one is not.
  pool.Give(pool.Take(kMiB));
  pool.ReleaseIdle();
  EXPECT_EQ(pool.KeptBlocks(), 1u);
  EXPECT_EQ(pool.KeptBytes(), 2 * kMiB);
  pool.ReleaseIdle();
  EXPECT_EQ(pool.KeptBlocks(), 0u);
  EXPECT_EQ(pool.KeptBytes(), 0u);
}

}  // namespace

}  // namespace QorGatherBufferPoolTest
