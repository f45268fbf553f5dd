#pragma once
// A services structure for the writing and reading tests: the real lock
// client (single-instance), write-session set, data writing and reading
// services, raw-record writer, chunker, work-item factory and pending dedupe
// cache, over the in-memory datastore fakes, with small recording fakes for
// the dedupe cache service, the reference-count services, the metadata cache
// and the file-system objects registry. The timers of the write-session set
// are not scheduled (tests call them); statistics are kept in memory.

#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "server/api/workflow/DedupeDataWriter.h"
#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/datastores/records/Md5Key.h"
#include "server/datastores/tests/fakes/FakeDatastoreFactory.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/chunking/DataChunker.h"
#include "server/pipeline/reading/DataReadingService.h"
#include "server/pipeline/writing/DataWritingService.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/refcount/IRefCountInlineProcessingService.h"
#include "server/refcount/IRefCountLogService.h"
#include "server/refcount/RefCountLogServiceConfig.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "server/workitems/MakeRefCountLogs.h"

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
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

// Polls until the predicate holds; false after a generous timeout. Used to
// see that another thread has got somewhere, never to measure speed.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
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

// Known keys answer with their id (code 0); the session's pending records
// (from the real pending dedupe cache) with 5; others with 1. Committed
// datastores' keys become known through DoDedupeRecordsWork.
class FakeDedupeCacheService : public QorCore::IDedupeCacheService {
 public:
  explicit FakeDedupeCacheService(QorCore::IPendingDedupeCache* pending) : pending_(pending) {}

  std::function<void()> BeforeDedupeRecords;

  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> DoAskExistingRecordsWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIds> item) override {
    auto result = std::make_shared<QorCore::ExecutionQueueItems::AskRecordIdsResult>();
    const size_t count = item->RecordKeys.size();
    std::vector<QorRecordId> pendingIds(count);
    if (pending_ != nullptr)
      pending_->FindRecordIds(item->RecordKeys, pendingIds, QorMisc::ToBoostUuid(item->Session.Id));
    std::lock_guard lock(mutex_);
    ++asks_;
    result->AllExisting = count > 0;
    for (size_t i = 0; i < count; ++i) {
      QorRecordId id = QorDataStructs::gEmptyRecordId;
      QorErrorCodes code = QorDataStructs::QorNoRecord;
      const auto known = known_.find(item->Md5Keys[i].Bytes);
      if (!pendingIds[i].IsEmpty()) {
        id = pendingIds[i];
        code = QorDataStructs::QorRecordInPendingCache;
      } else if (known != known_.end()) {
        id = known->second;
        code = QorDataStructs::QorNoError;
      }
      result->RecordIds.push_back(id);
      result->Errors.push_back(code);
      if (code == QorDataStructs::QorNoError) result->AnyInDedupeCache = true;
      if (!id.IsEmpty()) result->AnyExisting = true;
      if (id.IsEmpty()) result->AllExisting = false;
    }
    return result;
  }

  std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecordsResult> DoDedupeRecordsWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecords> item) override {
    if (BeforeDedupeRecords) BeforeDedupeRecords();
    std::lock_guard lock(mutex_);
    ++dedupeCalls_;
    for (size_t i = 0; i < item->Md5Keys.size(); ++i) known_[item->Md5Keys[i].Bytes] = (*item->RecordIds)[i];
    return std::make_shared<QorCore::ExecutionQueueItems::DedupeRecordsResult>();
  }

  std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeysResult> DoDeleteKeysWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeys>) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }
  void PersistDedupeCache() override {}
  void Stop() override {}
  QorDataStructs::DedupeCacheProperties GetDedupeCacheProperties() override { return {}; }
  void StartResizingDedupeCache(uint64_t) override {}
  QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse GetResizeDedupeCacheProgress()
      override {
    return {};
  }

  void Know(const QorRecordKey& key, QorRecordId id) {
    std::lock_guard lock(mutex_);
    known_[QorDataStructs::Md5Key::FromRecordKey(key).Bytes] = id;
  }
  size_t KnownCount() {
    std::lock_guard lock(mutex_);
    return known_.size();
  }
  int DedupeCalls() {
    std::lock_guard lock(mutex_);
    return dedupeCalls_;
  }
  int Asks() {
    std::lock_guard lock(mutex_);
    return asks_;
  }

 private:
  QorCore::IPendingDedupeCache* pending_;
  std::mutex mutex_;
  std::map<std::array<uint8_t, 16>, QorRecordId> known_;
  int dedupeCalls_ = 0;
  int asks_ = 0;
};

// One recorded reference change: the ids, whether keys came along, and the
// inline service's no-keys flag.
struct RecordedRefChange {
  std::vector<QorRecordId> Ids;
  bool WithKeys = false;
  bool NoKeys = false;
};

// Answers 1 for empty ids, `Failing`'s code for listed ids, else 0.
class FakeRefCountInlineService : public QorCore::IRefCountInlineProcessingService {
 public:
  std::map<uint64_t, QorErrorCodes> Failing;

  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineResult> DoIncrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInline> item) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({item->RecordIds, item->RecordKeys != nullptr, item->NoKeys});
    std::vector<QorErrorCodes> failed;
    for (const auto& id : item->RecordIds) {
      const auto failing = Failing.find(id.Record);
      failed.push_back(id.IsEmpty() ? QorDataStructs::QorNoRecord
                                    : failing != Failing.end() ? failing->second : QorDataStructs::QorNoError);
    }
    return std::make_shared<QorCore::ExecutionQueueItems::IncrementRefCountInlineResult>(failed);
  }
  std::vector<RecordedRefChange> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Not used by the write path.
  std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInlineResult> DoDecrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInline>) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogServiceResult>
  DoIncrementRefCountInlineFromLogServiceWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogService>) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedRefChange> calls_;
};

class FakeRefCountLogService : public QorCore::IRefCountLogService {
 public:
  std::shared_ptr<QorCore::ExecutionQueueItems::MakeRefCountLogsResult> DoMakeRefCountLogsWorkAsync(
      std::shared_ptr<QorCore::ExecutionQueueItems::MakeRefCountLogs> item) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({item->RecordIds, !item->RecordKeys.empty(), false});
    std::vector<QorErrorCodes> failed;
    for (const auto& id : item->RecordIds) failed.push_back(id.IsEmpty() ? QorDataStructs::QorNoRecord : QorDataStructs::QorNoError);
    return std::make_shared<QorCore::ExecutionQueueItems::MakeRefCountLogsResult>(failed);
  }
  bool StopRefCountLogs(const uint64_t&, const QorRemoteCommon::OverNetworkStructures::ClientId&, uint32_t) override {
    return true;
  }
  void ResumeRefCountLogs(const uint64_t&, const QorRemoteCommon::OverNetworkStructures::ClientId&) override {}
  void ProcessLeftoverRefCountLogs() override {}
  void ClearRefCountLogs() override {}
  void FlushRefCountLogs(const boost::uuids::uuid&, bool) override {}
  void ProcessForeignRefCountLogsSync(const QorCore::RefCountLogServiceConfig&) override {}
  void StartRefCountLogsProcessing() override {}
  void StopRefCountLogsProcessing() override {}
  std::vector<RecordedRefChange> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedRefChange> calls_;
};

// An in-memory metadata cache; GetRecordsMetadata can be told to answer as
// if from a file of the on-disk level.
class FakeMetadataCache : public QorCore::IDatastoreMetadataCache {
 public:
  std::function<void(uint64_t)> BeforePut;
  // When set, GetRecordsMetadata answers with it (readFromFile set).
  std::shared_ptr<QorDataStructs::DatastoreMetadata> FileAnswer;

  std::shared_ptr<QorDataStructs::DatastoreMetadata> Get(uint64_t datastoreId) override {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(datastoreId);
    return found == entries_.end() ? nullptr : found->second;
  }
  std::shared_ptr<QorDataStructs::DatastoreMetadata> GetRecordsMetadata(uint64_t datastoreId,
                                                                        const std::vector<QorRecordId>&,
                                                                        bool& readFromFile) override {
    if (FileAnswer) {
      readFromFile = true;
      return FileAnswer;
    }
    return Get(datastoreId);
  }
  void Put(uint64_t datastoreId, std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) override {
    if (BeforePut) BeforePut(datastoreId);
    std::lock_guard lock(mutex_);
    entries_[datastoreId] = std::move(metadata);
  }
  void Remove(const uint64_t& datastoreId) override {
    std::lock_guard lock(mutex_);
    entries_.erase(datastoreId);
  }
  void Clear() override {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  void UpdateConfiguration(const QorMisc::DatastoreMetadataCacheConfiguration&) override {}
  void Restore() override {}
  void Persist() override {}
  void StartCacheCleanup() override {}
  void StopCacheCleanup() override {}

  bool Has(uint64_t datastoreId) { return Get(datastoreId) != nullptr; }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<QorDataStructs::DatastoreMetadata>> entries_;
};

class RecordingRegistry : public QorCore::IFileSystemObjectsRegistryInternal {
 public:
  std::function<void()> BeforeAdd;

  void AddObject(const QorCore::IFileSystemObject& object) override {
    if (BeforeAdd) BeforeAdd();
    std::lock_guard lock(mutex_);
    names_.push_back(object.GetName());
  }
  void RemoveObject(const QorCore::IFileSystemObject&) override {}
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetAllObjects() override { return {}; }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetDatastores() override { return {}; }
  std::shared_ptr<QorCore::IFileSystemObject> FindDatastore(const uint64_t&) override { return nullptr; }
  void Flush() override {}
  void Stop() override {}
  std::vector<std::string> Names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

struct PipelineServicesOptions {
  uint64_t MaxDatastoreSize = 1 << 20;
  uint64_t Budget = 32;
  uint32_t Writers = 4;
  bool SwitchLockClient = true;
};

// Members are destroyed in reverse order: the services go before the
// statistics and the scheduler they point at.
class PipelineServices {
 public:
  explicit PipelineServices(const PipelineServicesOptions& options = {}) {
    Services.InstanceInfoProvider = std::make_shared<QorMisc::SingleNodeInstanceInfoProvider>(uint8_t{1}, ":memory:");
    auto lockClient = std::make_shared<QorCore::QorResourceLock::QorResourceLockServiceClient>(&Services, 48);
    if (options.SwitchLockClient) lockClient->SwitchToSingleInstanceMode();
    LockClient = lockClient.get();
    Services.ResourceLockClient = lockClient;
    Factory = std::make_shared<QorTest::FakeDatastoreFactory>(options.MaxDatastoreSize, 3, 1);
    Services.DatastoreFactory = Factory;
    Pending = std::make_shared<QorCore::PendingDedupeCache>();
    Services.PendingDedupeCache = Pending;
    Services.ExecutionQueueItemsFactory = std::make_shared<QorCore::ExecutionQueueItemsFactory>();
    Services.DataChunker = std::make_shared<QorCore::DataChunker>(static_cast<uint32_t>(options.MaxDatastoreSize));
    DedupeCache = std::make_shared<FakeDedupeCacheService>(Pending.get());
    Services.DedupeCacheService = DedupeCache;
    RefCountInline = std::make_shared<FakeRefCountInlineService>();
    Services.RefCountInlineProcessingService = RefCountInline;
    RefCountLogs = std::make_shared<FakeRefCountLogService>();
    Services.RefCountLogService = RefCountLogs;
    MetadataCache = std::make_shared<FakeMetadataCache>();
    Services.DatastoreMetadataCache = MetadataCache;
    Registry = std::make_shared<RecordingRegistry>();
    Services.FileSystemObjectsRegistry = Registry;
    Services.StatService = &Statistics;
    Sessions = std::make_shared<QorCore::WriteSessionHolder>(options.Budget, &Services);
    Services.WriteSessionHolder = Sessions;
    Factory->SetActiveDatastoreLookup([sessions = Sessions.get()](uint64_t id) {
      return std::dynamic_pointer_cast<QorCore::IReadableDatastore>(
          sessions->FindActiveDatastore(QorDataStructs::QorDatastoreId::FromUInt64(id)));
    });
    Writing = std::make_shared<QorCore::DataWritingService>(
        QorMisc::ExecutionQueueSize{options.Writers, QorMisc::DataWriting}, &Services);
    Services.DataWritingService = Writing;
    Reading = std::make_shared<QorCore::DataReadingService>(QorMisc::ExecutionQueueSize{4, QorMisc::DataReadingMain},
                                                            QorMisc::ExecutionQueueSize{8, QorMisc::DataReadingDsIo},
                                                            &Services);
    Services.DataReadingService = Reading;
    Writer = std::make_shared<QorCore::DedupeDataWriter>(&Services, static_cast<uint32_t>(options.MaxDatastoreSize));
    Services.DataWriter = Writer;
  }
  ~PipelineServices() {
    Factory->SetActiveDatastoreLookup(nullptr);
    Services.Reset();
  }

  uint64_t Counter(QorMisc::StatisticsCounter counter) const {
    QorMisc::StatisticsSnapshot snapshot{};
    Statistics.GetSnapshot(snapshot);
    return snapshot.Counters[static_cast<uint32_t>(counter)];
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
  QorMisc::StatService Statistics{QorMisc::StatisticsConfiguration{}, Scheduler, QorMisc::DefaultMonotonicClock(),
                                  {[] { return std::string("test-host"); },
                                   [](const std::string&) { return std::vector<std::string>{"10.0.0.1"}; }}};
  QorCore::ServiceContext Services;
  QorCore::QorResourceLock::QorResourceLockServiceClient* LockClient = nullptr;
  std::shared_ptr<QorTest::FakeDatastoreFactory> Factory;
  std::shared_ptr<QorCore::PendingDedupeCache> Pending;
  std::shared_ptr<FakeDedupeCacheService> DedupeCache;
  std::shared_ptr<FakeRefCountInlineService> RefCountInline;
  std::shared_ptr<FakeRefCountLogService> RefCountLogs;
  std::shared_ptr<FakeMetadataCache> MetadataCache;
  std::shared_ptr<RecordingRegistry> Registry;
  std::shared_ptr<QorCore::WriteSessionHolder> Sessions;
  std::shared_ptr<QorCore::DataWritingService> Writing;
  std::shared_ptr<QorCore::DataReadingService> Reading;
  std::shared_ptr<QorCore::DedupeDataWriter> Writer;
};

}  // namespace QorPipelineTest
