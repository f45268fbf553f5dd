#pragma once
// The in-process claims on the entries of a compaction queue
// (IDatastoreCompactionQueue), kept beside the stored entries by a queue
// implementation: which datastores reference changes hold, which ones a
// compaction took, and so which entries may leave the queue when a claim ends.
//
// An entry must stay queued while a count of its datastore may be 0 on disk
// and not compacted since. So an entry leaves the queue only when the last
// claim on it ends with nothing left to do, and never when it was needed
// beyond the claims: queued before the first hold, queued again
// (EnqueueDatastores) while held or taken, or released as still pending.
//
// The claims live in memory only: after a crash nothing is claimed and every
// stored entry is compacted again, which is what recovery wants.
//
// Not thread-safe: the queue calls it under its own mutex, together with the
// change of its stored entries. Every operation is given ids as they come
// (repeats allowed) and says which stored entries to add or remove; the
// caller stores that first and then calls the matching Commit, so that a
// failed store leaves the claims as they were.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace QorCore {

class CompactionQueueClaims {
 public:
  // Hold: the distinct ids not held yet; the caller adds those that are not
  // stored (leaving stored ones as they are) and reports which were stored
  // already to CommitHold, with every id of the call.
  std::vector<uint64_t> IdsToHold(const std::vector<uint64_t>& datastoreIds) const;
  void CommitHold(const std::vector<uint64_t>& datastoreIds, const std::unordered_set<uint64_t>& storedBefore);

  // Release of holds: the ids whose entries the caller removes from storage,
  // then calls CommitRelease with the same arguments. `compacted`: every count
  // the holder wrote at 0 was compacted after it was written (or none
  // reached 0); `pending`: the entry must stay for a later compaction.
  // Ids not held are ignored.
  std::vector<uint64_t> IdsToRemoveOnRelease(const std::vector<uint64_t>& compacted,
                                             const std::vector<uint64_t>& pending) const;
  void CommitRelease(const std::vector<uint64_t>& compacted, const std::vector<uint64_t>& pending);

  // EnqueueDatastores stored the ids: held and taken entries are needed
  // after their claims now.
  void NoteEnqueued(const std::vector<uint64_t>& datastoreIds);

  // DequeDatastores: whether a stored entry may be handed out (neither held
  // nor taken), and the take of the ones handed out.
  bool IsFree(uint64_t datastoreId) const;
  void Take(uint64_t datastoreId);
  // Taken entries handed back: each leaves the queue when its compaction
  // completed, nothing claims it any more and it was not queued again since
  // it was taken; the caller removes those, then calls CommitComplete.
  // Returned entries just stop being taken. Ids not taken are ignored.
  std::vector<uint64_t> IdsToRemoveOnComplete(const std::vector<uint64_t>& datastoreIds) const;
  void CommitComplete(const std::vector<uint64_t>& datastoreIds);
  void Return(const std::vector<uint64_t>& datastoreIds);

  // Whether a reference change holds the entry.
  bool IsHeld(uint64_t datastoreId) const { return holds_.count(datastoreId) != 0; }

  // For the query that skips claimed entries: how many entries are claimed.
  size_t ClaimedCount() const { return holds_.size() + taken_.size(); }

 private:
  struct Hold {
    uint32_t Holders = 0;
    // The entry is needed after the holds end.
    bool Keep = false;
  };
  // Value: queued again since taken.
  std::unordered_map<uint64_t, bool> taken_;
  std::unordered_map<uint64_t, Hold> holds_;
};

}  // namespace QorCore
