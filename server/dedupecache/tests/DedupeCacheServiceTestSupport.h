#pragma once
// Helpers for the dedupe cache service tests: a statistics service, active
// datastores holding written records, a finder over them, record keys, and
// the items the write path would post.

#include "qor/QorRecordRawMetadata.h"
#include "qor/WriteSession.h"
#include "server/datastores/interfaces/IReadableDatastore.h"
#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/interfaces/IActiveDatastoreFinder.h"
#include "server/datastores/interfaces/IReadableDatastore.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "tests/fakes/FakeDatastoreFactory.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace QorTest {

inline QorDataStructs::QorRecordKey RecordKey(uint32_t index) {
  QorDataStructs::QorRecordKey key;
  std::memcpy(key.Bytes.data(), &index, sizeof(index));
  // The dedupe-cache part: the index, then a mix of it in bytes 35 to 42,
  // the ones the built-in table takes the bucket from, so that keys spread
  // over any bucket count (a power of two too).
  uint64_t mixed = (index + 1) * 0x9E3779B97F4A7C15ull;
  mixed ^= mixed >> 29;
  std::memcpy(key.Bytes.data() + 32, &index, sizeof(index));
  std::memcpy(key.Bytes.data() + 35, &mixed, sizeof(mixed));
  return key;
}

inline std::vector<QorDataStructs::QorRecordKey> RecordKeys(const std::vector<uint32_t>& indexes) {
  std::vector<QorDataStructs::QorRecordKey> keys;
  for (uint32_t index : indexes) keys.push_back(RecordKey(index));
  return keys;
}

inline QorRemoteCommon::WriteSession SessionNumber(uint8_t value) {
  boost::uuids::uuid id{};
  id.data[0] = value;
  id.data[8] = 0x80;
  return QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(id));
}

// Finds the active datastores a test registered, by id.
class FakeActiveDatastoreFinder : public QorCore::IActiveDatastoreFinder {
 public:
  std::shared_ptr<QorCore::IActiveDatastore> FindActiveDatastore(const QorDataStructs::QorDatastoreId& id) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    const auto found = datastores_.find(id.ToUInt64());
    return found == datastores_.end() ? nullptr : found->second;
  }

  void Add(const std::shared_ptr<QorCore::IActiveDatastore>& datastore) {
    std::lock_guard lock(mutex_);
    datastores_[datastore->GetDatastoreId().ToUInt64()] = datastore;
  }
  void Remove(const QorDataStructs::QorDatastoreId& id) {
    std::lock_guard lock(mutex_);
    datastores_.erase(id.ToUInt64());
  }
  uint64_t Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<QorCore::IActiveDatastore>> datastores_;
  uint64_t calls_ = 0;
};

// Active datastores from the fake factory, with records written into them.
class ActiveDatastores {
 public:
  ActiveDatastores() {
    factory_.SetBeforeOperation([this](const std::string& operation, uint64_t datastoreId) {
      if (operation == "AddRecordReferences") {
        std::function<void()> hook;
        {
          std::lock_guard lock(mutex_);
          ++referenceCalls_[datastoreId];
          hook = BeforeReferences;
        }
        if (hook) hook();
      }
    });
  }

  // Runs before every AddRecordReferences of these datastores, before it
  // changes anything; may throw.
  std::function<void()> BeforeReferences;

  // A new active datastore of `session` holding one record per key; the ids
  // come back in key order.
  std::shared_ptr<QorCore::IActiveDatastore> Create(const QorRemoteCommon::WriteSession& session,
                                                    const std::vector<QorDataStructs::QorRecordKey>& keys,
                                                    std::vector<QorDataStructs::QorRecordId>& ids) {
    std::shared_ptr<QorCore::IActiveDatastore> datastore = factory_.CreateActiveDatastore(1, session);
    std::vector<QorDataStructs::QorRecordMetadata> records(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      records[i].Key = keys[i];
      records[i].DataSize = 1;
    }
    std::vector<uint8_t> data(keys.size(), 0x11);
    ids.assign(keys.size(), QorDataStructs::gEmptyRecordId);
    uint64_t position = 0;
    uint64_t written = 0;
    bool full = false;
    dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*datastore)
        .WriteRecords(data.data(), records.data(), records.size(), ids.data(), position, written, full);
    return datastore;
  }

  static int32_t RefCount(QorCore::IActiveDatastore& datastore, QorDataStructs::QorRecordId id) {
    auto metadata = dynamic_cast<QorCore::IReadableDatastore&>(datastore).ReadFullMetadata();
    auto it = metadata->RecordsStored.Find(id.GetRecordIndex());
    if (it == metadata->RecordsStored.end()) return -1000;
    return (*it).second.Get<QorDataStructs::QorRecordRawMetadata>().RefCount;
  }

  uint64_t ReferenceCalls(const QorCore::IActiveDatastore& datastore) {
    std::lock_guard lock(mutex_);
    const auto found = referenceCalls_.find(datastore.GetDatastoreId().ToUInt64());
    return found == referenceCalls_.end() ? 0 : found->second;
  }

 private:
  FakeDatastoreFactory factory_;
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> referenceCalls_;
};

// An in-memory statistics service on its own scheduler.
class TestStatistics {
 public:
  TestStatistics()
      : service_(QorMisc::StatisticsConfiguration{}, scheduler_, QorMisc::DefaultMonotonicClock(),
                 {[] { return std::string("test-host"); },
                  [](const std::string&) { return std::vector<std::string>{"10.0.0.1"}; }}) {}

  QorMisc::StatService& Service() { return service_; }
  uint64_t Counter(QorMisc::StatisticsCounter counter) {
    QorMisc::StatisticsSnapshot snapshot;
    service_.GetSnapshot(snapshot);
    return snapshot.Counter(counter);
  }
  QorDataStructs::WriteSessionStats Session(const QorRemoteCommon::WriteSession& session) {
    return service_.GetWriteSessionStatService()->GetWriteSessionStats(QorMisc::ToBoostUuid(session.Id));
  }

 private:
  QorMisc::ScheduledCall scheduler_;
  QorMisc::StatService service_;
};

}  // namespace QorTest
