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

namespace QorCoreClient {
namespace {

// Parts cover every record once; a key part keeps the data processor's 16
// SIMD lanes busy whenever the batch has that many records.
TEST(PartitionedWorkTest, PartsCoverEveryRecordAndKeyPartsFillTheHashLanes) {
  struct Case {
    size_t Records;
    size_t RecordSize;
  };
  const Case cases[] = {{1, 65536}, {15, 65536}, {16, 65536}, {17, 65536}, {64, 65536},
                        {100, 65536}, {1000, 4096}, {64, 1}, {3, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Records << " records of " << c.RecordSize);
    for (const size_t parts : {PartsForRecords(c.Records, c.RecordSize), PartsForKeys(c.Records, c.RecordSize)}) {
      ASSERT_GE(parts, 1u);
      EXPECT_EQ(PartBegin(c.Records, 0, parts), 0u);
      EXPECT_EQ(PartBegin(c.Records, parts, parts), c.Records);
    }
    const size_t keyParts = PartsForKeys(c.Records, c.RecordSize);
    EXPECT_LE(keyParts, PartsForRecords(c.Records, c.RecordSize));
    for (size_t part = 0; c.Records >= 16 && part < keyParts; ++part) {
      EXPECT_GE(PartBegin(c.Records, part + 1, keyParts) - PartBegin(c.Records, part, keyParts), 16u);
    }
  }
}

}  // namespace
}  // namespace QorCoreClient
