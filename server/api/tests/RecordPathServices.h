/*
 * Runs the write path in one process and then checks its result on disk. The constructor fills one
 * service structure in dependency order, Write and Flush drive it through the facade, and
 * ReadStored opens the written datastore with separate services, so that a check sees the files
 * and not the server's memory. Writer and reader share the location layout and the datastore
 * configuration, which lets one find what the other stored. A record follows from its content
 * number alone, so writing a number again offers the same key to dedupe. Flush a session before
 * reading its records back.
 */
#pragma once
// The record path of a real server for tests that need real datastores on
// files: the workflow facade, the write path (write sessions, data writing,
// chunker, pending dedupe cache), inline reference counting, the local-file
// datastore factory over a file factory the test gives (the fault-injecting
// one for power losses), and with ref-count logs on the ref-count log service
// over local files and the data reading service. The dedupe cache is the
// shared fake (it learns the keys of committed datastores). Records are
// 4 KiB, datastores 64 KiB; record `content`'s bytes and key follow it.

#include "plugins/filesystem/FileDatastoreFactory.h"
#include "server/api/server/wiring/StoresWiring.h"
#include "server/api/server/wiring/WritingWiring.h"
#include "server/api/tests/RecordWriterTestServices.h"
#include "server/api/tests/WorkflowTestServices.h"
#include "server/api/workflow/WorkflowExecutionService.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/chunking/DataChunker.h"
#include "server/pipeline/reading/DataReadingService.h"
#include "server/pipeline/writing/DataWritingService.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/rawrecords/DedupeDataWriter.h"
#include "server/refcount/RefCountInlineProcessingService.h"
#include "server/refcount/RefCountLogService.h"
#include "server/datastores/validation/DataCompressor.h"
#include "server/simplefiles/registry/FileSystemObjectsRegistryEmpty.h"
#include "tests/fakes/FakeDatastoreCompactionQueue.h"
#include "tests/fakes/FakeDedupeCacheService.h"
#include "tests/fakes/FakeSpaceInfoRetriever.h"
#include "tests/fakes/NoMetadataCache.h"
#include "tests/fakes/QuietInterInstanceClient.h"
#include "server/api/tests/ServiceContextBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace QorRecordPathTest {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::QorRecordRawMetadata;

inline constexpr uint32_t kRecordSize = 4096;
// Sixteen records' raw bytes (16 * 4096 = 65536) equal this size. The JSON configuration, the
// datastore factory, the chunker and the data writer all take it from here, so change it here and
// not in one of them.
inline constexpr uint32_t kDatastoreSize = 64 * 1024;
// The compressor of the compaction step's check (the check is off).
inline const Compression::AlgorithmDescription kRecordPathCompression{Compression::caZStd, 0};

// Equal numbers give the same session, different numbers different ones. The fixed last byte keeps
// the id from being all zero, even for number 0.
inline QorRemoteCommon::WriteSession SessionOf(uint8_t number) {
  boost::uuids::uuid id{};
  id.data[0] = number;
  id.data[15] = 0x77;
  return QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(id));
}

// Appends to both vectors, so the record at index n has its bytes at offset n * kRecordSize. The
// two must grow together, since the write call takes them as parallel buffers.
inline void AddRecord(uint32_t content, std::vector<uint8_t>& data, std::vector<QorRecordMetadata>& metadata) {
  QorRecordMetadata entry{};
  for (size_t i = 0; i < entry.Key.Bytes.size(); ++i) entry.Key.Bytes[i] = static_cast<uint8_t>(content * 29 + i + 3);
  // Overwrites the first four key bytes with the number itself, which keeps keys distinct. The
  // pattern alone repeats after 256 numbers: for 1 and for 257 the byte at index 4 is 36.
  std::memcpy(entry.Key.Bytes.data(), &content, sizeof(content));
  entry.DataSize = kRecordSize;
  metadata.push_back(entry);
  // Content 1 starts 7, 20, 33 and wraps at 256. Contents that are a multiple of 256 apart have
  // equal bytes under different keys, so use numbers closer together where a test must tell data
  // apart. The key is not a hash of these bytes.
  for (uint32_t i = 0; i < kRecordSize; ++i) data.push_back(static_cast<uint8_t>(content * 7 + i * 13));
}

// Gives the expected side of a comparison with StoredRecord::Data; the metadata is built only
// because AddRecord fills both.
inline std::vector<uint8_t> BytesOf(uint32_t content) {
  std::vector<uint8_t> data;
  std::vector<QorRecordMetadata> metadata;
  AddRecord(content, data, metadata);
  return data;
}

// Depends on the root alone, so the server and a later ReadStored over the same root arrive at the
// same id and folders.
inline QorMisc::StorageLocationParameters LocationUnder(const std::filesystem::path& root) {
  QorMisc::StorageLocationParameters location;
  location.Id = 1;
  location.DataPath = root / "data";
  location.MetadataPath = root / "metadata";
  return location;
}

// The local-file datastore factory's services from a test's structure.
inline QorFilesystem::FileDatastoreServices FileDatastoreServicesOf(const QorCore::ServiceContext& services) {
  // Takes plain pointers as they are at this moment: install the services before calling this, and
  // keep the structure alive as long as the factory that receives them.
  return {.Configuration = services.ConfigurationProvider.get(),
          .InstanceRegistry = services.InstanceInfoProvider.get(),
          .SpaceInfo = services.SpaceInfoRetriever.get(),
          .Statistics = services.StatService};
}

// Used by the server's factory and by the one in ReadStored, so both work with the same instance
// id and size limit.
inline QorMisc::DatastoreConfiguration DatastoresOfTheTests() {
  QorMisc::DatastoreConfiguration configuration;
  configuration.InstanceId = 1;
  configuration.DatastoreMaxSize = kDatastoreSize;
  return configuration;
}

// The services of one server run over the test's directory.
class RecordPathServices {
 public:
  // The order of the steps matters, because many of them read services_ for what earlier steps put
  // there. A new service belongs after those it uses and before those that use it.
  RecordPathServices(const std::filesystem::path& root, std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
                     bool refCountLogs = false) {
    const QorMisc::StorageLocationList locations{LocationUnder(root)};
    QorTest::ServiceContextBuilder build(services_);
    // With logs on this gives {"generatingRefCountLogsEnabled":true,"datastoreMaxSize":65536}. The
    // flag has to agree with the block below that installs the log service, so both follow
    // refCountLogs.
    build.JsonConfiguration(std::string("{\"generatingRefCountLogsEnabled\":") + (refCountLogs ? "true" : "false") +
                                ",\"datastoreMaxSize\":" + std::to_string(kDatastoreSize) + "}",
                            1);
    build.InstanceRegistry((root / "registry.db").string());
    build.LockClient(48);
    build.Install<QorTest::FakeSpaceInfoRetriever>(locations);
    build.WorkItems();
    // No cache: every metadata read reaches the datastores on disk.
    build.Install<QorTest::NoMetadataCache>();
    // A plain pointer to a member. statistics_ is declared before services_, so it is destroyed
    // after it.
    services_.StatService = &statistics_;
    // The write sessions are built after the datastore factory they use.
    build.Use(std::make_shared<QorFilesystem::FileDatastoreFactory>(
        DatastoresOfTheTests(), locations, FileDatastoreServicesOf(services_), std::move(files),
        [this](const QorDataStructs::QorDatastoreId& id) {
          // The factory and the sessions need each other. Looking sessions_ up at call time breaks
          // the circle: until the holder exists, and again once the destructor has reset it, the
          // answer is that no datastore is active.
          return sessions_ ? sessions_->FindActiveDatastore(id) : nullptr;
        }));
    auto pending = build.Install<QorCore::PendingDedupeCache>();
    build.Install<QorCore::DataChunker>(kDatastoreSize);
    // Receives a plain pointer to the pending cache, which therefore has to be installed first.
    build.Install<QorTest::FakeDedupeCacheService>(pending.get());
    // The wiring is taken from services_ here, so the factory, the chunker and both dedupe caches
    // must already be in place.
    sessions_ = std::make_shared<QorCore::WriteSessionHolder>(16, QorServer::WireWriteSessions(services_));
    services_.WriteSessionHolder = sessions_;
    build.Install<QorCore::DataWritingService>(QorMisc::ExecutionQueueSize{4, QorMisc::DataWriting},
                                               QorServer::WireDataWriting(services_));
    // What inline counting needs beyond the record path: compaction steps
    // that tell no other instance and list nothing, a queue that keeps
    // datastores to compact in memory.
    build.Use(std::make_shared<QorCore::FileSystemObjectsRegistryEmpty>());
    build.Use(std::make_shared<QorTest::FakeDatastoreCompactionQueue>());
    build.Use(std::make_shared<QorTest::QuietInterInstanceClient>());
    build.Install<QorCore::DataCompressor>(&kRecordPathCompression);
    // Every field but Stats is filled by dereferencing a pointer, so each of these services must
    // exist by now; a null one would be undefined behaviour, not a clear error.
    const QorCore::RefCountInlineServices inlineServices{
        .Compaction =
            QorCore::CompactionServices{
                .Configuration = *services_.ConfigurationProvider,
                .Locks = *services_.ResourceLockClient,
                .Peers = *services_.InterInstanceCommunicationClient,
                .Datastores = *services_.DatastoreFactory,
                .MetadataCache = *services_.DatastoreMetadataCache,
                .Registry = *services_.FileSystemObjectsRegistry,
                .Compressor = *services_.DataCompressor,
                .Stats = &statistics_,
            },
        .Sessions = *sessions_,
        .WorkItems = *services_.ExecutionQueueItemsFactory,
        .DedupeCache = *services_.DedupeCacheService,
        .CompactionQueue = *services_.DatastoreCompactionQueue,
    };
    build.Install<QorCore::RefCountInlineProcessingService>(
        QorMisc::ExecutionQueueSize{4, QorMisc::InlineLogProcessingMain},
        QorMisc::ExecutionQueueSize{8, QorMisc::InlineLogProcessingDsIo}, inlineServices);
    // The pool is acquired before the services of this block are built, and the flag records it so
    // that the destructor releases only what was acquired.
    if (refCountLogs) {
      QorMisc::Concurrency::AcquireGlobalThreadPool(4);
      acquiredPool_ = true;
      build.Install<QorCore::DataReadingService>(QorMisc::ExecutionQueueSize{4, QorMisc::DataReadingMain},
                                                 QorMisc::ExecutionQueueSize{8, QorMisc::DataReadingDsIo},
                                                 QorServer::WireDataReading(services_));
      // A plain file factory, not the one the test gave: faults injected through that one strike
      // datastore files and leave the logs alone.
      services_.RefCountLogsFileFactory = std::make_shared<QorMisc::Filesystem::FileFactory>();
      QorCore::RefCountLogServiceConfig config;
      config.QueueSize = QorMisc::ExecutionQueueSize{4, QorMisc::WriteRefCountLogs};
      config.LogsPath = (root / "logs").string();
      config.LocationType = QorCore::RefCountLogServiceConfig::ltFilesystem;
      // The casts are to references, so a service without the internal interface throws
      // std::bad_cast here instead of leaving a null pointer for later.
      const QorCore::RefCountLogServices logServices{
          .LogFiles = *services_.RefCountLogsFileFactory,
          .DataReading = dynamic_cast<QorCore::IDataReadingServiceInternal&>(*services_.DataReadingService),
          .WorkItems = *services_.ExecutionQueueItemsFactory,
          .InlineCounting = dynamic_cast<QorCore::IRefCountInlineProcessingServiceInternal&>(
              *services_.RefCountInlineProcessingService),
          .Targets = {*services_.ResourceLockClient, *sessions_, *services_.DatastoreMetadataCache,
                      *services_.DatastoreFactory},
          .Stats = &statistics_,
      };
      build.Use(std::static_pointer_cast<QorCore::IRefCountLogService>(
          std::make_shared<QorCore::RefCountLogService>(config, logServices, std::chrono::hours(1))));
    }
    // Comes after the optional block so that the structure is complete when the writer and the
    // facade are wired from it. The facade is last because the data writer has to be set before
    // it.
    services_.DataWriter = std::make_shared<QorCore::DedupeDataWriter>(writerWiring_.From(services_), kDatastoreSize);
    facade_ = std::make_unique<QorCore::WorkflowExecutionService>(wiring_.From(services_));
  }

  // Takes things down in an order that the members' own destruction would not give. Background
  // commits stop first, so none starts while the facade and the services disappear.
  ~RecordPathServices() {
    if (sessions_) sessions_->StopBackgroundCommits();
    facade_.reset();
    // The sessions go first: a session left with active datastores (a failed
    // write) commits them while the services they use still exist.
    services_.WriteSessionHolder.reset();
    // The holder is shared with services_, so it can go only when both pointers are reset.
    sessions_.reset();
    services_.Reset();
    // Released last, after the services that may still run work on the pool are gone.
    if (acquiredPool_) QorMisc::Concurrency::ReleaseGlobalThreadPool();
  }

  // A copy would be wrong: the factory's callback holds this, and services_ points to this
  // object's statistics_.
  RecordPathServices(const RecordPathServices&) = delete;
  RecordPathServices& operator=(const RecordPathServices&) = delete;

  QorCore::ServiceContext& Services() { return services_; }
  QorCore::WorkflowExecutionService& Facade() { return *facade_; }

  // Writes the records of the contents with dedupe; returns their ids and
  // expects every record to succeed.
  std::vector<QorRecordId> Write(const QorRemoteCommon::WriteSession& session, const std::vector<uint32_t>& contents) {
    std::vector<uint8_t> data;
    std::vector<QorRecordMetadata> metadata;
    for (uint32_t content : contents) AddRecord(content, data, metadata);
    std::vector<QorRecordId> ids;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes error = QorDataStructs::QorNoError;
    // Reports in two ways: error is for the call as a whole, errors holds one code per record. A
    // record can be refused while error stays clear, so both are checked.
    facade_->WriteRawRecords(session, data.data(), metadata.data(), ids, metadata.size(), 1, &error, errors,
                             kRecordSize);
    EXPECT_EQ(error, QorDataStructs::QorNoError);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(contents.size(), QorDataStructs::QorNoError));
    return ids;
  }

  void Flush(const QorRemoteCommon::WriteSession& session) {
    QorDataStructs::WriteSessionStats statistics{};
    QorErrorCodes error = QorDataStructs::QorNoError;
    facade_->Flush(session, statistics, 1, &error);
    EXPECT_EQ(error, QorDataStructs::QorNoError);
  }

 private:
  QorMisc::ScheduledCall scheduler_;
  // Needs scheduler_, which is therefore declared before it. The two functions supply a fixed host
  // name and address, so no test depends on the machine's name or on a lookup.
  QorMisc::StatService statistics_{QorMisc::StatisticsConfiguration{},
                                   scheduler_,
                                   QorMisc::DefaultMonotonicClock(),
                                   {[] { return std::string("test-host"); },
                                    [](const std::string&) { return std::vector<std::string>{"10.0.0.1"}; }}};
  QorCore::ServiceContext services_;
  QorApiTest::WorkflowTestServices wiring_;
  QorApiTest::RecordWriterTestServices writerWiring_;
  std::shared_ptr<QorCore::WriteSessionHolder> sessions_;
  std::unique_ptr<QorCore::WorkflowExecutionService> facade_;
  bool acquiredPool_ = false;
};

// What a record holds on disk, read through a datastore factory of its own.
struct StoredRecord {
  int32_t RefCount = 0;
  // Read from the datastore's header, so records of the same datastore share this value, whereas
  // RefCount is the record's own.
  bool Zombie = false;
  std::vector<uint8_t> Data;
};

// Reads with its own instance registry file and a factory without an active-session callback, so
// nothing the server holds in memory can affect the result. Data not yet written to the files is
// not seen.
inline StoredRecord ReadStored(const std::filesystem::path& root, const QorRecordId& id) {
  const auto location = LocationUnder(root);
  QorCore::ServiceContext services;
  QorTest::ServiceContextBuilder build(services);
  build.InstanceRegistry((root / "reader.db").string());
  build.Install<QorTest::FakeSpaceInfoRetriever>(QorMisc::StorageLocationList{location});
  QorFilesystem::FileDatastoreFactory factory(DatastoresOfTheTests(), {location}, FileDatastoreServicesOf(services),
                                              std::make_shared<QorMisc::Filesystem::FileFactory>());
  auto datastore =
      factory.OpenProtectedDatastore(id.GetDatastoreId().ToUInt64(), QorRemoteCommon::WriteSession::None());
  const auto metadata = datastore->ReadFullMetadata();
  // The id has two parts: the datastore part chose the file above, and the index picks the
  // record's entry within its metadata.
  const QorRecordRawMetadata entry = metadata->RecordsStored.At(id.GetRecordIndex()).Get<QorRecordRawMetadata>();
  StoredRecord stored;
  stored.RefCount = entry.RefCount;
  stored.Zombie = metadata->Header.IsZombie();
  stored.Data.resize(entry.DataSize);
  // Offset and size come from the stored entry, and the bytes are returned without any
  // decompression here, so a comparison with BytesOf expects them to be stored as they were
  // written.
  datastore->ReadData(entry.DataOffset, entry.DataSize, stored.Data.data());
  return stored;
}

}  // namespace QorRecordPathTest
