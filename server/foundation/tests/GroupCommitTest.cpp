#include "server/foundation/concurrency/GroupCommit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using QorMisc::GroupCommit;

namespace {

bool GroupCommitWaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A step that holds its run until released, numbering the runs it starts.
class HeldStep {
 public:
  void operator()() {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= started_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mutex_);
    released_ = 1000000;
    changed_.notify_all();
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
};

}  // namespace

TEST(GroupCommitTest, AloneEveryCallRunsItsOwnStep) {
  GroupCommit group;
  int runs = 0;
  for (int i = 0; i < 3; ++i) group.Run([&] { ++runs; });
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(group.RunCount(), 3u);
}

TEST(GroupCommitTest, CallersArrivingDuringARunShareTheNextRunAndNoneReturnsEarly) {
  GroupCommit group;
  HeldStep step;
  // The first caller's run is under way and held.
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    group.Run([&] { step(); });
    firstDone = true;
  });
  ASSERT_TRUE(GroupCommitWaitUntil([&] { return step.Started() == 1; }));

  // Callers that arrive now need a run that starts after them: the held run
  // ending must not release them.
  constexpr int kLate = 6;
  std::atomic<int> lateDone{0};
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) {
    late.emplace_back([&] {
      group.Run([&] { step(); });
      ++lateDone;
    });
  }
  ASSERT_TRUE(GroupCommitWaitUntil([&] { return group.WaitingCount() == kLate; }));
  step.Release();
  first.join();
  EXPECT_TRUE(firstDone);
  // One of them runs the second step for all; none has returned before it.
  ASSERT_TRUE(GroupCommitWaitUntil([&] { return step.Started() == 2; }));
  EXPECT_EQ(lateDone.load(), 0);
  step.Release();
  for (auto& thread : late) thread.join();
  EXPECT_EQ(lateDone.load(), kLate);
  EXPECT_EQ(group.RunCount(), 2u);
}

TEST(GroupCommitTest, ARunsFailureReachesEveryCallerOfItsGroupOnly) {
  GroupCommit group;
  HeldStep step;
  std::thread first([&] { group.Run([&] { step(); }); });
  ASSERT_TRUE(GroupCommitWaitUntil([&] { return step.Started() == 1; }));

  constexpr int kLate = 4;
  std::atomic<int> failed{0};
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) {
    late.emplace_back([&] {
      try {
        group.Run([&] { throw std::runtime_error("sync failed"); });
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "sync failed") ++failed;
      }
    });
  }
  ASSERT_TRUE(GroupCommitWaitUntil([&] { return group.WaitingCount() == kLate; }));
  step.ReleaseAll();
  first.join();
  for (auto& thread : late) thread.join();
  EXPECT_EQ(failed.load(), kLate);
  EXPECT_EQ(group.RunCount(), 2u);

  // A later call is not served by the failed run.
  bool ran = false;
  group.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}
