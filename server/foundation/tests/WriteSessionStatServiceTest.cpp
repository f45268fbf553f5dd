/*
 * Tests a service that gathers statistics per write session, keyed by UUID. Callers change an
 * entry through a callable run by the service, then read it with a Get that keeps it or a Take
 * that removes it; entries left idle can also be dropped. A fake clock drives the idle tests, so
 * no real time has to pass. The concurrent tests use promises to park a callable inside its
 * update, and must release it before they join or collect its thread.
 */
#include "server/foundation/stats/WriteSessionStatService.h"
#include "server/foundation/tests/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using QorDataStructs::WriteSessionStats;
using QorMisc::IWriteSessionStatService;
using QorMisc::WriteSessionStatService;

namespace {

// Packed fields are copied before gtest binds them to references.
template <typename T>
T Value(T value) {
  return value;
}

boost::uuids::uuid SessionId(uint8_t last) {
  boost::uuids::uuid id{};
  // The fixed first byte keeps these ids apart from the all-zero id, which the service treats
  // specially.
  id.data[0] = 0x5A;
  id.data[15] = last;
  return id;
}

void AddDeduplicated(WriteSessionStatService& service, const boost::uuids::uuid& id, uint64_t bytes) {
  // Adds instead of assigning, so repeated calls show whether the entry was kept: 5 and then 7
  // read as 12.
  service.UpdateWriteSessionStats(id, [bytes](WriteSessionStats& stats) { stats.DeduplicatedBytes += bytes; });
}

}  // namespace

TEST(WriteSessionStatServiceTest, GetKeepsAndTakeRemovesTheSession) {
  WriteSessionStatService service;
  const auto id = SessionId(1);
  AddDeduplicated(service, id, 5);
  AddDeduplicated(service, id, 7);
  EXPECT_EQ(Value(service.GetWriteSessionStats(id).DeduplicatedBytes), 12u);
  EXPECT_EQ(Value(service.GetWriteSessionStats(id).DeduplicatedBytes), 12u);
  EXPECT_EQ(Value(service.TakeWriteSessionStats(id).DeduplicatedBytes), 12u);
  // A session without an entry reads as default statistics, not as an error.
  EXPECT_EQ(service.GetWriteSessionStats(id), WriteSessionStats{});
  // A session updated again after its Take starts from zero.
  AddDeduplicated(service, id, 1);
  EXPECT_EQ(Value(service.TakeWriteSessionStats(id).DeduplicatedBytes), 1u);
}

// An entry goes once no update or read has touched it for the idle time,
// unless its session is kept; a session updated after its drop starts again
// from zero.
TEST(WriteSessionStatServiceTest, EntriesUntouchedForTheIdleTimeAreDroppedUnlessKept) {
  constexpr int64_t kMs = QorTest::FakeClock::kMs;
  QorTest::FakeClock clock;
  WriteSessionStatService service(clock);
  const auto deduplicated = [&](uint8_t last) {
    return uint64_t{service.GetWriteSessionStats(SessionId(last)).DeduplicatedBytes};
  };
  for (uint8_t last = 1; last <= 4; ++last) AddDeduplicated(service, SessionId(last), last);
  clock.Advance(600 * kMs);
  AddDeduplicated(service, SessionId(2), 10);
  service.GetWriteSessionStats(SessionId(3));
  clock.Advance(400 * kMs);
  // The clock stands at 1000 ms. Entry 1 was last used at 0 and goes, so an idle time equal to the
  // limit is enough. Entries 2 and 3 were updated and read at 600 and have been idle for 400.
  // Entry 4 is as old as entry 1 but is on the kept list.
  EXPECT_EQ(service.DropIdleWriteSessionStats(1000, {SessionId(4)}), 1u);

  EXPECT_EQ(deduplicated(1), 0u);
  EXPECT_EQ(deduplicated(2), 12u);
  EXPECT_EQ(deduplicated(3), 3u);
  EXPECT_EQ(deduplicated(4), 4u);
  AddDeduplicated(service, SessionId(1), 5);
  EXPECT_EQ(deduplicated(1), 5u);
  // The reads above count as use at 1000 ms, so a full idle time has to pass again before the four
  // entries, with the recreated first one, can go.
  clock.Advance(1000 * kMs);
  EXPECT_EQ(service.DropIdleWriteSessionStats(1000, {}), 4u);
  EXPECT_EQ(service.DropIdleWriteSessionStats(1000, {}), 0u);
}

// An entry whose update is running is in use, however old its last use: it
// stays, with what the update adds.
TEST(WriteSessionStatServiceTest, AnEntryBeingUpdatedIsNotDropped) {
  QorTest::FakeClock clock;
  WriteSessionStatService service(clock);
  std::promise<void> entered;
  std::promise<void> release;
  auto update = std::async(std::launch::async, [&] {
    service.UpdateWriteSessionStats(SessionId(1), [&](WriteSessionStats& stats) {
      entered.set_value();
      release.get_future().wait();
      stats.DeduplicatedBytes += 3;
    });
  });
  // Waits until the callable is inside its update; otherwise the drop might run before the entry
  // exists and prove nothing.
  entered.get_future().wait();
  clock.Advance(5000 * QorTest::FakeClock::kMs);
  EXPECT_EQ(service.DropIdleWriteSessionStats(1000, {}), 0u);
  release.set_value();
  // Collects the update before the read, and would rethrow an exception from it.
  update.get();
  EXPECT_EQ(Value(service.GetWriteSessionStats(SessionId(1)).DeduplicatedBytes), 3u);
}

TEST(WriteSessionStatServiceTest, SessionsAreKeptApart) {
  WriteSessionStatService service;
  AddDeduplicated(service, SessionId(1), 5);
  // The container form reaches the same statistics through its Stats member, next to the auxiliary
  // table.
  service.UpdateWriteSessionStatsContainer(SessionId(2), [](IWriteSessionStatService::WriteSessionStatsContainer& c) {
    c.Stats.ReferencesAdded += 3;
  });
  EXPECT_EQ(Value(service.GetWriteSessionStats(SessionId(1)).DeduplicatedBytes), 5u);
  EXPECT_EQ(Value(service.GetWriteSessionStats(SessionId(1)).ReferencesAdded), 0u);
  EXPECT_EQ(Value(service.GetWriteSessionStats(SessionId(2)).ReferencesAdded), 3u);
  EXPECT_EQ(service.TakeWriteSessionStats(SessionId(3)), WriteSessionStats{});
}

TEST(WriteSessionStatServiceTest, AllZeroSessionIdStoresNothing) {
  WriteSessionStatService service;
  const boost::uuids::uuid none{};
  bool ranStats = false;
  bool ranContainer = false;
  service.UpdateWriteSessionStats(none, [&](WriteSessionStats& stats) {
    ranStats = true;
    stats.DeduplicatedBytes = 99;
  });
  service.UpdateWriteSessionStatsContainer(none, [&](IWriteSessionStatService::WriteSessionStatsContainer& c) {
    ranContainer = true;
    c.Stats.HashCollisions = 99;
  });
  // Both callables run even though nothing is kept, so callers need no special case; the values
  // they wrote are gone at the read below.
  EXPECT_TRUE(ranStats);
  EXPECT_TRUE(ranContainer);
  EXPECT_EQ(service.GetWriteSessionStats(none), WriteSessionStats{});
}

TEST(WriteSessionStatServiceTest, TableFieldsComeFromTheAuxiliaryTable) {
  WriteSessionStatService service;
  const auto id = SessionId(1);
  // Values written straight into the table fields do not come out again: the read derives them
  // from the auxiliary table, which is still empty here and gives zeros.
  service.UpdateWriteSessionStats(id, [](WriteSessionStats& stats) {
    stats.TableEntryCount = 77;
    stats.TableMinimum = 77;
    stats.TableMaximum = 77;
  });
  const WriteSessionStats untouched = service.GetWriteSessionStats(id);
  EXPECT_EQ(Value(untouched.TableEntryCount), 0u);
  EXPECT_EQ(Value(untouched.TableMinimum), 0u);
  EXPECT_EQ(Value(untouched.TableMaximum), 0u);

  service.UpdateWriteSessionStatsContainer(id, [](IWriteSessionStatService::WriteSessionStatsContainer& c) {
    c.AuxiliaryTable[1] = 40;
    c.AuxiliaryTable[2] = 9;
    c.AuxiliaryTable[3] = 25;
  });
  // The three values 40, 9 and 25 give a count of 3, a minimum of 9 and a maximum of 40; the keys
  // play no part.
  const WriteSessionStats filled = service.TakeWriteSessionStats(id);
  EXPECT_EQ(Value(filled.TableEntryCount), 3u);
  EXPECT_EQ(Value(filled.TableMinimum), 9u);
  EXPECT_EQ(Value(filled.TableMaximum), 40u);
}

TEST(WriteSessionStatServiceTest, FailingCallablesLeaveNothingBehind) {
  WriteSessionStatService service;
  const auto id = SessionId(1);
  // An empty callable fails with the standard exception when it is called, and the caller sees it.
  EXPECT_THROW(service.UpdateWriteSessionStats(id, nullptr), std::bad_function_call);
  EXPECT_THROW(service.UpdateWriteSessionStatsContainer(id, nullptr), std::bad_function_call);

  EXPECT_THROW(service.UpdateWriteSessionStats(id, [](WriteSessionStats&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The container's lock was released on the way out.
  AddDeduplicated(service, id, 4);
  EXPECT_EQ(Value(service.GetWriteSessionStats(id).DeduplicatedBytes), 4u);
}

TEST(WriteSessionStatServiceTest, UpdatesOfOtherSessionsDoNotWaitForARunningCallable) {
  WriteSessionStatService service;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread slow([&] {
    service.UpdateWriteSessionStats(SessionId(1), [&](WriteSessionStats&) {
      entered.set_value();
      released.wait();
    });
  });
  entered.get_future().wait();

  auto other = std::async(std::launch::async, [&] {
    AddDeduplicated(service, SessionId(2), 1);
    return service.GetWriteSessionStats(SessionId(2));
  });
  // Only noted here and asserted after the join: leaving the test now would destroy a joinable
  // thread, which ends the process.
  const bool finished = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  slow.join();
  ASSERT_TRUE(finished) << "an update of another session waited for a running callable";
  EXPECT_EQ(Value(other.get().DeduplicatedBytes), 1u);
}

TEST(WriteSessionStatServiceTest, TakesRacingWithUpdatesLoseNothing) {
  WriteSessionStatService service;
  const auto id = SessionId(1);
  constexpr int Writers = 4;
  constexpr int UpdatesPerWriter = 2000;
  std::atomic<int> running{Writers};
  std::vector<std::thread> writers;
  for (int w = 0; w < Writers; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < UpdatesPerWriter; ++i) AddDeduplicated(service, id, 1);
      running.fetch_sub(1);
    });
  }
  // Each take removes what has gathered so far, and later updates start a new entry. An update
  // that hit an entry already taken would be missing from the sum.
  uint64_t taken = 0;
  while (running.load() > 0) taken += service.TakeWriteSessionStats(id).DeduplicatedBytes;
  for (auto& writer : writers) writer.join();
  // Picks up what was added after the loop's last take; with the writers joined, nothing can
  // follow it. The total must be 4 times 2000, so 8000.
  taken += service.TakeWriteSessionStats(id).DeduplicatedBytes;
  EXPECT_EQ(taken, static_cast<uint64_t>(Writers) * UpdatesPerWriter);
}
