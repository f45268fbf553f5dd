#pragma once
// The services a compaction step reaches, for tests: recording stand-ins for
// the inter-instance client and the lock back-end, the shared recording
// registry and dedupe cache fake (tests/fakes), and a builder of committed
// datastores whose records were really processed by the data compressor (so
// that validation can check them).

#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "server/config/ServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfiguration.h"
#include "server/coordination/client/IQorResourceLockServiceClientImpl.h"
#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/compaction/CompactionServices.h"
#include "server/compaction/DeferredCompactionServices.h"
#include "server/coordination/interinstance/IInterInstanceCommunicationClient.h"
#include "server/datastores/cache/DatastoreMetadataCache.h"
#include "qor/QorRecordRawMetadata.h"
#include "qor/QorRecordRawMetadata.h"
#include "tests/fakes/FakeDatastoreCompactionQueue.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/tests/FakeClock.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/datastores/validation/DataCompressor.h"
#include "tests/fakes/CallLog.h"
#include "tests/fakes/FakeDatastoreCompactionQueue.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "tests/fakes/FakeDedupeCacheService.h"
#include "tests/fakes/RecordingRegistry.h"
#include "tests/support/TempDirectory.h"

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

// Records "LockDatastoreWrite <id>" and "UnlockDatastoreWrite <id>". Named
// apart from the coordination tests' recorder: a test binary may hold both.
class CompactionRecordingLockBackEnd : public QorCore::QorResourceLock::IQorResourceLockServiceClientImpl {
 public:
  using OperationId = QorCore::QorResourceLock::OperationId;
  struct Control {
    // Thrown by LockDatastoreWrite when set.
    std::function<void()> FailLock;
  };
  CompactionRecordingLockBackEnd(std::shared_ptr<CallLog> log, std::shared_ptr<Control> control)
      : log_(std::move(log)), control_(std::move(control)) {}

  OperationId LockDatastoreWrite(const uint64_t& id, uint32_t requester) override {
    log_->Add("LockDatastoreWrite " + std::to_string(id) + " " + std::to_string(requester));
    if (control_->FailLock) control_->FailLock();
    return ::QorResourceLock::NewOperationId();
  }
  void UnlockDatastoreWrite(const uint64_t& id, const OperationId&, uint32_t) override {
    log_->Add("UnlockDatastoreWrite " + std::to_string(id));
  }
  OperationId LockDatastoreRead(const uint64_t&, uint32_t) override { return ::QorResourceLock::NewOperationId(); }
  void UnlockDatastoreRead(const uint64_t&, const OperationId&, uint32_t) override {}
  bool LockDatastoreWriteWithTimeout(const uint64_t& id, uint32_t requester, uint32_t, OperationId& operationId) override {
    operationId = LockDatastoreWrite(id, requester);
    return true;
  }
  void ExplicitlyConnect() override {}
  void StopLockServiceInstance() override {}
  OperationId LockDatastoreNotifyCompaction(const uint64_t&, uint32_t) override {
    return ::QorResourceLock::NewOperationId();
  }
  void UnlockDatastoreNotifyCompaction(const uint64_t&, const OperationId&, uint32_t) override {}
  OperationId LockRefCountLogs(uint8_t) override { return ::QorResourceLock::NewOperationId(); }
  bool TryLockRefCountLogs(uint8_t, OperationId& operationId) override {
    operationId = ::QorResourceLock::NewOperationId();
    return true;
  }
  void UnlockRefCountLogs(const OperationId&, uint8_t) override {}
  OperationId LockAzureTable(const std::u16string&, uint32_t) override { return ::QorResourceLock::NewOperationId(); }
  void UnlockAzureTable(const std::u16string&, const OperationId&, uint32_t) override {}

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<Control> control_;
};

// Records "notify <id>" and "finished <id> <reason>"; OnNotice runs inside
// the notice (a test may hold a compaction there).
class RecordingInterInstanceClient : public QorCore::InterInstanceCommunication::IInterInstanceCommunicationClient {
 public:
  using OperationId = QorCore::InterInstanceCommunication::OperationId;
  explicit RecordingInterInstanceClient(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::function<void(uint64_t)> OnNotice;

  OperationId NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId) override {
    log_->Add("notify " + std::to_string(datastoreId));
    if (OnNotice) OnNotice(datastoreId);
    return ::QorResourceLock::NewOperationId();
  }
  void NotifyDatastoreCompactionFinished(const uint64_t& datastoreId, const OperationId&, int32_t reason) override {
    log_->Add("finished " + std::to_string(datastoreId) + " " + std::to_string(reason));
  }
  void BroadcastThisInstanceStarted() override {}
  void BroadcastThisInstanceStopping() override {}
  void NotifyOtherInstanceStarted(uint8_t) override {}
  void NotifyOtherInstanceStopping(uint8_t) override {}
  void SetNotificationCallback(std::function<void(uint8_t)>) override {}

 private:
  std::shared_ptr<CallLog> log_;
};

// A configuration with two switches set by the test.
class TestConfigurationProvider : public QorMisc::ServiceConfigurationProvider {
 public:
  TestConfigurationProvider(bool singleInstance, bool checkAfterCompaction)
      : ServiceConfigurationProvider(1), singleInstance_(singleInstance), check_(checkAfterCompaction) {
    Reload();
  }

 protected:
  std::unique_ptr<QorMisc::IServiceConfiguration> CreateConfiguration() override {
    auto configuration = std::make_unique<QorMisc::XmlServiceConfiguration>();
    configuration->SetRunningInSingleInstanceMode(singleInstance_);
    configuration->SetCheckDatastoresAfterCompaction(check_);
    return configuration;
  }

 private:
  bool singleInstance_;
  bool check_;
};

// The id of normal-record datastore `number`.
inline uint64_t NormalDatastoreId(uint32_t number) {
  QorDataStructs::QorDatastoreId id;
  id.DatastoreNumber = number;
  id.RecordTypeFlags = 1;
  return id.ToUInt64();
}

// Record i of a datastore: 300 bytes that compress.
inline std::vector<uint8_t> RecordBytes(uint32_t number, uint16_t index) {
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((number * 7 + index + i / 10) & 0xFF);
  return bytes;
}

struct StoredRecordOptions {
  // Zero the SHA-256 half of the stored key.
  bool withoutChecksum = false;
  // Process with an encryption key.
  bool encrypted = false;
};

// Stores datastore `number` with one record per reference count (indexes 1..n),
// each really processed by `compressor`. Returns the stored metadata.
inline std::shared_ptr<QorDataStructs::DatastoreMetadata> StoreDatastore(
    FakeDatastoreFactory& factory, const QorCore::IDataCompressor& compressor, uint32_t number,
    const std::vector<int32_t>& refCounts, StoredRecordOptions options = {}) {
  auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  metadata->RecordType = 1;
  metadata->DatastoreId = QorDataStructs::QorDatastoreId::FromUInt64(NormalDatastoreId(number));
  std::vector<uint8_t> data;
  std::array<uint8_t, 32> key{};
  if (options.encrypted) key.fill(0x3C);
  for (size_t i = 0; i < refCounts.size(); ++i) {
    const auto index = static_cast<uint16_t>(i + 1);
    const std::vector<uint8_t> record = RecordBytes(number, index);
    std::vector<uint8_t> stored;
    std::vector<QorDataStructs::QorRecordMetadata> descriptors;
    std::vector<QorDataStructs::QorErrorCodes> errors;
    compressor.ProcessRecordsForWrite(record.data(), 1, static_cast<uint32_t>(record.size()), 0x8, key.data(), stored,
                                      descriptors, errors);
    if (errors.at(0) != QorDataStructs::QorNoError) throw std::runtime_error("record processing failed");
    auto entry = QorDataStructs::QorRecordRawMetadata::FromApi(descriptors[0], index, static_cast<uint32_t>(data.size()));
    entry.RefCount = refCounts[i];
    if (options.withoutChecksum) std::fill(entry.Key.Bytes.begin(), entry.Key.Bytes.begin() + 32, 0);
    metadata->RecordsStored.Put(entry);
    data.insert(data.end(), stored.begin(), stored.end());
  }
  factory.AddCommittedDatastore(*metadata, data);
  return metadata;
}

// The services of a compaction step, owned here in the order they are built
// (each after the ones it uses, so that each ends before them):
//  - single-instance mode (the real in-process lock back-end), or
//    multi-instance mode with a recording lock back-end;
//  - a real metadata cache, statistics service, compressor and item factory;
//  - recording inter-instance client, registry and dedupe cache (which
//    records the keys it is told to delete); the fake datastore factory and
//    compaction queue.
// Every recording stand-in writes to one CallLog, in call order. A test ends
// the services it makes over the environment before the environment ends.
class CompactionEnvironment {
  using Locks = QorCore::QorResourceLock::QorResourceLockServiceClient;

 public:
  explicit CompactionEnvironment(bool singleInstance = true, bool checkAfterCompaction = false)
      : configuration(singleInstance, checkAfterCompaction),
        metadataCache(CacheConfiguration(directory),
                      QorCore::DatastoreMetadataCacheServices{.LocalFiles = localFiles, .Scheduler = scheduler}),
        stats(std::make_unique<QorMisc::StatService>(
            StatisticsConfiguration(directory), scheduler, schedulerClock,
            QorMisc::StatService::HostInfoSource{[] { return std::string("host"); },
                                                 [](const std::string&) { return std::vector<std::string>{}; }})),
        locks(QorCore::QorResourceLock::QorResourceLockServiceClientServices{&instanceRegistry}, 1,
              [this](uint32_t, QorMisc::IInstanceInfoProvider*) {
                return std::make_unique<CompactionRecordingLockBackEnd>(log, lockControl);
              }) {
    factory->SetWriteSessionStatService(stats->GetWriteSessionStatService());
    if (singleInstance) {
      locks.SwitchToSingleInstanceMode();
    } else {
      locks.SwitchToMultiInstanceMode();
    }
  }

  QorCore::IDatastoreMetadataCache& Cache() { return metadataCache; }

  // The services of a compaction step over this environment, reading
  // `stepsConfiguration` (which outlives the step) or the environment's own.
  QorCore::CompactionServices Wiring() { return Wiring(configuration); }
  QorCore::CompactionServices Wiring(QorMisc::IServiceConfigurationProvider& stepsConfiguration) {
    return QorCore::CompactionServices{
        .Configuration = stepsConfiguration,
        .Locks = locks,
        .Peers = *interInstance,
        .Datastores = *factory,
        .MetadataCache = metadataCache,
        .Registry = registry,
        .Compressor = *compressor,
        .Stats = stats.get(),
    };
  }
  QorCore::DeferredCompactionServices DeferredWiring() {
    return QorCore::DeferredCompactionServices{Wiring(), *queue, workItems, *dedupeCache};
  }

  uint64_t Counter(QorMisc::StatisticsCounter counter) {
    QorMisc::StatisticsSnapshot snapshot{};
    stats->GetSnapshot(snapshot);
    return snapshot.Counter(counter);
  }

  TempDirectory directory;
  FakeClock schedulerClock;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<CompactionRecordingLockBackEnd::Control> lockControl =
      std::make_shared<CompactionRecordingLockBackEnd::Control>();
  std::shared_ptr<QorCore::DataCompressor> compressor = [] {
    static const Compression::AlgorithmDescription algorithm{Compression::caZStd, 0};
    return std::make_shared<QorCore::DataCompressor>(&algorithm);
  }();
  TestConfigurationProvider configuration;
  QorMisc::SingleNodeInstanceInfoProvider instanceRegistry{1, (directory / "instance.db").string()};
  QorMisc::ScheduledCall scheduler{schedulerClock};
  QorMisc::Filesystem::FileFactory localFiles;
  std::shared_ptr<FakeDatastoreFactory> factory = std::make_shared<FakeDatastoreFactory>();
  std::shared_ptr<FakeDatastoreCompactionQueue> queue = std::make_shared<FakeDatastoreCompactionQueue>();
  std::shared_ptr<RecordingInterInstanceClient> interInstance = std::make_shared<RecordingInterInstanceClient>(log);
  RecordingRegistry registry{log};
  std::shared_ptr<FakeDedupeCacheService> dedupeCache = std::make_shared<FakeDedupeCacheService>();
  QorCore::ExecutionQueueItemsFactory workItems;
  QorCore::DatastoreMetadataCache metadataCache;
  // Cancels its calls on the scheduler when it ends.
  std::unique_ptr<QorMisc::StatService> stats;
  // Ends first: its back-ends reach the instance registry.
  Locks locks;

 private:
  static QorMisc::DatastoreMetadataCacheConfiguration CacheConfiguration(const TempDirectory& directory) {
    QorMisc::DatastoreMetadataCacheConfiguration configuration;
    configuration.Capacity = 1000;
    configuration.StoragePath = (directory / "cache").string();
    return configuration;
  }
  static QorMisc::StatisticsConfiguration StatisticsConfiguration(const TempDirectory& directory) {
    QorMisc::StatisticsConfiguration configuration;
    configuration.StatisticsStoragePath = (directory / "stats").string();
    return configuration;
  }
};

}  // namespace QorTest
