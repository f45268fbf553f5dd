// Work cut into parts: every part runs once whether helpers join, never
// start or are refused; a caller never waits for a helper that has not
// started, and a helper that starts late touches nothing of the caller's; a
// failing part does not stop the others and its failure reaches the caller.

#include "clients/core/PartitionedWork.h"
#include "server/foundation/concurrency/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <vector>

namespace PartitionedWorkTestNames {

using QorCoreClient::RunPartitioned;

constexpr size_t kParts = 64;

TEST(PartitionedWorkTest, EveryPartRunsOnceWhetherHelpersJoinNeverStartOrAreRefused) {
  QorMisc::Concurrency::ThreadPool pool(4);
  std::vector<std::function<void()>> neverStarted;
  const std::pair<const char*, QorCoreClient::HelperPoster> posters[] = {
      {"pool helpers",
       [&](std::function<void()> helper) {
         pool.Post(std::move(helper));
         return true;
       }},
      {"helpers queued but never started",
       [&](std::function<void()> helper) {
         neverStarted.push_back(std::move(helper));
         return true;
       }},
      {"refused", [](std::function<void()>) { return false; }},
      {"throwing", [](std::function<void()>) -> bool { throw std::bad_alloc(); }},
  };
  for (const auto& [name, poster] : posters) {
    SCOPED_TRACE(name);
    std::vector<std::atomic<int>> runs(kParts);
    RunPartitioned(
        kParts, [&](size_t part) { runs[part].fetch_add(1); }, poster);
    for (size_t part = 0; part < kParts; ++part) EXPECT_EQ(runs[part].load(), 1) << part;
  }
  // The helpers that never started run now, after their calls returned and
  // the bodies are gone: they find nothing left to claim.
  EXPECT_EQ(neverStarted.size(), kParts - 1);
  for (auto& helper : neverStarted) helper();
}

TEST(PartitionedWorkTest, AFailingPartLeavesTheOthersRunningAndReachesTheCaller) {
  QorMisc::Concurrency::ThreadPool pool(3);
  std::vector<std::atomic<int>> runs(kParts);
  const auto body = [&](size_t part) {
    runs[part].fetch_add(1);
    if (part == 5) throw std::runtime_error("part 5 failed");
  };
  try {
    RunPartitioned(kParts, body, [&](std::function<void()> helper) {
      pool.Post(std::move(helper));
      return true;
    });
    ADD_FAILURE() << "the failure of part 5 was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 5 failed");
  }
  for (size_t part = 0; part < kParts; ++part) EXPECT_EQ(runs[part].load(), 1) << part;
}

}  // namespace PartitionedWorkTestNames
