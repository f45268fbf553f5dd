#pragma once
// The services of inline reference counting, for tests: the compaction
// environment of the datastores' tests (real lock client, metadata cache,
// statistics and compaction step over the in-memory datastore fakes, with
// recording dedupe cache, inter-instance client and compaction queue), a
// configuration whose switches the test sets, the real write-session set
// holding small fake session holders that only answer which active
// datastores a session has, and the service itself.

#include "qor/QorRecordRawMetadata.h"
#include "server/compaction/tests/CompactionTestSupport.h"
#include "server/config/ServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfiguration.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/writing/IActiveDatastoreHolder.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/refcount/RefCountInlineProcessingService.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "tests/support/Eventually.h"

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace QorRefCountTest {

using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;
using QorDataStructs::QorRecordRawMetadata;

struct RefCountSettings {
  bool SingleInstance = true;
  bool DeferredCompaction = false;
  bool GeneratingLogs = false;
};

// The configuration of a test. FailNextConfiguration makes the next
// GetConfiguration call throw std::runtime_error (once).
class RefCountConfigurationProvider : public QorMisc::ServiceConfigurationProvider {
 public:
  explicit RefCountConfigurationProvider(const RefCountSettings& settings)
      : ServiceConfigurationProvider(1), settings_(settings) {
    Reload();
  }

  // A configuration update as the server applies one.
  void Change(const RefCountSettings& settings) {
    settings_ = settings;
    Reload();
  }

  std::shared_ptr<const QorMisc::IServiceConfiguration> GetConfiguration() const override {
    if (FailNextConfiguration.exchange(false)) throw std::runtime_error("configuration unavailable");
    return ServiceConfigurationProvider::GetConfiguration();
  }

  mutable std::atomic<bool> FailNextConfiguration{false};

 protected:
  std::unique_ptr<QorMisc::IServiceConfiguration> CreateConfiguration() override {
    auto configuration = std::make_unique<QorMisc::XmlServiceConfiguration>();
    configuration->SetRunningInSingleInstanceMode(settings_.SingleInstance);
    configuration->SetDeferredDatastoreCompactionEnabled(settings_.DeferredCompaction);
    configuration->SetGeneratingRefCountLogsEnabled(settings_.GeneratingLogs);
    return configuration;
  }

 private:
  RefCountSettings settings_;
};

// A session's holder that only knows its active datastores: the one part of
// the write-session set that inline reference counting asks.
class FakeSessionDatastores : public QorCore::IActiveDatastoreHolder {
 public:
  void Add(std::shared_ptr<QorCore::IActiveDatastore> datastore) {
    std::lock_guard lock(mutex_);
    datastores_[datastore->GetDatastoreId().ToUInt64()] = std::move(datastore);
  }
  std::shared_ptr<QorCore::IActiveDatastore> GetActiveDatastore(const uint64_t& datastoreId) override {
    std::lock_guard lock(mutex_);
    const auto found = datastores_.find(datastoreId);
    return found == datastores_.end() ? nullptr : found->second;
  }
  std::shared_ptr<QorCore::IActiveDatastore> GetDatastoreForWrite(uint64_t) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }
  void ReleaseDatastore(std::shared_ptr<QorCore::IActiveDatastore>) override {}
  void CommitDatastore(std::shared_ptr<QorCore::IActiveDatastore>,
                       std::shared_ptr<QorDataStructs::DatastoreMetadata>&,
                       const QorCore::DatastoreCommittedCallback&) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }
  void Flush(const QorCore::DatastoreCommittedCallback&) override {}
  void BeginBackgroundCommit(const std::shared_ptr<QorCore::IActiveDatastore>&) override {}
  void EndBackgroundCommit(std::exception_ptr) override {}
  void SampleUsage() override {}
  void CommitStaleDatastores(const QorCore::DatastoreCommittedCallback&) override {}
  uint64_t GetAverageUsage() override { return 0; }
  uint64_t GetMaxActiveDatastores() override { return 1; }
  void SetMaxActiveDatastores(uint64_t) override {}

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<QorCore::IActiveDatastore>> datastores_;
};

inline boost::uuids::uuid RefCountSessionId(uint8_t number) {
  boost::uuids::uuid id{};
  id.data[0] = number;
  id.data[15] = 0xA5;
  return id;
}

inline QorRecordId RecordOf(uint32_t datastoreNumber, uint16_t index) {
  return QorRecordId::ForDatastore(QorDatastoreId::FromUInt64(QorTest::NormalDatastoreId(datastoreNumber)), index);
}

inline QorDatastoreId DatastoreOf(uint32_t datastoreNumber) {
  return QorDatastoreId::FromUInt64(QorTest::NormalDatastoreId(datastoreNumber));
}

// Waits until `parties` threads have arrived, or gives up after a generous
// time; Wait tells whether everyone came. Proves that work ran side by side
// without measuring time.
class RefCountBarrier {
 public:
  explicit RefCountBarrier(int parties) : parties_(parties) {}
  bool Wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ >= parties_) condition_.notify_all();
    return QorTest::WaitFor(condition_, lock, [this] { return arrived_ >= parties_; });
  }

 private:
  const int parties_;
  int arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable condition_;
};

// Inline reference counting over the compaction environment. Records of a
// stored datastore are made by StoreDatastore (one record per count, indexes
// from 1), active datastores by AddActiveDatastore.
class RefCountEnvironment {
 public:
  explicit RefCountEnvironment(const RefCountSettings& settings = {}, uint32_t datastoreWorkers = 8)
      : compaction(settings.SingleInstance) {
    // Active datastores get numbers from 100 on, stored ones are numbered
    // by the tests below that.
    compaction.factory->SetCurrentDatastoreNumber(100);
    configuration = std::make_shared<RefCountConfigurationProvider>(settings);
    sessions = std::make_shared<QorCore::WriteSessionHolder>(
        16, QorCore::WriteSessionServices{.Locks = compaction.locks,
                                          .Datastores = *compaction.factory,
                                          .WorkItems = compaction.workItems,
                                          .DedupeCache = *compaction.dedupeCache});
    service = std::make_shared<QorCore::RefCountInlineProcessingService>(
        QorMisc::ExecutionQueueSize{4, QorMisc::InlineLogProcessingMain},
        QorMisc::ExecutionQueueSize{datastoreWorkers, QorMisc::InlineLogProcessingDsIo}, Wiring());
  }

  // The services of an inline service over this environment: the compaction
  // step reads this environment's configuration.
  QorCore::RefCountInlineServices Wiring() {
    return QorCore::RefCountInlineServices{compaction.Wiring(*configuration), *sessions, compaction.workItems,
                                           *compaction.dedupeCache, *compaction.queue};
  }
  QorCore::IRefCountInlineProcessingService& Public() { return *service; }

  // Stores datastore `number` with one record per count; returns its id.
  QorDatastoreId Store(uint32_t number, const std::vector<int32_t>& refCounts) {
    QorTest::StoreDatastore(*compaction.factory, *compaction.compressor, number, refCounts);
    return DatastoreOf(number);
  }

  // The stored entry of a record.
  QorRecordRawMetadata Stored(const QorRecordId& recordId) {
    auto metadata = compaction.factory->ReadStoredMetadata(recordId.GetDatastoreId().ToUInt64());
    return metadata->RecordsStored.At(recordId.GetRecordIndex()).Get<QorRecordRawMetadata>();
  }
  int32_t StoredCount(const QorRecordId& recordId) { return Stored(recordId).RefCount; }

  // An active datastore of `session` holding one record per count.
  std::shared_ptr<QorCore::IActiveDatastore> AddActiveDatastore(const boost::uuids::uuid& sessionId,
                                                                const std::vector<int32_t>& refCounts) {
    const auto session = QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId));
    std::shared_ptr<QorCore::IActiveDatastore> active = compaction.factory->CreateActiveDatastore(1, session);
    auto* writer = dynamic_cast<QorCore::IActiveDatastoreNormalRecords*>(active.get());
    std::vector<QorDataStructs::QorRecordMetadata> records(refCounts.size());
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].DataSize = 10;
      records[i].Key.Bytes[0] = static_cast<uint8_t>(i + 1);
      records[i].Key.Bytes[40] = static_cast<uint8_t>(i + 7);
    }
    std::vector<uint8_t> data(records.size() * 10, 0x5A);
    std::vector<QorRecordId> ids(records.size());
    uint64_t position = 0;
    uint64_t written = 0;
    bool full = false;
    writer->WriteRecords(data.data(), records.data(), records.size(), ids.data(), position, written, full);
    auto metadata = dynamic_cast<QorCore::IMutableDatastoreBase&>(*active).GetMetadata();
    for (size_t i = 0; i < refCounts.size(); ++i) {
      metadata->RecordsStored.At(static_cast<uint16_t>(i + 1)).Get<QorRecordRawMetadata>().RefCount = refCounts[i];
    }
    HolderOf(session).Add(active);
    return active;
  }

  static int32_t ActiveCount(QorCore::IActiveDatastore& active, uint16_t index) {
    auto metadata = dynamic_cast<QorCore::IMutableDatastoreBase&>(active).GetMetadata();
    return metadata->RecordsStored.At(index).Get<QorRecordRawMetadata>().RefCount;
  }

  FakeSessionDatastores& HolderOf(const QorRemoteCommon::WriteSession& session) {
    auto holder = sessions->GetDatastoreHolder(
        session, true,
        [](uint64_t, QorCore::QorResourceLock::IQorResourceLockServiceClient&, QorCore::IDatastoreFactory*,
           const QorRemoteCommon::WriteSession&,
           QorCore::ActiveDatastoreIndex*) { return std::make_shared<FakeSessionDatastores>(); });
    return dynamic_cast<FakeSessionDatastores&>(*holder);
  }

  std::vector<QorErrorCodes> Decrement(const std::vector<QorRecordId>& ids, const boost::uuids::uuid& sessionId = {}) {
    auto item = items.CreateDecrementRefCountInline(
        ids.data(), ids.size(), QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)));
    return Public().DoDecrementRefCountInlineWork(item)->FailedRecords;
  }

  std::vector<QorErrorCodes> Increment(const std::vector<QorRecordId>& ids, const QorRecordKey* keys, bool noKeys,
                                       const boost::uuids::uuid& sessionId = {}) {
    auto item = items.CreateIncrementRefCountInline(
        ids.data(), ids.size(), keys, QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)), noKeys);
    return Public().DoIncrementRefCountInlineWork(item)->FailedRecords;
  }

  // "notify <id>" lines: one per compaction step run.
  size_t Compactions(const QorDatastoreId& datastoreId) {
    return compaction.log->Count("notify " + std::to_string(datastoreId.ToUInt64()));
  }

  // Each after what it uses, so that each ends before it: the inline service
  // first, then the write-session set, then the compaction environment.
  QorTest::CompactionEnvironment compaction;
  QorCore::ExecutionQueueItemsFactory items;
  std::shared_ptr<RefCountConfigurationProvider> configuration;
  std::shared_ptr<QorCore::WriteSessionHolder> sessions;
  std::shared_ptr<QorCore::RefCountInlineProcessingService> service;
};

}  // namespace QorRefCountTest
