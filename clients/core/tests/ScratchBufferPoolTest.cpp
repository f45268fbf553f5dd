// Scratch buffers: a buffer let go is handed out again (the smallest that
// fits), idle memory stays within the pool's bound, and a moved buffer comes
// back once.

#include "clients/core/ScratchBufferPool.h"

#include <gtest/gtest.h>

namespace ScratchBufferPoolTestNames {

using QorCoreClient::ScratchBufferPool;

// Sizes in these tests are multiples of one MiB. Each test takes buffers inside a block so that
// leaving it returns them to the pool, then uses KeptBytes and the data pointers to see what was
// kept and handed out again.
constexpr size_t kMiB = size_t{1} << 20;

TEST(ScratchBufferPoolTest, ABufferLetGoServesTheNextTakeThatFitsTheSmallestFirst) {
  ScratchBufferPool pool;
  const uint8_t* small = nullptr;
  const uint8_t* large = nullptr;
  {
    ScratchBufferPool::Buffer a = pool.Take(kMiB);
    ScratchBufferPool::Buffer b = pool.Take(4 * kMiB);
    ASSERT_NE(a.Data(), nullptr);
    EXPECT_EQ(a.Capacity(), kMiB);
    small = a.Data();
    large = b.Data();
  }
  // Both buffers are back: 1 + 4 MiB idle. Buffers in use do not count, so the total falls to 0
  // once both are taken again.
  EXPECT_EQ(pool.KeptBytes(), 5 * kMiB);
  ScratchBufferPool::Buffer fitsSmall = pool.Take(kMiB / 2);
  EXPECT_EQ(fitsSmall.Data(), small);
  ScratchBufferPool::Buffer fitsLarge = pool.Take(2 * kMiB);
  EXPECT_EQ(fitsLarge.Data(), large);
  // A reused buffer keeps its whole capacity: the 2 MiB request gets all 4 MiB.
  EXPECT_EQ(fitsLarge.Capacity(), 4 * kMiB);
  EXPECT_EQ(pool.KeptBytes(), 0u);
  ScratchBufferPool::Buffer fresh = pool.Take(8 * kMiB);
  EXPECT_EQ(fresh.Capacity(), 8 * kMiB);
  EXPECT_EQ(pool.Take(0).Data(), nullptr);
}

TEST(ScratchBufferPoolTest, ALargeBufferIsWholeHugePagesAndServesTheLargerTakesThatFollow) {
  ScratchBufferPool pool;
  const uint8_t* first = nullptr;
  {
    ScratchBufferPool::Buffer a = pool.Take(2 * kMiB + 1);
    EXPECT_EQ(a.Capacity(), 4 * kMiB);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.Data()) % ScratchBufferPool::kHugePageBytes, 0u);
    // Every byte of the rounded capacity is usable.
    a.Data()[a.Capacity() - 1] = 1;
    first = a.Data();
    ScratchBufferPool::Buffer exact = pool.Take(6 * kMiB);
    EXPECT_EQ(exact.Capacity(), 6 * kMiB);
    ScratchBufferPool::Buffer small = pool.Take(kMiB + 1);
    EXPECT_EQ(small.Capacity(), kMiB + 1) << "below a huge page the size is kept as asked";
  }
  // Idle now are 4 MiB, 6 MiB and 1 MiB + 1 byte; the smallest that holds 3 MiB is the rounded
  // first buffer.
  ScratchBufferPool::Buffer larger = pool.Take(3 * kMiB);
  EXPECT_EQ(larger.Data(), first);
}

TEST(ScratchBufferPoolTest, IdleMemoryStaysWithinTheBoundAndClearFreesIt) {
  ScratchBufferPool pool(3 * kMiB);
  {
    ScratchBufferPool::Buffer a = pool.Take(2 * kMiB);
    ScratchBufferPool::Buffer b = pool.Take(2 * kMiB);
  }
  // Locals are destroyed in reverse order, so b returns first and is kept; a would make 4 MiB
  // against a bound of 3.
  EXPECT_EQ(pool.KeptBytes(), 2 * kMiB) << "the second buffer would pass the bound and is freed";
  { ScratchBufferPool::Buffer tooLarge = pool.Take(4 * kMiB); }
  EXPECT_EQ(pool.KeptBytes(), 2 * kMiB);
  pool.Clear();
  EXPECT_EQ(pool.KeptBytes(), 0u);
}

TEST(ScratchBufferPoolTest, AMovedBufferComesBackOnce) {
  ScratchBufferPool pool;
  {
    ScratchBufferPool::Buffer first = pool.Take(kMiB);
    ScratchBufferPool::Buffer second = std::move(first);
    EXPECT_EQ(first.Data(), nullptr);
    ScratchBufferPool::Buffer third = pool.Take(2 * kMiB);
    third = std::move(second);  // the 2 MiB buffer goes back here
    EXPECT_EQ(pool.KeptBytes(), 2 * kMiB);
    EXPECT_EQ(third.Capacity(), kMiB);
  }
  // The moved-from objects return nothing: 2 MiB from the assignment plus 1 MiB from third makes
  // 3.
  EXPECT_EQ(pool.KeptBytes(), 3 * kMiB);
}

}  // namespace ScratchBufferPoolTestNames
