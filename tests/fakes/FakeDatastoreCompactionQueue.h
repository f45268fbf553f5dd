#pragma once
// An in-memory IDatastoreCompactionQueue with the single-node queue's rules:
// entries are handed out oldest first and stay until completed, an id stands
// in the queue once (enqueueing it again only renews its time), AllDatastores
// takes everything unclaimed, and the claims follow CompactionQueueClaims.
// "Time" is a counter, so the order is deterministic.
//
// BeforeOperation runs at the start of every operation ("DequeDatastores",
// "EnqueueDatastores", "CompleteDatastores", "ReturnDatastores",
// "HoldDatastores", "RewriteHeldDatastore", "ReleaseDatastores") and may throw
// to make the operation fail; a failed hold changes nothing, a rewrite does
// nothing but call it (one process: nobody else compacts), a failed release or completion still
// ends its claims and keeps the entries. Thread-safe.

#include "server/datastores/collections/CompactionQueueClaims.h"
#include "server/datastores/interfaces/DatastoreForCompaction.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace QorTest {

class FakeDatastoreCompactionQueue final : public QorCore::IDatastoreCompactionQueue {
 public:
  std::function<void(const std::string& operation)> BeforeOperation;

  std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> DequeDatastores(uint32_t count) override {
    if (BeforeOperation) BeforeOperation("DequeDatastores");
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> taken;
    for (uint64_t id : OrderedIds()) {
      if (taken.size() >= count) break;
      if (!claims_.IsFree(id)) continue;
      claims_.Take(id);
      taken.push_back(std::make_shared<QorCore::DatastoreForCompaction>(id));
    }
    return taken;
  }

  void EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) override {
    if (BeforeOperation) BeforeOperation("EnqueueDatastores");
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t id : datastoreIds) stamps_[id] = ++clock_;
    claims_.NoteEnqueued(datastoreIds);
  }

  void CompleteDatastores(const std::vector<uint64_t>& datastoreIds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto removed = claims_.IdsToRemoveOnComplete(datastoreIds);
    claims_.CommitComplete(datastoreIds);
    Before("CompleteDatastores");
    for (uint64_t id : removed) stamps_.erase(id);
  }

  void ReturnDatastores(const std::vector<uint64_t>& datastoreIds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    claims_.Return(datastoreIds);
    Before("ReturnDatastores");
  }

  void HoldDatastores(const std::vector<uint64_t>& datastoreIds) override {
    if (BeforeOperation) BeforeOperation("HoldDatastores");
    std::lock_guard<std::mutex> lock(mutex_);
    std::unordered_set<uint64_t> storedBefore;
    for (uint64_t id : claims_.IdsToHold(datastoreIds)) {
      if (stamps_.count(id) != 0) {
        storedBefore.insert(id);
      } else {
        stamps_[id] = ++clock_;
      }
    }
    claims_.CommitHold(datastoreIds, storedBefore);
  }

  void RewriteHeldDatastore(uint64_t) override {
    if (BeforeOperation) BeforeOperation("RewriteHeldDatastore");
  }

  void ReleaseDatastores(const std::vector<uint64_t>& compacted, const std::vector<uint64_t>& pending) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto removed = claims_.IdsToRemoveOnRelease(compacted, pending);
    claims_.CommitRelease(compacted, pending);
    Before("ReleaseDatastores");
    for (uint64_t id : removed) stamps_.erase(id);
  }

  // The queued ids, oldest first, claimed or not.
  std::vector<uint64_t> GetQueuedIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return OrderedIds();
  }

  // The queued ids that a DequeDatastores call could hand out now.
  std::vector<uint64_t> GetUnclaimedIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> ids;
    for (uint64_t id : OrderedIds()) {
      if (claims_.IsFree(id)) ids.push_back(id);
    }
    return ids;
  }

 private:
  // The hook of the operations whose claims end even when they fail.
  void Before(const std::string& operation) {
    if (BeforeOperation) BeforeOperation(operation);
  }

  std::vector<uint64_t> OrderedIds() const {
    std::vector<std::pair<uint64_t, uint64_t>> byStamp;
    for (const auto& [id, stamp] : stamps_) byStamp.emplace_back(stamp, id);
    std::sort(byStamp.begin(), byStamp.end());
    std::vector<uint64_t> ids;
    for (const auto& [stamp, id] : byStamp) ids.push_back(id);
    return ids;
  }

  std::mutex mutex_;
  std::map<uint64_t, uint64_t> stamps_;
  uint64_t clock_ = 0;
  QorCore::CompactionQueueClaims claims_;
};

}  // namespace QorTest
