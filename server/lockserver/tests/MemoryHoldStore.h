#pragma once
// A hold store in memory for the lock server's tests: it outlives the lock
// servers a test restarts over it, can be made to refuse its writes, and
// counts them.

#include "server/lockserver/IHoldStore.h"
#include "server/foundation/errors/QorException.h"

#include <atomic>
#include <map>
#include <mutex>

namespace LockServerTestSupport {

class MemoryHoldStore : public QorLockServer::IHoldStore {
 public:
  std::vector<QorLockServer::HoldRecord> Load() override {
    std::lock_guard lock(mutex_);
    std::vector<QorLockServer::HoldRecord> records;
    for (const auto& [key, record] : records_) records.push_back(record);
    return records;
  }
  void Write(const std::vector<QorLockServer::HoldWrite>& writes) override {
    ++writes_;
    if (refusing_) throw QorMisc::InvalidOperationException("the store refuses");
    std::lock_guard lock(mutex_);
    for (const auto& write : writes) {
      if (write.Record) {
        records_[write.Key] = *write.Record;
      } else {
        records_.erase(write.Key);
      }
    }
  }
  size_t MaxBatch() const override { return 3; }

  void Refuse(bool refusing) { refusing_ = refusing; }
  uint64_t Writes() const { return writes_; }
  // The holds stored for the resource (type, decimal name); empty when none.
  std::vector<QorLockServer::StoredHold> HoldsOf(int32_t type, const std::u16string& name) {
    std::lock_guard lock(mutex_);
    const auto key = QorLockServer::HoldRecord::KeyOf({name, type});
    const auto found = records_.find(*key);
    return found == records_.end() ? std::vector<QorLockServer::StoredHold>{} : found->second.Holds;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, QorLockServer::HoldRecord> records_;
  std::atomic<bool> refusing_{false};
  std::atomic<uint64_t> writes_{0};
};

}  // namespace LockServerTestSupport
