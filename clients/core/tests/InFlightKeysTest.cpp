// The table of keys in flight: who claims and who follows (within a batch,
// across batches, per instance), releasing some keys or all, followers
// settled without waiting, a claim that goes without releasing, and a
// follower that waits for a claim made before it.

#include "clients/core/InFlightKeys.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace InFlightKeysTestNames {

using QorCoreClient::InFlightKeys;
using QorDataStructs::QorRecordKey;
using Indices = std::vector<uint32_t>;

std::vector<QorRecordKey> Keys(const std::vector<int>& tags) {
  std::vector<QorRecordKey> keys(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    keys[i].Bytes[0] = static_cast<uint8_t>(tags[i]);
    keys[i].Bytes[47] = static_cast<uint8_t>(tags[i] * 7);
  }
  return keys;
}

TEST(InFlightKeysTest, TheFirstOccurrenceClaimsAndEveryLaterOneFollowsPerInstance) {
  InFlightKeys table;
  const auto first = Keys({1, 2, 1, 3});
  auto claim = table.ClaimKeys(5, first.data(), 4);
  EXPECT_EQ(claim.Claimed(), (Indices{0, 1, 3}));
  EXPECT_EQ(claim.Followers(), (Indices{2}));

  // Another batch of the same instance follows keys 2 and 3; instance 6 has
  // its own keys.
  const auto second = Keys({4, 3, 2});
  auto other = table.ClaimKeys(5, second.data(), 3);
  EXPECT_EQ(other.Claimed(), (Indices{0}));
  EXPECT_EQ(other.Followers(), (Indices{1, 2}));
  auto elsewhere = table.ClaimKeys(6, second.data(), 3);
  EXPECT_EQ(elsewhere.Claimed(), (Indices{0, 1, 2}));
  EXPECT_EQ(table.HeldCount(), 7u);

  // Key 2 (index 1) is settled: it may be claimed again.
  claim.Release({1});
  const auto again = Keys({2});
  auto later = table.ClaimKeys(5, again.data(), 1);
  EXPECT_EQ(later.Claimed(), (Indices{0}));
  // A follower settled otherwise (its match found the key) waits no more.
  other.DropFollowers({2});
  EXPECT_EQ(other.Followers(), (Indices{1}));

  // A claim that goes releases what it still holds: the last follower does
  // not wait.
  claim = {};
  later.ReleaseAll();
  elsewhere.ReleaseAll();
  EXPECT_EQ(table.HeldCount(), 1u);
  EXPECT_EQ(other.AwaitFollowers(), (Indices{1}));
  EXPECT_TRUE(other.Followers().empty());
  EXPECT_EQ(table.HeldCount(), 0u);
}

TEST(InFlightKeysTest, AFollowerWaitsUntilTheClaimItFollowsEnds) {
  InFlightKeys table;
  const auto keys = Keys({1, 2});
  auto leader = table.ClaimKeys(1, keys.data(), 2);
  const auto repeat = Keys({2, 2, 9});
  auto follower = table.ClaimKeys(1, repeat.data(), 3);
  EXPECT_EQ(follower.Claimed(), (Indices{2}));
  EXPECT_EQ(follower.Followers(), (Indices{0, 1}));

  std::atomic<bool> done{false};
  std::atomic<bool> followedReleased{false};
  bool releasedWhenDone = false;
  Indices awaited;
  std::thread waiter([&] {
    awaited = follower.AwaitFollowers();
    releasedWhenDone = followedReleased.load();
    done = true;
  });
  // The follower's own key went before it waited.
  ASSERT_TRUE(QorTest::Eventually([&] { return table.HeldCount() == 2; }));
  // Key 1 is no business of the follower's.
  leader.Release({0});
  // Whether key 2 was released is looked at the moment the wait ends. A
  // follower that wrongly stopped waiting at the release of key 1 returns
  // within a wake-up: the pause gives it that on a loaded machine, and can
  // only let the fault slip by, never fail a correct build.
  EXPECT_FALSE(QorTest::Eventually([&] { return done.load(); }, std::chrono::milliseconds(200)));
  followedReleased = true;
  leader.Release({1});
  waiter.join();
  EXPECT_TRUE(releasedWhenDone) << "the follower stopped waiting before the key it follows was released";
  EXPECT_EQ(awaited, (Indices{0, 1}));
  EXPECT_EQ(table.HeldCount(), 0u);
}

}  // namespace InFlightKeysTestNames
