#include "server/datastores/collections/CompactionQueueClaims.h"

#include <algorithm>

namespace QorCore {

std::vector<uint64_t> CompactionQueueClaims::IdsToHold(const std::vector<uint64_t>& datastoreIds) const {
  std::vector<uint64_t> ids;
  for (const uint64_t id : datastoreIds) {
    if (holds_.count(id) != 0 || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
  }
  return ids;
}

void CompactionQueueClaims::CommitHold(const std::vector<uint64_t>& datastoreIds,
                                       const std::unordered_set<uint64_t>& storedBefore) {
  for (const uint64_t id : datastoreIds) {
    auto [hold, first] = holds_.try_emplace(id);
    // An entry that was there before the first hold belongs to an earlier
    // change: the holders do not know whether it was compacted.
    if (first) hold->second.Keep = storedBefore.count(id) != 0;
    ++hold->second.Holders;
    // A compaction that took the entry may run before this holder writes its
    // counts: its completion must not remove the entry.
    if (auto found = taken_.find(id); found != taken_.end()) found->second = true;
  }
}

std::vector<uint64_t> CompactionQueueClaims::IdsToRemoveOnRelease(const std::vector<uint64_t>& compacted,
                                                                  const std::vector<uint64_t>& pending) const {
  // The holds left per id once this release is done, and whether any keeps.
  std::unordered_map<uint64_t, Hold> after;
  auto account = [&](uint64_t id, bool keep) {
    const auto found = holds_.find(id);
    if (found == holds_.end()) return;
    auto [state, first] = after.try_emplace(id, found->second);
    if (state->second.Holders != 0) --state->second.Holders;
    if (keep) state->second.Keep = true;
  };
  for (const uint64_t id : compacted) account(id, false);
  for (const uint64_t id : pending) account(id, true);
  std::vector<uint64_t> removed;
  for (const auto& [id, state] : after) {
    if (state.Holders == 0 && !state.Keep && taken_.count(id) == 0) removed.push_back(id);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

void CompactionQueueClaims::CommitRelease(const std::vector<uint64_t>& compacted,
                                          const std::vector<uint64_t>& pending) {
  auto release = [&](uint64_t id, bool keep) {
    const auto found = holds_.find(id);
    if (found == holds_.end()) return;
    if (keep) found->second.Keep = true;
    if (found->second.Holders > 1) {
      --found->second.Holders;
      return;
    }
    holds_.erase(found);
  };
  for (const uint64_t id : compacted) release(id, false);
  for (const uint64_t id : pending) release(id, true);
}

void CompactionQueueClaims::NoteEnqueued(const std::vector<uint64_t>& datastoreIds) {
  for (const uint64_t id : datastoreIds) {
    if (auto hold = holds_.find(id); hold != holds_.end()) hold->second.Keep = true;
    if (auto taken = taken_.find(id); taken != taken_.end()) taken->second = true;
  }
}

bool CompactionQueueClaims::IsFree(uint64_t datastoreId) const {
  return holds_.count(datastoreId) == 0 && taken_.count(datastoreId) == 0;
}

void CompactionQueueClaims::Take(uint64_t datastoreId) { taken_[datastoreId] = false; }

std::vector<uint64_t> CompactionQueueClaims::IdsToRemoveOnComplete(const std::vector<uint64_t>& datastoreIds) const {
  std::vector<uint64_t> removed;
  for (const uint64_t id : datastoreIds) {
    const auto found = taken_.find(id);
    if (found == taken_.end() || found->second || holds_.count(id) != 0) continue;
    if (std::find(removed.begin(), removed.end(), id) == removed.end()) removed.push_back(id);
  }
  return removed;
}

void CompactionQueueClaims::CommitComplete(const std::vector<uint64_t>& datastoreIds) { Return(datastoreIds); }

void CompactionQueueClaims::Return(const std::vector<uint64_t>& datastoreIds) {
  for (const uint64_t id : datastoreIds) taken_.erase(id);
}

}  // namespace QorCore
