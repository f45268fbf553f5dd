#pragma once
// A dedupe cache service for tests that keeps its keys in a map:
//  - asks (DoAskExistingRecordsWork) answer a key pending for the asking
//    session in the pending dedupe cache (when one is given) with its id and
//    code QorRecordInPendingCache, a known key with its id and 0, any other
//    key with the empty id and QorNoRecord;
//  - DoDedupeRecordsWork makes the item's keys known with their ids (after
//    BeforeDedupeRecords runs);
//  - DoDeleteKeysWork forgets each of the item's keys that still names the
//    item's id for it, and records every key (after BeforeDeleteKeys runs: a
//    test makes the deletion fail there).
// Persisting, stopping and resizing do nothing; the properties are empty.
//
// Thread safety: every call may come from any thread; set the hooks before
// the code under test runs. The pending dedupe cache must outlive the fake.

#include "server/datastores/records/Md5Key.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "server/dedupecache/IDedupeCacheService.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace QorCore {
class IPendingDedupeCache;
}  // namespace QorCore

namespace QorTest {

class FakeDedupeCacheService : public QorCore::IDedupeCacheService {
 public:
  explicit FakeDedupeCacheService(QorCore::IPendingDedupeCache* pending = nullptr);

  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> DoAskExistingRecordsWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIds> item) override;
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecordsResult> DoDedupeRecordsWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecords> item) override;
  std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeysResult> DoDeleteKeysWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeys> item) override;
  void PersistDedupeCache() override {}
  void Stop() override {}
  QorDataStructs::DedupeCacheProperties GetDedupeCacheProperties() override { return {}; }
  void StartResizingDedupeCache(uint64_t) override {}
  QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse GetResizeDedupeCacheProgress()
      override {
    return {};
  }

  // Makes the key known with the id, as a committed datastore's record.
  void Know(const QorDataStructs::QorRecordKey& key, QorDataStructs::QorRecordId id);
  size_t KnownCount();
  int DedupeCalls();
  int Asks();
  // Every key deleted, in call order.
  std::vector<QorDataStructs::Md5Key> Deleted();

  std::function<void()> BeforeDedupeRecords;
  std::function<void()> BeforeDeleteKeys;

 private:
  QorCore::IPendingDedupeCache* pending_;
  std::mutex mutex_;
  std::map<std::array<uint8_t, 16>, QorDataStructs::QorRecordId> known_;
  std::vector<QorDataStructs::Md5Key> deleted_;
  int dedupeCalls_ = 0;
  int asks_ = 0;
};

}  // namespace QorTest
