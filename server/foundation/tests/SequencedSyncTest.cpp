#include "server/foundation/concurrency/SequencedSync.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using QorMisc::SequencedSync;

namespace {

bool SequencedSyncWaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string SequencedSyncFirstLine(const std::exception& e) {
  const std::string text = e.what();
  return text.substr(0, text.find('\n'));
}

// A log whose changes complete when a test says, and whose syncs are held
// until released; each sync notes what was complete when it began, and may be
// told to fail.
class HeldLog {
 public:
  uint64_t Complete() { return ++completed_; }
  uint64_t Completed() { return completed_.load(); }
  void Sync() {
    std::unique_lock lock(mutex_);
    const int number = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= number; });
    if (failing_.count(number) != 0) throw std::runtime_error("sync " + std::to_string(number) + " failed");
  }
  void Release(bool fail = false) {
    std::lock_guard lock(mutex_);
    ++released_;
    if (fail) failing_.insert(released_);
    changed_.notify_all();
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::atomic<uint64_t> completed_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  std::set<int> failing_;
};

}  // namespace

TEST(SequencedSyncTest, ACoveredMarkNeedsNoSyncAndTheOthersWaitForTheRunningOneThenShareOne) {
  HeldLog log;
  SequencedSync syncs("/data/the.log", [&] { return log.Completed(); }, [&] { log.Sync(); });
  syncs.WaitDurable(0);
  EXPECT_EQ(syncs.SyncCount(), 0u);

  // The first sync begins with marks 1 and 2 complete, and is held.
  const uint64_t first = log.Complete();
  const uint64_t second = log.Complete();
  std::atomic<int> done{0};
  std::thread starter([&] {
    syncs.WaitDurable(first);
    ++done;
  });
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return log.Started() == 1; }));
  // Covered by the running sync: waits for it, and no more.
  std::thread covered([&] {
    syncs.WaitDurable(second);
    ++done;
  });
  // Completed after it began: they need a sync of their own, shared.
  constexpr int kLate = 5;
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) {
    const uint64_t mark = log.Complete();
    late.emplace_back([&, mark] {
      syncs.WaitDurable(mark);
      ++done;
    });
  }
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return syncs.WaitingCount() == kLate + 1; }));
  EXPECT_EQ(done.load(), 0);
  log.Release();
  starter.join();
  covered.join();
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return log.Started() == 2; }));
  EXPECT_EQ(done.load(), 2) << "a change that completed after the first sync began returned before a second";
  log.Release();
  for (auto& thread : late) thread.join();
  EXPECT_EQ(done.load(), kLate + 2);
  EXPECT_EQ(syncs.SyncCount(), 2u);
  // Everything covered: no further sync.
  for (uint64_t mark = 1; mark <= log.Completed(); ++mark) syncs.WaitDurable(mark);
  EXPECT_EQ(syncs.SyncCount(), 2u);
}

TEST(SequencedSyncTest, AFailedSyncFailsEveryMarkNoEarlierSyncCoveredAndNoSyncRunsAgain) {
  HeldLog log;
  SequencedSync syncs("/data/the.log", [&] { return log.Completed(); }, [&] { log.Sync(); });
  const uint64_t durable = log.Complete();
  log.Release();
  syncs.WaitDurable(durable);
  EXPECT_EQ(syncs.Failure(), nullptr);

  // Marks 2..4 are complete when the failing sync begins.
  std::vector<uint64_t> covered{log.Complete(), log.Complete(), log.Complete()};
  std::mutex mutex;
  std::vector<std::string> failures;
  const auto wait = [&](uint64_t mark) {
    try {
      syncs.WaitDurable(mark);
    } catch (const QorMisc::FilesystemException& e) {
      std::lock_guard lock(mutex);
      failures.push_back(SequencedSyncFirstLine(e));
      return;
    }
    std::lock_guard lock(mutex);
    failures.push_back("success");
  };
  std::vector<std::thread> callers;
  for (const uint64_t mark : covered) callers.emplace_back(wait, mark);
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return log.Started() == 2; }));
  // Completed after the failing sync began: it did not cover it, yet a later
  // sync could not make it durable either (the failed one may have dropped
  // bytes before it).
  callers.emplace_back(wait, log.Complete());
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return syncs.WaitingCount() == covered.size(); }));
  log.Release(true);
  for (auto& thread : callers) thread.join();
  const std::string expected =
      "/data/the.log cannot be made durable until the service restarts: a sync of it failed (sync 2 failed)";
  EXPECT_EQ(failures, std::vector<std::string>(4, expected));

  // No sync runs again: a change completed now fails at once, as do those
  // the failed sync covered; the one synced before it stays durable.
  const uint64_t later = log.Complete();
  log.Release();
  for (const uint64_t mark : {covered[0], covered[2], later, later + 1}) {
    EXPECT_THROW(syncs.WaitDurable(mark), QorMisc::FilesystemException) << mark;
  }
  EXPECT_NO_THROW(syncs.WaitDurable(durable));
  EXPECT_NO_THROW(syncs.WaitDurable(0));
  EXPECT_EQ(syncs.SyncCount(), 2u);
  EXPECT_EQ(log.Started(), 2);
  ASSERT_NE(syncs.Failure(), nullptr);
  EXPECT_THROW(std::rethrow_exception(syncs.Failure()), QorMisc::FilesystemException);
}

TEST(SequencedSyncTest, TheLogsFailureKeepsTheFirstFailuresErrnoAndCode) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    int systemError;
    QorDataStructs::QorErrorCodes code;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"eio", [] { throw QorMisc::FilesystemException::FromSystemError("fsync", EIO, "/d/x"); }, EIO,
       QorDataStructs::QorFilesystemError, "fsync failed with 5 for /d/x: Input/output error"},
      {"enospc", [] { throw QorMisc::FilesystemException::FromSystemError("fsync", ENOSPC, "/d/x"); }, ENOSPC,
       QorDataStructs::QorNoFreeSpace, "fsync failed with 28 for /d/x: No space left on device"},
      {"storage",
       [] { throw QorMisc::FilesystemException::OfStorage("page blob flush failed", QorDataStructs::QorAzureStorageError); },
       0, QorDataStructs::QorAzureStorageError, "page blob flush failed"},
      {"other", [] { throw std::runtime_error("odd"); }, 0, QorDataStructs::QorFilesystemError, "odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t completed = 1;
    SequencedSync syncs("/d/x", [&] { return completed; }, c.fail);
    for (const uint64_t mark : {1, 2}) {
      completed = mark;
      try {
        syncs.WaitDurable(mark);
        ADD_FAILURE() << "mark " << mark << " reported durable";
      } catch (const QorMisc::FilesystemException& e) {
        EXPECT_EQ(SequencedSyncFirstLine(e),
                  "/d/x cannot be made durable until the service restarts: a sync of it failed (" + c.cause + ")");
        EXPECT_EQ(e.GetSystemError(), c.systemError);
        EXPECT_EQ(e.GetErrorCode(), c.code);
      }
    }
    EXPECT_EQ(syncs.SyncCount(), 1u);
  }
}

TEST(SequencedSyncTest, AFailureOfTheLogReportedFromOutsideEndsItsDurabilityEvenForASyncUnderWay) {
  HeldLog log;
  SequencedSync syncs("/data/the.log", [&] { return log.Completed(); }, [&] { log.Sync(); });
  const uint64_t durable = log.Complete();
  log.Release();
  syncs.WaitDurable(durable);

  // The log's own code syncs it and fails while a sync of ours runs: ours may
  // succeed only because the other one took the error.
  const uint64_t mark = log.Complete();
  std::atomic<bool> threw{false};
  std::thread caller([&] {
    try {
      syncs.WaitDurable(mark);
    } catch (const QorMisc::FilesystemException&) {
      threw = true;
    }
  });
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return log.Started() == 2; }));
  syncs.Fail(std::make_exception_ptr(QorMisc::FilesystemException::FromSystemError("checkpoint", EIO, "/d")));
  log.Release();
  caller.join();
  EXPECT_TRUE(threw) << "a sync that ended after the log failed reported a mark durable";
  EXPECT_THROW(syncs.WaitDurable(log.Complete()), QorMisc::FilesystemException);
  EXPECT_NO_THROW(syncs.WaitDurable(durable));
  EXPECT_EQ(syncs.SyncCount(), 2u);

  // Before any sync: none runs.
  SequencedSync fresh("/data/other.log", [] { return uint64_t{1}; }, [] { ADD_FAILURE() << "synced"; });
  fresh.Fail(std::make_exception_ptr(std::runtime_error("gone")));
  EXPECT_THROW(fresh.WaitDurable(1), QorMisc::FilesystemException);
  EXPECT_EQ(fresh.SyncCount(), 0u);
}

TEST(SequencedSyncTest, UnderManyCallersEachReturnsOnlyOnceASyncThatBeganAfterItsChangeEnded) {
  std::atomic<uint64_t> completed{0};
  // Marks up to here were complete when a sync that has since ended began.
  std::atomic<uint64_t> coveredByEndedSync{0};
  std::atomic<int> running{0};
  std::atomic<int> overlapping{0};
  // What was complete when the running sync began (read by the object).
  uint64_t begun = 0;
  SequencedSync syncs(
      "/data/the.log",
      [&] {
        begun = completed.load();
        return begun;
      },
      [&] {
        if (running.fetch_add(1) != 0) ++overlapping;
        std::this_thread::yield();
        if (begun > coveredByEndedSync.load()) coveredByEndedSync = begun;
        running.fetch_sub(1);
      });
  std::atomic<int> early{0};
  std::vector<std::thread> callers;
  constexpr int kCallers = 8;
  constexpr int kChanges = 300;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        const uint64_t mark = ++completed;
        syncs.WaitDurable(mark);
        if (coveredByEndedSync.load() < mark) ++early;
      }
    });
  }
  for (auto& thread : callers) thread.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(overlapping.load(), 0);
  EXPECT_LE(syncs.SyncCount(), static_cast<uint64_t>(kCallers * kChanges));
  EXPECT_EQ(syncs.WaitingCount(), 0u);
}
