#pragma once
// An in-memory IDatastoreCompactionQueue with the single-node queue's rules:
// entries leave oldest first, an id stands in the queue once (enqueueing it
// again only renews its time), AllDatastores takes everything. "Time" is a
// counter, so the order is deterministic.
//
// BeforeOperation runs at the start of both operations ("DequeDatastores",
// "EnqueueDatastores") and may throw to make the operation fail. Thread-safe.

#include "server/datastores/interfaces/DatastoreForCompaction.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
      taken.push_back(std::make_shared<QorCore::DatastoreForCompaction>(id));
      stamps_.erase(id);
    }
    return taken;
  }

  void EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) override {
    if (BeforeOperation) BeforeOperation("EnqueueDatastores");
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t id : datastoreIds) stamps_[id] = ++clock_;
  }

  // The queued ids, oldest first.
  std::vector<uint64_t> GetQueuedIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return OrderedIds();
  }

 private:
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
};

}  // namespace QorTest
