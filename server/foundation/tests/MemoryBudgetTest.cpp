#include "server/foundation/memory/MemoryBudget.h"

#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace MemoryBudgetTest {

using QorMisc::MemoryBudget;
using Reservation = MemoryBudget::Reservation;

// A wait whose outcome the test inspects: nothing yet, a grant, or a refusal.
struct Wait {
  bool Decided = false;
  std::optional<Reservation> Granted;

  MemoryBudget::Granted Handler() {
    return [this](std::optional<Reservation> reservation) {
      Decided = true;
      Granted = std::move(reservation);
    };
  }
  bool WasGranted() const { return Decided && Granted.has_value(); }
  bool WasRefused() const { return Decided && !Granted.has_value(); }
};

TEST(MemoryBudgetTest, ReservationsCountUntilReleasedOrDestroyed) {
  const auto budget = MemoryBudget::Create(100);
  auto first = budget->TryReserve(60);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Bytes(), 60u);
  EXPECT_FALSE(budget->TryReserve(41).has_value());
  {
    auto second = budget->TryReserve(40);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(budget->Reserved(), 100u);
    EXPECT_FALSE(budget->TryReserve(1).has_value());
  }
  EXPECT_EQ(budget->Reserved(), 60u);
  // Moved reservations give their bytes back once.
  Reservation moved = std::move(*first);
  Reservation target;
  target = std::move(moved);
  EXPECT_EQ(budget->Reserved(), 60u);
  target.Release();
  target.Release();
  EXPECT_EQ(budget->Reserved(), 0u);
  // Merged reservations give back their sum.
  auto a = budget->TryReserve(10);
  auto b = budget->TryReserve(20);
  a->Merge(std::move(*b));
  EXPECT_EQ(a->Bytes(), 30u);
  EXPECT_EQ(b->Bytes(), 0u);
  a.reset();
  EXPECT_EQ(budget->Reserved(), 0u);
  // Nothing above the limit, ever; a limit of 0 is refused.
  EXPECT_FALSE(budget->TryReserve(101).has_value());
  Wait tooLarge;
  budget->Enqueue(101, 0, tooLarge.Handler());
  EXPECT_TRUE(tooLarge.WasRefused());
  EXPECT_THROW(MemoryBudget::Create(0), QorMisc::ArgumentException);
}

TEST(MemoryBudgetTest, WaitsAreGrantedInOrderAndNobodyOvertakesAHeadThatDoesNotFit) {
  const auto budget = MemoryBudget::Create(100);
  auto running = budget->TryReserve(90);
  Wait large;
  Wait small;
  budget->Enqueue(50, 0, large.Handler());
  budget->Enqueue(5, 0, small.Handler());
  EXPECT_FALSE(large.Decided);
  // 10 bytes free would take the small one, but the large one is first.
  EXPECT_FALSE(small.Decided);
  EXPECT_FALSE(budget->TryReserve(1).has_value());
  EXPECT_EQ(budget->WaitingCount(), 2u);
  running.reset();
  EXPECT_TRUE(large.WasGranted());
  EXPECT_TRUE(small.WasGranted());
  EXPECT_EQ(budget->Reserved(), 55u);
  EXPECT_EQ(budget->WaitingCount(), 0u);
}

TEST(MemoryBudgetTest, WaitersHoldingBytesComeFirstAndAreNeverLeftWaitingOnEachOther) {
  const auto budget = MemoryBudget::Create(100);
  // A request with its payload in (30 bytes) asks for its call's 40 while
  // another request runs (50 bytes) and a third waits for its payload.
  auto running = budget->TryReserve(50);
  auto held = budget->TryReserve(30);
  Wait payload;
  budget->Enqueue(35, 0, payload.Handler());
  Wait call;
  budget->Enqueue(40, held->Bytes(), call.Handler());
  EXPECT_FALSE(call.Decided);
  running.reset();
  EXPECT_TRUE(call.WasGranted());
  // The payload waits behind it: 30 + 40 + 35 > 100.
  EXPECT_FALSE(payload.Decided);
  call.Granted.reset();
  EXPECT_TRUE(payload.WasGranted());
  payload.Granted.reset();
  held.reset();
  EXPECT_EQ(budget->Reserved(), 0u);

  // Two requests hold everything and each wants more. While one of them
  // still runs, the other waits; once both wait, nothing could give bytes
  // back, and the younger is refused at once.
  auto first = budget->TryReserve(50);
  auto second = budget->TryReserve(50);
  Wait firstMore;
  budget->Enqueue(30, 50, firstMore.Handler());
  EXPECT_FALSE(firstMore.Decided);
  Wait secondMore;
  budget->Enqueue(30, 50, secondMore.Handler());
  EXPECT_TRUE(secondMore.WasRefused());
  EXPECT_FALSE(firstMore.Decided);
  // The refused one gives its bytes back through its owner.
  second.reset();
  EXPECT_TRUE(firstMore.WasGranted());
}

TEST(MemoryBudgetTest, ACancelledWaitIsNeverGrantedAndACancelAfterTheGrantSaysSo) {
  const auto budget = MemoryBudget::Create(100);
  auto running = budget->TryReserve(100);
  Wait cancelled;
  Wait next;
  const auto ticket = budget->Enqueue(60, 0, cancelled.Handler());
  const auto nextTicket = budget->Enqueue(30, 0, next.Handler());
  EXPECT_TRUE(budget->Cancel(ticket));
  EXPECT_FALSE(budget->Cancel(ticket));
  running.reset();
  EXPECT_FALSE(cancelled.Decided);
  EXPECT_TRUE(next.WasGranted());
  EXPECT_FALSE(budget->Cancel(nextTicket));
  // A handler that drops its grant gives the bytes back at once.
  budget->Enqueue(50, 0, [](std::optional<Reservation>) {});
  EXPECT_EQ(budget->Reserved(), 30u);
}

TEST(MemoryBudgetTest, ConcurrentReservationsNeverPassTheLimit) {
  constexpr uint64_t kLimit = 1000;
  const auto budget = MemoryBudget::Create(kLimit);
  std::atomic<uint64_t> inUse{0};
  std::atomic<bool> exceeded{false};
  std::atomic<int> granted{0};
  const auto use = [&](Reservation reservation) {
    if (inUse.fetch_add(reservation.Bytes()) + reservation.Bytes() > kLimit) exceeded = true;
    inUse.fetch_sub(reservation.Bytes());
    ++granted;
  };
  std::vector<std::thread> threads;
  constexpr int kPerThread = 2000;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t));
      std::uniform_int_distribution<uint64_t> size(1, 400);
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t bytes = size(random);
        if (auto reservation = budget->TryReserve(bytes)) {
          use(std::move(*reservation));
          continue;
        }
        budget->Enqueue(bytes, 0, [&](std::optional<Reservation> reservation) {
          if (reservation) use(std::move(*reservation));
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(exceeded);
  EXPECT_EQ(granted.load(), 4 * kPerThread);
  EXPECT_EQ(budget->Reserved(), 0u);
  EXPECT_EQ(budget->WaitingCount(), 0u);
}

TEST(MemoryBudgetTest, TheDefaultIsAQuarterOfTheMachineBetween64MiBAnd1GiB) {
  const uint64_t limit = MemoryBudget::DefaultLimit();
  EXPECT_GE(limit, uint64_t{64} << 20);
  EXPECT_LE(limit, uint64_t{1} << 30);
}

}  // namespace MemoryBudgetTest
