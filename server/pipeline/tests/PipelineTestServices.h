#pragma once
// A services structure for the writing and reading tests: the real lock
// client (single-instance), write-session set, data writing and reading
// services, raw-record writer, chunker, work-item factory and pending dedupe
// cache, over the in-memory datastore fakes, with the shared fakes of the
// dedupe cache service, the reference-count services, the metadata cache and
// the file-system objects registry (tests/fakes). The timers of the
// write-session set are not scheduled (tests call them); statistics are kept
// in memory.

#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/datastores/records/Md5Key.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/config/ServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfiguration.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/chunking/DataChunker.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/pipeline/reading/DataReadingService.h"
#include "server/pipeline/writing/DataWritingService.h"
#include "server/pipeline/writing/WriteDataBatch.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/rawrecords/DedupeDataWriter.h"
#include "server/refcount/IRefCountInlineProcessingService.h"
#include "server/refcount/IRefCountLogService.h"
#include "server/refcount/RefCountLogServiceConfig.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "server/workitems/MakeRefCountLogs.h"
#include "tests/fakes/FakeDatastoreCompactionQueue.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "tests/fakes/FakeDedupeCacheService.h"
#include "tests/fakes/FakeMetadataCache.h"
#include "tests/fakes/FakeRefCountInlineService.h"
#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/fakes/RecordingRegistry.h"
#include "tests/support/Eventually.h"

#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace QorPipelineTest {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;
using QorDataStructs::QorRecordMetadata;

inline QorRemoteCommon::WriteSession SessionNumber(uint8_t number) {
  boost::uuids::uuid id{};
  id.data[0] = number;
  id.data[15] = 0x5A;
  return QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(id));
}

// A batch of records: data back to back and one metadata entry each, with a
// key that only records of the same content share.
struct RecordBatch {
  std::vector<uint8_t> Data;
  std::vector<QorRecordMetadata> Metadata;

  static QorRecordKey KeyOf(uint32_t content) {
    QorRecordKey key{};
    for (size_t i = 0; i < key.Bytes.size(); ++i) key.Bytes[i] = static_cast<uint8_t>(content * 31 + i * 7 + 1);
    std::memcpy(key.Bytes.data() + 40, &content, sizeof(content));
    return key;
  }

  // Appends a record of `size` bytes whose bytes and key follow `content`.
  void Add(uint32_t content, uint32_t size) {
    QorRecordMetadata metadata{};
    metadata.Key = KeyOf(content);
    metadata.ProcessingWord = content;
    metadata.ProcessingByte = 7;
    metadata.ProcessingInfo = 0x01020304u + content;
    metadata.DataSize = size;
    Metadata.push_back(metadata);
    for (uint32_t i = 0; i < size; ++i) Data.push_back(static_cast<uint8_t>(content * 13 + i));
  }

  static std::vector<uint8_t> BytesOf(uint32_t content, uint32_t size) {
    RecordBatch one;
    one.Add(content, size);
    return one.Data;
  }
};

// The reader's configuration: the defaults, but for the two reading modes a
// test sets (Reload makes a new snapshot, as a reconfigured server does).
class ReadingConfigurationProvider : public QorMisc::ServiceConfigurationProvider {
 public:
  ReadingConfigurationProvider() : ServiceConfigurationProvider(1) { Reload(); }

  void Set(bool singleInstance, bool prefersSingleLargeRead) {
    singleInstance_ = singleInstance;
    prefersSingleLargeRead_ = prefersSingleLargeRead;
    Reload();
  }

 protected:
  std::unique_ptr<QorMisc::IServiceConfiguration> CreateConfiguration() override {
    auto configuration = std::make_unique<QorMisc::XmlServiceConfiguration>();
    configuration->SetRunningInSingleInstanceMode(singleInstance_);
    configuration->SetPrefersSingleLargeRead(prefersSingleLargeRead_);
    return configuration;
  }

 private:
  bool singleInstance_ = true;
  bool prefersSingleLargeRead_ = false;
};

// The services of the pipeline under test, owned by the test. Declared so
// that a service ends before what it uses: Reset (and the destructor) end
// them in reverse order, the record writer first.
struct PipelineTestStructure {
  PipelineTestStructure() = default;
  ~PipelineTestStructure() { Reset(); }
  PipelineTestStructure(const PipelineTestStructure&) = delete;
  PipelineTestStructure& operator=(const PipelineTestStructure&) = delete;

  void Reset() {
    // The session set outlives services its background commits use.
    if (WriteSessionHolder) WriteSessionHolder->StopBackgroundCommits();
    DataWriter.reset();
    DataReadingService.reset();
    DataWritingService.reset();
    WriteSessionHolder.reset();
    DedupeCacheService.reset();
    FileSystemObjectsRegistry.reset();
    DatastoreMetadataCache.reset();
    RefCountLogService.reset();
    RefCountInlineProcessingService.reset();
    DataChunker.reset();
    ExecutionQueueItemsFactory.reset();
    PendingDedupeCache.reset();
    DatastoreFactory.reset();
    ResourceLockClient.reset();
    InstanceInfoProvider.reset();
    Scheduler.reset();
  }

  std::shared_ptr<QorMisc::ScheduledCall> Scheduler;
  std::shared_ptr<QorMisc::IInstanceInfoProvider> InstanceInfoProvider;
  std::shared_ptr<QorCore::QorResourceLock::QorResourceLockServiceClient> ResourceLockClient;
  std::shared_ptr<QorCore::IDatastoreFactory> DatastoreFactory;
  std::shared_ptr<QorCore::IPendingDedupeCache> PendingDedupeCache;
  std::shared_ptr<QorCore::IExecutionQueueItemsFactory> ExecutionQueueItemsFactory;
  std::shared_ptr<QorCore::IDataChunker> DataChunker;
  std::shared_ptr<QorCore::IRefCountInlineProcessingService> RefCountInlineProcessingService;
  std::shared_ptr<QorCore::IRefCountLogService> RefCountLogService;
  std::shared_ptr<QorCore::IDatastoreMetadataCache> DatastoreMetadataCache;
  std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> FileSystemObjectsRegistry;
  std::shared_ptr<QorCore::IDedupeCacheService> DedupeCacheService;
  std::shared_ptr<QorCore::IDatastoreCompactionQueue> DatastoreCompactionQueue;
  std::shared_ptr<QorCore::WriteSessionHolder> WriteSessionHolder;
  std::shared_ptr<QorCore::IDataWritingService> DataWritingService;
  std::shared_ptr<QorCore::IDataReadingService> DataReadingService;
  std::shared_ptr<QorCore::IDedupeDataWriter> DataWriter;
  // Not owned: the test's statistics service.
  QorMisc::IStatService* StatService = nullptr;
};

// What the write-session set works through, from a test's services (the
// assembly's wiring does the same for a server).
inline QorCore::WriteSessionServices WriteSessionServicesOf(PipelineTestStructure& services) {
  return QorCore::WriteSessionServices{
      .Locks = *services.ResourceLockClient,
      .Datastores = *services.DatastoreFactory,
      .WorkItems = *services.ExecutionQueueItemsFactory,
      .DedupeCache = *services.DedupeCacheService,
      .Scheduler = services.Scheduler.get(),
      .Registry = services.FileSystemObjectsRegistry.get(),
      .MetadataCache = services.DatastoreMetadataCache.get(),
      .Statistics = services.StatService,
      .CompactionQueue = services.DatastoreCompactionQueue.get(),
  };
}

struct PipelineServicesOptions {
  uint64_t MaxDatastoreSize = 1 << 20;
  uint64_t Budget = 32;
  uint32_t Writers = 4;
  bool SwitchLockClient = true;
  QorCore::WriteSessionHolder::Limits SessionLimits{};
  // The clock of the write-session set and the statistics; null: the steady
  // clock.
  QorMisc::IMonotonicClock* SessionClock = nullptr;
  // What the write-session set creates its datastores through, given the
  // fake factory (which the readers and the tests' inspection keep using);
  // null: the fake factory itself.
  std::function<std::shared_ptr<QorCore::IDatastoreFactory>(std::shared_ptr<QorTest::FakeDatastoreFactory>)>
      WrapFactory = nullptr;
};

// Members are destroyed in reverse order: the services go before the
// statistics and the scheduler they point at.
class PipelineServices {
 public:
  explicit PipelineServices(const PipelineServicesOptions& options = {})
      : Statistics(QorMisc::StatisticsConfiguration{}, Scheduler,
                   options.SessionClock != nullptr ? *options.SessionClock : QorMisc::DefaultMonotonicClock(),
                   {[] { return std::string("test-host"); },
                    [](const std::string&) { return std::vector<std::string>{"10.0.0.1"}; }}) {
    Services.InstanceInfoProvider = std::make_shared<QorMisc::SingleNodeInstanceInfoProvider>(1, ":memory:");
    using Locks = QorCore::QorResourceLock::QorResourceLockServiceClient;
    auto lockClient = std::make_shared<Locks>(
        QorCore::QorResourceLock::QorResourceLockServiceClientServices{Services.InstanceInfoProvider.get()}, 48,
        nullptr);
    if (options.SwitchLockClient) lockClient->SwitchToSingleInstanceMode();
    Services.ResourceLockClient = lockClient;
    LockClient = lockClient.get();
    Factory = std::make_shared<QorTest::FakeDatastoreFactory>(options.MaxDatastoreSize, 3, 1);
    Services.DatastoreFactory = options.WrapFactory ? options.WrapFactory(Factory) : Factory;
    Pending = std::make_shared<QorCore::PendingDedupeCache>();
    Services.PendingDedupeCache = Pending;
    Services.ExecutionQueueItemsFactory = std::make_shared<QorCore::ExecutionQueueItemsFactory>();
    Services.DataChunker = std::make_shared<QorCore::DataChunker>(static_cast<uint32_t>(options.MaxDatastoreSize));
    DedupeCache = std::make_shared<QorTest::FakeDedupeCacheService>(Pending.get());
    Services.DedupeCacheService = DedupeCache;
    RefCountInline = std::make_shared<QorTest::FakeRefCountInlineService>();
    Services.RefCountInlineProcessingService = RefCountInline;
    RefCountLogs = std::make_shared<QorTest::FakeRefCountLogService>();
    Services.RefCountLogService = RefCountLogs;
    MetadataCache = std::make_shared<QorTest::FakeMetadataCache>();
    Services.DatastoreMetadataCache = MetadataCache;
    Registry = std::make_shared<QorTest::RecordingRegistry>();
    Services.FileSystemObjectsRegistry = Registry;
    CompactionQueue = std::make_shared<QorTest::FakeDatastoreCompactionQueue>();
    Services.DatastoreCompactionQueue = CompactionQueue;
    Services.StatService = &Statistics;
    Sessions = std::make_shared<QorCore::WriteSessionHolder>(
        options.Budget, WriteSessionServicesOf(Services), options.SessionLimits,
        options.SessionClock != nullptr ? *options.SessionClock : QorMisc::DefaultMonotonicClock());
    Services.WriteSessionHolder = Sessions;
    Factory->SetActiveDatastoreLookup([sessions = Sessions.get()](uint64_t id) {
      return std::dynamic_pointer_cast<QorCore::IReadableDatastore>(
          sessions->FindActiveDatastore(QorDataStructs::QorDatastoreId::FromUInt64(id)));
    });
    Writing = std::make_shared<QorCore::DataWritingService>(
        QorMisc::ExecutionQueueSize{options.Writers, QorMisc::DataWriting},
        QorCore::DataWritingServices{.Sessions = Sessions,
                                     .Locks = *LockClient,
                                     .Pending = *Pending,
                                     .MetadataCache = MetadataCache.get(),
                                     .Statistics = &Statistics});
    Services.DataWritingService = Writing;
    Reading = std::make_shared<QorCore::DataReadingService>(
        QorMisc::ExecutionQueueSize{4, QorMisc::DataReadingMain},
        QorMisc::ExecutionQueueSize{8, QorMisc::DataReadingDsIo},
        QorCore::DataReadingServices{.Configuration = *ReadingConfiguration,
                                     .Datastores = *Factory,
                                     .Locks = *LockClient,
                                     .MetadataCache = MetadataCache.get(),
                                     .Statistics = &Statistics});
    Services.DataReadingService = Reading;
    Writer = std::make_shared<QorCore::DedupeDataWriter>(
        QorCore::RecordWriterServices{.WorkItems = *Services.ExecutionQueueItemsFactory,
                                      .DedupeCache = *DedupeCache,
                                      .Chunker = *Services.DataChunker,
                                      .DataWriting = *Writing,
                                      .InlineCounting = *RefCountInline,
                                      .RefCountLogs = *RefCountLogs,
                                      .Statistics = &Statistics},
        static_cast<uint32_t>(options.MaxDatastoreSize));
    Services.DataWriter = Writer;
  }
  ~PipelineServices() {
    Factory->SetActiveDatastoreLookup(nullptr);
    // The session set (and what holds it) goes with the services, before the
    // lock client: its holders take write locks to commit what is idle.
    Writer.reset();
    Reading.reset();
    Writing.reset();
    Sessions.reset();
    Services.Reset();
  }

  uint64_t Counter(QorMisc::StatisticsCounter counter) const {
    QorMisc::StatisticsSnapshot snapshot{};
    Statistics.GetSnapshot(snapshot);
    return snapshot.Counters[static_cast<uint32_t>(counter)];
  }

  // Posts `batch` to the writing service as one item (one chunk, whatever
  // its size) and waits; returns the item's error.
  std::exception_ptr WriteAsOneItem(const RecordBatch& batch, std::vector<QorRecordId>& ids,
                                    const QorRemoteCommon::WriteSession& session) {
    const QorCore::DataChunker bigChunks(1 << 30);
    std::vector<QorCore::DedupedDataChunk<QorRecordMetadata>> chunks;
    const auto buffer = QorCore::RecordDataBuffer::Borrow(batch.Data.data(), batch.Data.size());
    bigChunks.ChunkRecords(buffer, batch.Metadata, chunks);
    EXPECT_EQ(chunks.size(), 1u);
    QorCore::WriteDataBatch state(batch.Metadata.size(), 1);
    Writing->WriteData(Services.ExecutionQueueItemsFactory->CreateWriteData(chunks[0], session), &state);
    state.Wait();
    ids = state.GetRecordIds();
    return state.GetError();
  }

  // The ids the session's pending dedupe cache holds for `batch`'s keys
  // (the empty id for a key it does not hold).
  std::vector<QorRecordId> PendingIds(const RecordBatch& batch, const QorRemoteCommon::WriteSession& session) {
    std::vector<QorRecordKey> keys;
    for (const auto& metadata : batch.Metadata) keys.push_back(metadata.Key);
    std::vector<QorRecordId> found(keys.size());
    Pending->FindRecordIds(keys, found, QorMisc::ToBoostUuid(session.Id));
    return found;
  }

  // Writes a batch of normal records; returns the call's code.
  QorErrorCodes Write(const QorRemoteCommon::WriteSession& session, const RecordBatch& batch,
                      std::vector<QorRecordId>& ids, std::vector<QorErrorCodes>& errors, bool dedupe = true,
                      bool refCountLogs = false) {
    QorErrorCodes code = QorDataStructs::QorNoError;
    Writer->WriteRawRecords<QorRecordMetadata>(session, batch.Data.data(), batch.Metadata.data(), ids,
                                               batch.Metadata.size(), code, errors, refCountLogs, dedupe, 4096);
    return code;
  }

  // True once every background commit submitted so far has run with its
  // post-commit steps (or failed).
  bool BackgroundCommitsDone() {
    return QorTest::Eventually([&] { return Sessions->Committer().PendingCount() == 0; });
  }

  // The stored entry of a record (its datastore committed or still active).
  QorDataStructs::QorRecordRawMetadata StoredEntry(QorRecordId id) {
    const uint64_t datastoreId = id.GetDatastoreId().ToUInt64();
    std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata;
    if (auto active = Sessions->FindActiveDatastore(id.GetDatastoreId())) {
      metadata = std::dynamic_pointer_cast<QorCore::IReadableDatastore>(active)->ReadFullMetadata();
    } else {
      metadata = Factory->ReadStoredMetadata(datastoreId);
    }
    return metadata->RecordsStored.At(id.GetRecordIndex()).Get<QorDataStructs::QorRecordRawMetadata>();
  }

  QorMisc::ScheduledCall Scheduler;
  // On the write-session set's clock: the statistics of idle sessions go by
  // the same time.
  QorMisc::StatService Statistics;
  // The reader's configuration, outside the structure: the other services of
  // these tests run without one.
  std::shared_ptr<ReadingConfigurationProvider> ReadingConfiguration = std::make_shared<ReadingConfigurationProvider>();
  PipelineTestStructure Services;
  QorCore::QorResourceLock::QorResourceLockServiceClient* LockClient = nullptr;
  std::shared_ptr<QorTest::FakeDatastoreFactory> Factory;
  std::shared_ptr<QorCore::PendingDedupeCache> Pending;
  std::shared_ptr<QorTest::FakeDedupeCacheService> DedupeCache;
  std::shared_ptr<QorTest::FakeRefCountInlineService> RefCountInline;
  std::shared_ptr<QorTest::FakeRefCountLogService> RefCountLogs;
  std::shared_ptr<QorTest::FakeMetadataCache> MetadataCache;
  std::shared_ptr<QorTest::RecordingRegistry> Registry;
  std::shared_ptr<QorTest::FakeDatastoreCompactionQueue> CompactionQueue;
  std::shared_ptr<QorCore::WriteSessionHolder> Sessions;
  std::shared_ptr<QorCore::DataWritingService> Writing;
  std::shared_ptr<QorCore::DataReadingService> Reading;
  std::shared_ptr<QorCore::DedupeDataWriter> Writer;
};

}  // namespace QorPipelineTest
