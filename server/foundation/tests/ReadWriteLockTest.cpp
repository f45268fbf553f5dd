/*
 * Checks a lock that several readers or one writer can hold, with each hold owned by a guard that
 * gives it back when it is destroyed or overwritten by another guard. Most tests park a second
 * thread at the lock and wait for a sync point's hit count or the waiting-writer count to show it
 * there, so the order of events does not rest on sleeps. Those waits mostly also end when a thread
 * gets in wrongly, so that an expectation fails instead of the wait running out. The last test
 * replaces this staging with plain load from four threads.
 */
#include "server/foundation/concurrency/ReadWriteLock.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using QorCore::ReadWriteLock;

namespace {

using QorTest::Eventually;

// A rising hit count at these points shows that a thread looked at the lock and decided to wait,
// so they must be armed before that thread starts.
constexpr const char* kReaderWaits = "ReadWriteLock::ReaderWaits";
constexpr const char* kWriterWaits = "ReadWriteLock::WriterWaits";

// Collects events from several threads in the order they took the mutex. An order between two
// entries is only certain when both were added while the lock under test was held.
class EventLog {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  // Returns a copy made under the mutex, so the caller can compare it while other threads still
  // add.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace

TEST(ReadWriteLockTest, WaitingWriterHoldsBackNewReaders) {
  QorTest::SyncPoints points;
  points.Arm(kReaderWaits);
  ReadWriteLock lock;
  EventLog log;
  ReadWriteLock::ReadGuard first = lock.LockShared();

  // Keeps the writer inside the lock until the test has seen the reader wait a second time.
  std::promise<void> releaseWriter;
  std::thread writer([&] {
    ReadWriteLock::WriteGuard guard = lock.LockExclusive();
    log.Add("writer in");
    releaseWriter.get_future().wait();
    log.Add("writer out");
  });
  // The reader may start only once the writer is queued. Before that it could rightly share the
  // lock with the first guard, and the test would fail for no fault.
  ASSERT_TRUE(Eventually([&] { return lock.GetWaitingWriters() == 1; }));

  std::thread reader([&] {
    ReadWriteLock::ReadGuard guard = lock.LockShared();
    log.Add("reader in");
  });
  // The reader either decides to wait or (wrongly) gets in.
  EXPECT_TRUE(Eventually([&] { return points.Hits(kReaderWaits) >= 1 || log.Has("reader in"); }));
  // Nobody holds the lock exclusively, yet the new reader waits.
  EXPECT_FALSE(lock.IsWriteLocked());
  EXPECT_FALSE(log.Has("reader in"));
  // The one hold is the first guard's; a waiting reader is not counted.
  EXPECT_EQ(lock.GetReaders(), 1u);

  // The release wakes the reader too: it looks again and must wait again.
  const uint64_t looked = points.Hits(kReaderWaits);
  // Overwriting the guard with an empty one gives up the last shared hold. The hit count was read
  // before this, so the reader's next look shows as an increase over it.
  first = ReadWriteLock::ReadGuard();
  ASSERT_TRUE(Eventually([&] { return log.Has("writer in"); }));
  EXPECT_TRUE(lock.IsWriteLocked());
  EXPECT_TRUE(Eventually([&] { return points.Hits(kReaderWaits) > looked || log.Has("reader in"); }));
  EXPECT_FALSE(log.Has("reader in"));
  releaseWriter.set_value();
  writer.join();
  reader.join();
  // The writer adds both its entries while its guard is alive, so a reader that waits properly can
  // only come third.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"writer in", "writer out", "reader in"}));
  EXPECT_EQ(lock.GetReaders(), 0u);
}

TEST(ReadWriteLockTest, ExclusiveOwnerReentersBothKinds) {
  QorTest::SyncPoints points;
  points.Arm(kWriterWaits);
  ReadWriteLock lock;
  // All three holds are taken on one thread, which would block on itself here if the owner could
  // not re-enter.
  auto outer = lock.LockExclusive();
  auto shared = lock.LockShared();
  auto inner = lock.LockExclusive();
  // The two kinds are counted apart: outer and inner give a write depth of 2, shared gives one
  // reader.
  EXPECT_EQ(lock.GetWriteDepth(), 2u);
  EXPECT_EQ(lock.GetReaders(), 1u);

  // Depth goes from 2 to 1, so the lock stays exclusive; only giving up the outer hold frees it
  // for readers.
  inner = ReadWriteLock::WriteGuard();
  EXPECT_TRUE(lock.IsWriteLocked());
  EXPECT_EQ(lock.GetWriteDepth(), 1u);
  outer = ReadWriteLock::WriteGuard();
  EXPECT_FALSE(lock.IsWriteLocked());

  // The owner's shared hold outlives its exclusive one and keeps writers out.
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    auto guard = lock.LockExclusive();
    writerIn = true;
  });
  EXPECT_TRUE(Eventually([&] { return points.Hits(kWriterWaits) >= 1 || writerIn.load(); }));
  EXPECT_FALSE(writerIn.load());
  EXPECT_EQ(lock.GetWaitingWriters(), 1u);
  // This is the last hold. The join below returns only because giving it up lets the writer in.
  shared = ReadWriteLock::ReadGuard();
  writer.join();
  EXPECT_TRUE(writerIn.load());
}

TEST(ReadWriteLockTest, DowngradeOfANestedExclusiveHoldFailsAndKeepsIt) {
  ReadWriteLock lock;
  auto outer = lock.LockExclusive();
  auto inner = lock.LockExclusive();
  try {
    // The write depth is 2 here, and a downgrade is accepted only for a single exclusive hold.
    lock.DowngradeToRead(inner);
    FAIL() << "a nested exclusive hold was downgraded";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    const std::string text = e.what();
    // The message is followed by further lines, so only the text before the first newline is
    // compared.
    EXPECT_EQ(text.substr(0, text.find('\n')), "Write lock has been taken recursively more then once");
  }
  // The refused downgrade must leave both guards with their holds, since each still releases one
  // below: 2, 1, 0.
  EXPECT_FALSE(inner.IsEmpty());
  EXPECT_EQ(lock.GetWriteDepth(), 2u);
  EXPECT_EQ(lock.GetReaders(), 0u);

  inner = ReadWriteLock::WriteGuard();
  outer = ReadWriteLock::WriteGuard();
  EXPECT_FALSE(lock.IsWriteLocked());
  // This has to be another thread: the former owner could re-enter and so would not notice a hold
  // left behind.
  auto other = std::async(std::launch::async, [&] { auto guard = lock.LockExclusive(); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(ReadWriteLockTest, DowngradeLetsNoWriterInBetween) {
  QorTest::SyncPoints points;
  points.Arm(kReaderWaits);
  points.Arm(kWriterWaits);
  ReadWriteLock lock;
  EventLog log;
  auto exclusive = lock.LockExclusive();

  std::thread writer([&] {
    auto guard = lock.LockExclusive();
    log.Add("writer");
  });
  // The writer must be parked before the downgrade, or there would be nobody to slip in between
  // the two holds.
  ASSERT_TRUE(points.WaitUntilReached(kWriterWaits));
  const uint64_t writerLooked = points.Hits(kWriterWaits);

  // Empties the guard passed in and returns a new shared one, so the exclusive hold becomes one
  // reader without the lock being free in between.
  std::unique_ptr<ReadWriteLock::ReadGuard> shared = lock.DowngradeToRead(exclusive);
  EXPECT_TRUE(exclusive.IsEmpty());
  EXPECT_FALSE(lock.IsWriteLocked());
  EXPECT_EQ(lock.GetReaders(), 1u);

  std::thread reader([&] {
    auto guard = lock.LockShared();
    log.Add("reader");
  });
  // The downgrade woke the writer, which must find the lock still taken; the
  // new reader must queue behind the writer.
  EXPECT_TRUE(Eventually([&] {
    // Waits for the writer's look after the downgrade and the reader's first one. An entry in the
    // log ends the wait early, and the expectation below then fails.
    return (points.Hits(kWriterWaits) > writerLooked && points.Hits(kReaderWaits) >= 1) || !log.Events().empty();
  }));
  EXPECT_TRUE(log.Events().empty());

  // Frees the only hold. The queued writer goes first because a waiting writer holds back new
  // readers.
  shared.reset();
  writer.join();
  reader.join();
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"writer", "reader"}));
}

TEST(ReadWriteLockTest, ConcurrentUpgradesAreServedOneAfterTheOther) {
  QorTest::SyncPoints points;
  points.Arm(kWriterWaits);
  ReadWriteLock lock;
  // Makes both threads hold the lock shared before either upgrades. If an upgrade kept its shared
  // hold while it waited, each would wait for the other forever.
  std::latch bothShared(2);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> upgraded{0};
  auto upgrade = [&] {
    auto shared = lock.LockShared();
    bothShared.arrive_and_wait();
    auto exclusive = lock.UpgradeToWrite(shared);
    EXPECT_TRUE(shared.IsEmpty());
    // fetch_add returns the count before the addition: 0 means alone, 1 means the other upgrade is
    // still inside.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    // The first one in stays until the other is parked in its upgrade (or
    // has wrongly come in as well).
    EXPECT_TRUE(Eventually([&] { return points.Hits(kWriterWaits) >= 1 || inside.load() > 1; }));
    // Lowered while the exclusive guard still lives, so the next owner must find 0.
    inside.fetch_sub(1);
    upgraded.fetch_add(1);
  };
  std::thread first(upgrade);
  std::thread second(upgrade);
  first.join();
  second.join();
  EXPECT_EQ(upgraded.load(), 2);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(lock.GetReaders(), 0u);
  EXPECT_FALSE(lock.IsWriteLocked());
}

TEST(ReadWriteLockTest, OnlyNonEmptyGuardsRelease) {
  ReadWriteLock lock;
  auto guard = lock.LockShared();
  // The move hands over the single hold, so the count stays at one reader, and overwriting the
  // emptied guard must not lower it.
  ReadWriteLock::ReadGuard moved = std::move(guard);
  EXPECT_TRUE(guard.IsEmpty());  // NOLINT(bugprone-use-after-move)
  { ReadWriteLock::ReadGuard empty; }
  guard = ReadWriteLock::ReadGuard();
  EXPECT_EQ(lock.GetReaders(), 1u);

  // Takes the hold out of the guard: one reader becomes none, and the lock is exclusive.
  auto exclusive = lock.UpgradeToWrite(moved);
  moved = ReadWriteLock::ReadGuard();  // consumed: releases nothing
  EXPECT_EQ(lock.GetReaders(), 0u);
  EXPECT_TRUE(lock.IsWriteLocked());
  exclusive.reset();
  EXPECT_FALSE(lock.IsWriteLocked());
}

TEST(ReadWriteLockTest, WritersAreAloneUnderMixedLoad) {
  ReadWriteLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread writes in 100 of its 300 rounds; adding t shifts the rounds so that readers
        // and writers mix.
        if ((i + t) % 3 == 0) {
          auto guard = lock.LockExclusive();
          // Both sides raise their own count before reading the other's. The other way round, two
          // holders that came in together could both look before either was counted.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
          // Must happen before the guard goes at the end of the block, or the next rightful holder
          // would count a violation.
          writers.fetch_sub(1);
        } else {
          auto guard = lock.LockShared();
          readers.fetch_add(1);
          if (writers.load() != 0) violations.fetch_add(1);
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(lock.GetReaders(), 0u);
  EXPECT_EQ(lock.GetWaitingWriters(), 0u);
}
