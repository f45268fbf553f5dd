/*
 * Exercises the byte-budget allocator through its allocate and free pair, its limit setters and
 * its counters. The budget is shared by the whole process, so the fixture expects zero allocated
 * bytes before and after each test, and blocks go back with the size they were requested with.
 * Requests expected to block run on a helper thread while the test thread polls the waiting count,
 * then frees bytes or changes the limit.
 */
#include "qor/AllocatorExports.h"
#include "server/foundation/memory/ByteBudgetAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

// Under AddressSanitizer an impossible malloc would end the process instead of
// returning null; the heap-failure test needs the ordinary behaviour.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace std::chrono_literals;

// Waits (generously) until `condition` holds.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An allocation on its own thread, to watch it block.
class PendingAllocation {
 public:
  explicit PendingAllocation(uint64_t size)
      : size_(size), thread_([this] {
          block_ = AllocateWithBudget(size_);
          // Set after block_, so a test that has seen Done() return true can read Block() without
          // a race.
          done_ = true;
        }) {}
  ~PendingAllocation() {
    // Waits for the allocation to return, so the request must have become servable before the
    // scope ends.
    thread_.join();
    FreeWithBudget(block_, size_);
  }
  bool Done() const { return done_; }
  void* Block() const { return block_; }

 private:
  uint64_t size_;
  std::atomic<bool> done_{false};
  void* block_ = nullptr;
  // Declared last: the thread starts during construction and uses the members above.
  std::thread thread_;
};

class ByteBudgetAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bytes left over from an earlier test would shift the sums the tests rely on.
    ASSERT_EQ(GetBudgetAllocatedBytes(), 0u);
    SetBudgetLimit(0);
  }
  void TearDown() override {
    SetBudgetLimit(0);
    EXPECT_EQ(GetBudgetAllocatedBytes(), 0u);
  }
};

}  // namespace

TEST_F(ByteBudgetAllocatorTest, WithoutALimitNothingBlocksButEverythingCounts) {
  void* big = AllocateWithBudget(1 << 20);
  void* empty = AllocateWithBudget(0);
  EXPECT_NE(big, nullptr);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(GetBudgetAllocatedBytes(), 1u << 20);
  FreeWithBudget(big, 1 << 20);
  FreeWithBudget(empty, 0);
}

TEST_F(ByteBudgetAllocatorTest, FitsInBudgetTable) {
  SetBudgetLimit(100);
  void* held = AllocateWithBudget(60);
  // 60 + 40 reaches the limit of 100 exactly and fits; 41 would make 101.
  EXPECT_TRUE(FitsInBudget(40));
  EXPECT_FALSE(FitsInBudget(41));
  SetBudgetLimit(0);
  EXPECT_FALSE(FitsInBudget(0));  // no limit: the allocation path tests for it first
  FreeWithBudget(held, 60);
}

TEST_F(ByteBudgetAllocatorTest, ARequestThatDoesNotFitWaitsForARelease) {
  void* big = AllocateWithBudget(59);
  void* one = AllocateWithBudget(1);
  SetBudgetLimit(100);
  void* exact = AllocateWithBudget(40);  // 60 + 40 = 100: served at once
  ASSERT_NE(exact, nullptr);
  FreeWithBudget(exact, 40);
  {
    // 60 + 41 = 101 is one byte too many; freeing the single byte gives 59 + 41 = 100.
    PendingAllocation waiter(41);
    ASSERT_TRUE(Eventually([] { return GetBudgetWaitingCount() == 1; }));
    EXPECT_FALSE(waiter.Done());
    FreeWithBudget(one, 1);
    EXPECT_TRUE(Eventually([&] { return waiter.Done(); }));
    EXPECT_NE(waiter.Block(), nullptr);
    EXPECT_EQ(GetBudgetAllocatedBytes(), 100u);
  }
  FreeWithBudget(big, 59);
}

TEST_F(ByteBudgetAllocatorTest, AFullBudgetBlocksEvenAnEmptyRequest) {
  SetBudgetLimit(100);
  void* all = AllocateWithBudget(100);
  {
    // By arithmetic 100 + 0 would fit, yet a request waits once the budget is used up.
    PendingAllocation waiter(0);
    ASSERT_TRUE(Eventually([] { return GetBudgetWaitingCount() == 1; }));
    FreeWithBudget(all, 100);
    EXPECT_TRUE(Eventually([&] { return waiter.Done(); }));
  }
}

TEST_F(ByteBudgetAllocatorTest, ChangingTheLimitWakesWaiters) {
  SetBudgetLimit(100);
  void* held = AllocateWithBudget(60);
  {
    PendingAllocation raised(50);
    ASSERT_TRUE(Eventually([] { return GetBudgetWaitingCount() == 1; }));
    SetBudgetLimit(200);
    EXPECT_TRUE(Eventually([&] { return raised.Done(); }));
  }
  {
    // The 50 bytes are back by now, but 60 + 1000 still exceeds 200; a limit of 0 lifts the bound.
    PendingAllocation removed(1000);
    ASSERT_TRUE(Eventually([] { return GetBudgetWaitingCount() == 1; }));
    SetMaxAllocatedBytes(0);
    EXPECT_TRUE(Eventually([&] { return removed.Done(); }));
  }
  FreeWithBudget(held, 60);
}

TEST_F(ByteBudgetAllocatorTest, AReleaseWakesEveryWaiterButOnlyThoseThatFitGoOn) {
  SetBudgetLimit(100);
  void* half = AllocateWithBudget(50);
  void* rest = AllocateWithBudget(50);
  {
    PendingAllocation small(30);
    PendingAllocation large(80);
    ASSERT_TRUE(Eventually([] { return GetBudgetWaitingCount() == 2; }));
    FreeWithBudget(half, 50);  // 50 + 30 fits, 50 + 80 does not
    EXPECT_TRUE(Eventually([&] { return small.Done(); }));
    EXPECT_EQ(GetBudgetWaitingCount(), 1u);
    EXPECT_FALSE(large.Done());
    // large needs 80 beside the 50 of rest, and is destroyed before small, so without lifting the
    // limit its join would never end.
    SetBudgetLimit(0);
  }
  FreeWithBudget(rest, 50);
}

TEST_F(ByteBudgetAllocatorTest, AHeapFailureReturnsNullAndGivesTheBytesBack) {
  // No limit is set here, so the request reaches the heap instead of waiting for budget.
  const uint64_t impossible = std::numeric_limits<uint64_t>::max() / 2;
  EXPECT_EQ(AllocateWithBudget(impossible), nullptr);
  EXPECT_EQ(GetBudgetAllocatedBytes(), 0u);
}

TEST_F(ByteBudgetAllocatorTest, ExportsHandOutThePairAndTheLimit) {
  QorAllocateFunction allocate = nullptr;
  QorFreeFunction release = nullptr;
  EXPECT_EQ(GetCustomMemoryAllocators(&allocate, &release), 0u);
  ASSERT_NE(allocate, nullptr);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(SetMaxAllocatedBytes(10), 0u);
  void* block = allocate(10);
  // The exported pair counts against the same budget: 10 of 10 bytes are taken.
  EXPECT_FALSE(FitsInBudget(1));
  release(block, 10);
  EXPECT_EQ(SetMaxAllocatedBytes(0), 0u);
}
