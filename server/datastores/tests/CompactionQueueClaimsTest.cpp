/*
 * Checks when a compaction queue may drop an entry and when it may hand one out. ClaimsQueue pairs
 * the claims object with a plain list of stored ids: the claims decide which ids to add or remove,
 * the helper applies that to the list and then commits the step. The first test runs short
 * histories of datastore 7 and looks only at whether it is still stored, while the second follows
 * claims being taken and given back.
 */
#include "server/datastores/collections/CompactionQueueClaims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

using QorCore::CompactionQueueClaims;

namespace {

// A queue's stored ids beside its claims, driven the way a queue drives them.
struct ClaimsQueue {
  CompactionQueueClaims claims;
  std::vector<uint64_t> stored;

  bool Stored(uint64_t id) const { return std::find(stored.begin(), stored.end(), id) != stored.end(); }
  void Remove(const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) stored.erase(std::remove(stored.begin(), stored.end(), id), stored.end());
  }
  void Enqueue(uint64_t id) {
    // The list keeps an id once, but the claims are told of each enqueue. A repeat during a hold
    // leaves the list unchanged and still has to keep the entry alive after the release.
    if (!Stored(id)) stored.push_back(id);
    claims.NoteEnqueued({id});
  }
  void Hold(uint64_t id) {
    // Collects the ids that were stored before this hold, so the commit can tell them from entries
    // the hold itself added. An entry queued by an earlier change must survive a compacted
    // release.
    std::unordered_set<uint64_t> before;
    for (uint64_t toHold : claims.IdsToHold({id})) {
      if (Stored(toHold)) {
        before.insert(toHold);
      } else {
        stored.push_back(toHold);
      }
    }
    claims.CommitHold({id}, before);
  }
  void Release(uint64_t id, bool compacted) {
    // The id goes into exactly one of the two lists: done when the holder compacted it, pending
    // when the work is still to do.
    const std::vector<uint64_t> done = compacted ? std::vector<uint64_t>{id} : std::vector<uint64_t>{};
    const std::vector<uint64_t> pending = compacted ? std::vector<uint64_t>{} : std::vector<uint64_t>{id};
    // The ids to remove are asked for before the commit, while the claims still include this
    // holder.
    Remove(claims.IdsToRemoveOnRelease(done, pending));
    claims.CommitRelease(done, pending);
  }
  bool Take(uint64_t id) {
    // Being stored is not enough: a held or already taken entry is refused, and the claims are
    // left untouched.
    if (!Stored(id) || !claims.IsFree(id)) return false;
    claims.Take(id);
    return true;
  }
  void Complete(uint64_t id) {
    Remove(claims.IdsToRemoveOnComplete({id}));
    claims.CommitComplete({id});
  }
};

struct ClaimsCase {
  std::string name;
  std::function<void(ClaimsQueue&)> steps;
  // Whether datastore 7 is still queued at the end.
  bool queued;
};

}  // namespace

// An entry may leave the queue only when no count of its datastore can be at
// 0 without a compaction having run after it.
TEST(CompactionQueueClaimsTest, AnEntryLeavesOnlyWhenNothingMayStillNeedIt) {
  const std::vector<ClaimsCase> cases = {
      {"held, compacted by its holder", [](ClaimsQueue& q) { q.Hold(7); q.Release(7, true); }, false},
      {"held, left pending", [](ClaimsQueue& q) { q.Hold(7); q.Release(7, false); }, true},
      {"queued before the hold by an earlier change",
       [](ClaimsQueue& q) { q.Enqueue(7); q.Hold(7); q.Release(7, true); }, true},
      {"queued again while held", [](ClaimsQueue& q) { q.Hold(7); q.Enqueue(7); q.Release(7, true); }, true},
      {"one of two holders still holds",
       [](ClaimsQueue& q) { q.Hold(7); q.Hold(7); q.Release(7, true); }, true},
      {"both holders compacted", [](ClaimsQueue& q) { q.Hold(7); q.Hold(7); q.Release(7, true); q.Release(7, true); },
       false},
      {"one of two holders left it pending",
       [](ClaimsQueue& q) { q.Hold(7); q.Hold(7); q.Release(7, false); q.Release(7, true); }, true},
      {"taken and completed", [](ClaimsQueue& q) { q.Enqueue(7); q.Take(7); q.Complete(7); }, false},
      {"taken, queued again, completed",
       [](ClaimsQueue& q) { q.Enqueue(7); q.Take(7); q.Enqueue(7); q.Complete(7); }, true},
      // The compaction may have run before the holder's counts were written.
      {"taken, held, completed, then released as compacted",
       [](ClaimsQueue& q) { q.Enqueue(7); q.Take(7); q.Hold(7); q.Complete(7); q.Release(7, true); }, true},
      {"held while taken, released before the completion",
       [](ClaimsQueue& q) { q.Enqueue(7); q.Take(7); q.Hold(7); q.Release(7, true); q.Complete(7); }, true},
      {"taken and returned unfinished",
       [](ClaimsQueue& q) { q.Enqueue(7); q.Take(7); q.claims.Return({7}); }, true},
      {"completion of an id never taken", [](ClaimsQueue& q) { q.Enqueue(7); q.Complete(7); }, true},
  };
  for (const ClaimsCase& test : cases) {
    SCOPED_TRACE(test.name);
    ClaimsQueue queue;
    // Each case gets a fresh queue, so no claim carries over from the one before.
    test.steps(queue);
    EXPECT_EQ(queue.Stored(7), test.queued);
  }
}

TEST(CompactionQueueClaimsTest, ClaimedEntriesAreNotHandedOutUntilEveryClaimEnds) {
  ClaimsQueue queue;
  queue.Hold(7);
  EXPECT_FALSE(queue.Take(7));
  // Released as pending, the entry stays stored and becomes free, so the next take succeeds
  // without another enqueue.
  queue.Release(7, false);
  ASSERT_TRUE(queue.Take(7));
  EXPECT_FALSE(queue.Take(7));
  // The refused second take added no claim, so one return is enough to free the entry.
  EXPECT_EQ(queue.claims.ClaimedCount(), 1u);
  queue.claims.Return({7});
  EXPECT_TRUE(queue.Take(7));
}
