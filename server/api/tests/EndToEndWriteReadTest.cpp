// Writes and reads over the real local-file storage plug-in and the real
// built-in dedupe cache: the whole write path from WriteRawRecords to the
// datastore files and back.

#include "plugins/filesystem/FileDatastoreFactory.h"
#include "server/api/tests/RecordWriterTestServices.h"
#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/handles/DatastoreReadWriteLock.h"
#include "server/datastores/cache/DatastoreMetadataCache.h"
#include "server/dedupecache/DedupeCacheServiceBuiltIn.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/chunking/DataChunker.h"
#include "server/pipeline/reading/DataReadingService.h"
#include "server/pipeline/writing/DataWritingService.h"
#include "server/pipeline/writing/WriteSessionActiveDatastoreFinder.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/rawrecords/DedupeDataWriter.h"
#include "server/rawrecords/RawRecordsReader.h"
#include "server/simplefiles/registry/FileSystemObjectsRegistrySQLite.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "tests/fakes/FakeRefCountInlineService.h"
#include "tests/fakes/FakeSpaceInfoRetriever.h"
#include "server/api/tests/ServiceContextBuilder.h"
#include "server/api/server/wiring/StoresWiring.h"
#include "server/api/server/wiring/WritingWiring.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <unordered_set>

namespace QorPipelineEndToEndTest {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordMetadata;

// Stands in for the inline reference-count service's increments: adds the
// references to the committed records through the plug-in's mutable
// datastores, under each datastore's write lock, drops the datastore's cached
// metadata and counts the references added.
std::vector<QorErrorCodes> AddReferencesThroughThePlugIn(QorCore::ServiceContext& services,
                                                         const QorCore::ExecutionQueueItems::IncrementRefCountInline& item,
                                                         std::atomic<uint64_t>& references) {
  // The answer lines up with item.RecordIds by position and starts as no error everywhere, so the
  // code below only writes the positions that fail.
  std::vector<QorErrorCodes> failed(item.RecordIds.size(), QorDataStructs::QorNoError);
  // Positions are grouped, not ids: each datastore is locked, opened and updated once per call,
  // and an id listed twice still gets two references. Ids in datastores 7, 9, 7 give 7 -> {0, 2}
  // and 9 -> {1}.
  std::map<uint64_t, std::vector<size_t>> byDatastore;
  for (size_t i = 0; i < item.RecordIds.size(); ++i) {
    // An empty id names no datastore, so it is answered here and joins no group.
    if (item.RecordIds[i].IsEmpty()) {
      failed[i] = QorDataStructs::QorNoRecord;
    } else {
      byDatastore[item.RecordIds[i].GetDatastoreId().ToUInt64()].push_back(i);
    }
  }
  const auto session = QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(item.SessionId));
  for (const auto& [datastoreId, positions] : byDatastore) {
    // The lock is taken before the metadata is read and held to the end of this iteration, because
    // the counts are read, raised and written back as one step. The datastore is declared after
    // the guard and so is closed before the lock is released.
    QorCore::QorResourceLock::DatastoreReadWriteLock lock(*services.ResourceLockClient, datastoreId, 2);
    std::unique_lock<QorCore::QorResourceLock::DatastoreReadWriteLock> guard(lock);
    auto datastore = services.DatastoreFactory->OpenMutableDatastore(datastoreId, session);
    // The counts are raised in a copy of the metadata; the datastore learns of them only through
    // UpdateRecordsMetadata.
    auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>(*datastore->GetMetadata());
    std::unordered_set<uint16_t> changed;
    for (size_t i : positions) {
      const uint16_t index = item.RecordIds[i].GetRecordIndex();
      // A missing record fails its own position only; the other positions of this datastore still
      // get their references.
      if (!metadata->RecordsStored.IsPresent(index)) {
        failed[i] = QorDataStructs::QorNoRecord;
        continue;
      }
      // Runs once per position: a record listed twice goes up by 2 here and counts twice in
      // references, while changed holds its index once.
      metadata->RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>().RefCount += 1;
      changed.insert(index);
      ++references;
    }
    datastore->UpdateRecordsMetadata(changed, *metadata);
    // A cached copy would still carry the counts from before the update. The reading service
    // shares this cache, and the test's last check compares counts read through that service.
    services.DatastoreMetadataCache->Remove(datastoreId);
  }
  return failed;
}

// A full datastore holds at most 4 MiB / 64 KiB = 64 records' worth of data, so the test's 500
// distinct records (31.25 MiB) have to spread over several datastores.
constexpr uint32_t kEndToEndRecordSize = 64 * 1024;
constexpr uint32_t kEndToEndDatastoreSize = 4 * 1024 * 1024;

// The key is derived from the content number, not hashed from the data, so the test can work it
// out again when it checks what was read. Equal contents give equal keys, which is what makes them
// duplicates.
QorDataStructs::QorRecordKey EndToEndKey(uint32_t content) {
  QorDataStructs::QorRecordKey key{};
  std::mt19937_64 random(content * 7919ull + 1);
  for (auto& byte : key.Bytes) byte = static_cast<uint8_t>(random());
  // Overwrites bytes 32 to 35 with the content number itself. Two different contents therefore
  // differ in their keys for certain, whatever the random bytes are; the key must be at least 36
  // bytes long for this.
  std::memcpy(key.Bytes.data() + 32, &content, sizeof(content));
  return key;
}

// The generator is seeded from the content number alone, so the expected bytes can be made again
// at reading time instead of being kept from the write.
std::vector<uint8_t> EndToEndData(uint32_t content) {
  std::vector<uint8_t> data(kEndToEndRecordSize);
  std::mt19937 random(content + 17);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  return data;
}

// Builds the write and read path by hand in one service context, on files in a temporary
// directory. SetUp runs in dependency order: several services are constructed from references or
// raw pointers to ones already in the context, so moving a step up can dereference a pointer that
// is still empty.
class EndToEndWriteReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QorMisc::Concurrency::AcquireGlobalThreadPool(4);
    const auto root = directory_.Path();
    QorTest::ServiceContextBuilder build(services_);
    // The context gets a plain pointer to a member of the fixture and does not own it; statistics_
    // has to outlive the services that use it.
    services_.StatService = &statistics_;
    build.Install<QorMisc::ScheduledCall>();
    build.LocalFiles();
    services_.BuiltInDedupeCacheFileFactory = std::make_shared<QorMisc::Filesystem::FileFactory>();
    build.InstanceRegistry((root / "instance.db").string());
    build.LockClient(48);

    QorMisc::StorageLocationParameters location;
    location.Id = 1;
    location.DataPath = root / "data";
    location.MetadataPath = root / "metadata";
    const QorMisc::StorageLocationList locations{location};
    build.Install<QorTest::FakeSpaceInfoRetriever>(locations);
    QorMisc::DatastoreConfiguration datastores;
    datastores.InstanceId = 1;
    datastores.DatastoreMaxSize = kEndToEndDatastoreSize;
    // Made before the datastore factory and the dedupe cache, since both are given it below.
    finder_ =
        std::make_shared<QorCore::WriteSessionActiveDatastoreFinder>(QorServer::WireActiveDatastoreFinder(services_));
    // The callback captures its own shared pointer to the finder, so the finder lives at least as
    // long as the factory holding the callback.
    services_.DatastoreFactory = std::make_shared<QorFilesystem::FileDatastoreFactory>(
        datastores, locations,
        QorFilesystem::FileDatastoreServices{.Configuration = services_.ConfigurationProvider.get(),
                                             .InstanceRegistry = services_.InstanceInfoProvider.get(),
                                             .SpaceInfo = services_.SpaceInfoRetriever.get(),
                                             .Statistics = services_.StatService},
        nullptr,
        [finder = finder_](const QorDataStructs::QorDatastoreId& id) { return finder->FindActiveDatastore(id); });

    // Has to be in the context before the dedupe cache service, which is constructed from a
    // reference to it.
    build.Install<QorCore::PendingDedupeCache>();
    build.WorkItems();
    // The same size limit goes to the datastore configuration, the chunker and the writer; change
    // it through the constant so that the three stay equal.
    build.Install<QorCore::DataChunker>(kEndToEndDatastoreSize);
    QorCore::DedupeCacheServiceBuiltIn::Configuration cache;
    cache.CacheSize = QorCore::DedupeCacheServiceBuiltIn::MinimalCacheSize;
    cache.CacheDirectory = (root / "dedupecache").string();
    services_.DedupeCacheService = std::make_shared<QorCore::DedupeCacheServiceBuiltIn>(
        QorMisc::ExecutionQueueSize{4, QorMisc::DedupeCache}, cache,
        QorCore::BuiltInDedupeCacheServices{.Records = {.Pending = *services_.PendingDedupeCache,
                                                        .ActiveDatastores = *finder_,
                                                        .Statistics = services_.StatService},
                                            .Files = *services_.BuiltInDedupeCacheFileFactory,
                                            .Datastores = *services_.DatastoreFactory,
                                            .Scheduler = services_.Scheduler.get()});
    QorMisc::DatastoreMetadataCacheConfiguration metadataCache;
    metadataCache.Capacity = 64;
    metadataCache.StoragePath = (root / "metadatacache").string();
    services_.DatastoreMetadataCache = std::make_shared<QorCore::DatastoreMetadataCache>(
        metadataCache, QorServer::WireDatastoreMetadataCache(services_));
    services_.FileSystemObjectsRegistry =
        std::make_shared<QorCore::FileSystemObjectsRegistrySQLite>((root / "objects.db").string());
    // Increments asked of the fake are carried out on the real datastore files, so the reference
    // counts read back at the end are stored ones. The callback uses the fixture's members and
    // must not run after they are gone.
    build.Install<QorTest::FakeRefCountInlineService>()->OnIncrement = [this](const auto& item) {
      return AddReferencesThroughThePlugIn(services_, item, references_);
    };
    services_.WriteSessionHolder =
        std::make_shared<QorCore::WriteSessionHolder>(32, QorServer::WireWriteSessions(services_));
    services_.DataWritingService = std::make_shared<QorCore::DataWritingService>(
        QorMisc::ExecutionQueueSize{8, QorMisc::DataWriting}, QorServer::WireDataWriting(services_));
    // Kept in reading_ under its concrete type as well as in the context, because the test passes
    // it directly to ReadRawRecordsInternal and asks it for the stored metadata.
    reading_ = std::make_shared<QorCore::DataReadingService>(
        QorMisc::ExecutionQueueSize{4, QorMisc::DataReadingMain},
        QorMisc::ExecutionQueueSize{8, QorMisc::DataReadingDsIo},
        QorCore::DataReadingServices{.Configuration = *readingConfiguration_,
                                     .Datastores = *services_.DatastoreFactory,
                                     .Locks = *services_.ResourceLockClient,
                                     .MetadataCache = services_.DatastoreMetadataCache.get(),
                                     .Statistics = services_.StatService});
    services_.DataReadingService = reading_;
    writer_ = std::make_shared<QorCore::DedupeDataWriter>(writerWiring_.From(services_), kEndToEndDatastoreSize);
    services_.DataWriter = writer_;
  }

  // The context lets go of its services while the thread pool taken in SetUp is still held; the
  // pool is released last.
  void TearDown() override {
    services_.Reset();
    QorMisc::Concurrency::ReleaseGlobalThreadPool();
  }

  // Declared first and so destroyed last, after the members whose files lie under this directory.
  QorTest::TempDirectory directory_;
  // Must stay above statistics_, which is constructed with it; members are built in the order of
  // their declaration.
  QorMisc::ScheduledCall statisticsScheduler_;
  QorMisc::StatService statistics_{QorMisc::StatisticsConfiguration{}, statisticsScheduler_,
                                   QorMisc::DefaultMonotonicClock(),
                                   {[] { return std::string("test-host"); },
                                    [](const std::string&) { return std::vector<std::string>{"10.0.0.1"}; }}};
  // The reader's configuration (the defaults); the other services here run
  // without one.
  std::shared_ptr<QorMisc::IServiceConfigurationProvider> readingConfiguration_ =
      QorTest::ServiceContextBuilder::LoadedJsonConfiguration("{}");
  // Finds the write sessions' datastores for the datastore factory and the
  // dedupe cache; outlives both.
  std::shared_ptr<QorCore::WriteSessionActiveDatastoreFinder> finder_;
  // The writer's stand-in for the ref-count logs these tests go without.
  QorApiTest::RecordWriterTestServices writerWiring_;
  // Declared after the statistics, the configuration and the writer's wiring, so it is destroyed
  // before them.
  QorCore::ServiceContext services_;
  // The number of references added through the fake's callback. Atomic, so that increments may
  // come from any thread while the test only reads the total.
  std::atomic<uint64_t> references_{0};
  std::shared_ptr<QorCore::DataReadingService> reading_;
  std::shared_ptr<QorCore::DedupeDataWriter> writer_;
};

// 1,000 records of 64 KiB, every one of 500 contents twice, in ten batches:
// repeats meet in-batch deduplication, the session's pending records and the
// dedupe cache. Each distinct record is stored once, every id reads back
// byte-exact, and each stored record has one reference per position.
TEST_F(EndToEndWriteReadTest, DuplicatesAreStoredOnceAndReadBackByteExact) {
  constexpr uint32_t kDistinct = 500;
  std::vector<uint32_t> contents;
  for (uint32_t c = 0; c < kDistinct; ++c) contents.insert(contents.end(), {c, c});
  // The fixed seed repeats the same order on each run with the same standard library. A content's
  // second position falls in the batch of its first with a chance of 99 in 999, so about 50 of the
  // 500 pairs are expected to meet within a batch and the rest across batches.
  std::shuffle(contents.begin(), contents.end(), std::mt19937(2024));

  const auto session = QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{0x11, 0x22, 0x33}});
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  std::map<QorErrorCodes, size_t> outcomes;
  // Ten batches of 100. The inner loop does not check the end of contents, so the number of
  // positions must stay a multiple of 100.
  for (size_t start = 0; start < contents.size(); start += 100) {
    std::vector<uint8_t> data;
    std::vector<QorRecordMetadata> metadata;
    for (size_t i = start; i < start + 100; ++i) {
      const auto bytes = EndToEndData(contents[i]);
      // The records lie back to back in the order of their metadata: the fourth of a batch starts
      // at 3 * 65536 = 196608.
      data.insert(data.end(), bytes.begin(), bytes.end());
      QorRecordMetadata record{};
      record.Key = EndToEndKey(contents[i]);
      record.DataSize = kEndToEndRecordSize;
      metadata.push_back(record);
    }
    std::vector<QorRecordId> batchIds;
    std::vector<QorErrorCodes> batchErrors;
    QorErrorCodes code = QorDataStructs::QorNoError;
    writer_->WriteRawRecords<QorRecordMetadata>(session, data.data(), metadata.data(), batchIds, metadata.size(), code,
                                                batchErrors, false, true, kEndToEndRecordSize);
    // The code speaks for the whole call. The per-position codes are only tallied, since a repeat
    // may answer with a code other than no error and still be a good outcome.
    ASSERT_EQ(code, QorDataStructs::QorNoError);
    ids.insert(ids.end(), batchIds.begin(), batchIds.end());
    for (QorErrorCodes error : batchErrors) ++outcomes[error];
  }
  // The session's records have to be in the datastores before the checks below open these and
  // count what they hold.
  services_.DataWritingService->Flush(session, true);

  // Only 0 and 5; all three ways of meeting a repeat were taken.
  EXPECT_EQ(outcomes.size(), 2u);
  // The subscript adds a missing code with a count of 0, which fails this check but would also
  // enlarge the map; the check of its size therefore comes first.
  EXPECT_GT(outcomes[QorDataStructs::QorRecordInPendingCache], 0u);
  // Above 0 only if some repeats were resolved to records already committed, which is when the
  // increment callback runs.
  EXPECT_GT(references_.load(), 0u);

  // One id per content, the same at both of its positions.
  std::map<uint32_t, QorRecordId> idOfContent;
  std::map<uint64_t, uint32_t> positionsOfId;
  for (size_t i = 0; i < contents.size(); ++i) {
    ASSERT_FALSE(ids[i].IsEmpty()) << i;
    // For a content already seen, emplace inserts nothing and returns the first entry, so the next
    // line compares the second position's id with the first one's.
    const auto [known, inserted] = idOfContent.emplace(contents[i], ids[i]);
    EXPECT_EQ(known->second, ids[i]) << i;
    ++positionsOfId[ids[i].Record];
  }
  // Each content has one id by the check above, so 500 different ids also mean that no two
  // contents share one. Each id then has 2 positions.
  EXPECT_EQ(positionsOfId.size(), kDistinct);

  // Stored once: the datastores hold exactly the distinct records, and every
  // datastore is registered.
  uint64_t storedRecords = 0;
  uint64_t datastores = 0;
  services_.DatastoreFactory->ForEachDatastore([&](const QorDataStructs::QorDatastoreId& id) {
    auto datastore = services_.DatastoreFactory->OpenProtectedDatastore(id.ToUInt64(), session);
    storedRecords += datastore->ReadFullMetadata()->RecordsStored.GetCount();
    ++datastores;
  });
  EXPECT_EQ(storedRecords, kDistinct);
  // With a single datastore the test would not cover a session that fills one and goes on in
  // another.
  EXPECT_GT(datastores, 1u);
  EXPECT_EQ(services_.FileSystemObjectsRegistry->GetDatastores().size(), datastores);

  // Every position reads back byte-exact.
  for (size_t start = 0; start < ids.size(); start += 100) {
    // A new, zeroed buffer for each batch, so bytes left from an earlier read cannot pass the
    // comparison.
    std::vector<uint8_t> buffer(100ull * kEndToEndRecordSize);
    std::vector<QorRecordMetadata> metadata;
    std::vector<QorErrorCodes> readErrors;
    uint64_t dataSize = 0;
    QorErrorCodes code = QorDataStructs::QorNoError;
    QorCore::ReadRawRecordsInternal<QorRecordMetadata>(session, ids.data() + start, buffer.data(), metadata, 100,
                                                       kEndToEndRecordSize, dataSize, code, readErrors,
                                                       *services_.ExecutionQueueItemsFactory, *reading_);
    ASSERT_EQ(code, QorDataStructs::QorNoError);
    ASSERT_EQ(dataSize, 100ull * kEndToEndRecordSize);
    for (size_t i = 0; i < 100; ++i) {
      // The position's bytes and metadata are looked at only after its own error code; the code
      // checked above covers just the call.
      ASSERT_EQ(readErrors[i], QorDataStructs::QorNoError) << start + i;
      const auto expected = EndToEndData(contents[start + i]);
      // Results come in the order of the ids asked for, so position i is compared at i * 64 KiB
      // with the data generated again for its content.
      ASSERT_EQ(std::memcmp(buffer.data() + i * kEndToEndRecordSize, expected.data(), kEndToEndRecordSize), 0)
          << start + i;
      const QorDataStructs::QorRecordKey key = metadata[i].Key;
      EXPECT_EQ(key, EndToEndKey(contents[start + i]));
    }
  }

  // One reference per position.
  std::vector<QorRecordId> distinct;
  // The map is keyed by the raw value of the id, from which the id is rebuilt here; each stored
  // record is asked for once.
  for (const auto& [record, positions] : positionsOfId) distinct.push_back(QorRecordId{record});
  auto item = services_.ExecutionQueueItemsFactory->CreateReadRecordsMetadata(distinct.data(), distinct.size(), session);
  auto stored = reading_->ReadRecordsMetadata(item);
  for (size_t i = 0; i < distinct.size(); ++i) {
    ASSERT_EQ(stored->Errors[i], QorDataStructs::QorNoError);
    // The expected count is the number of positions that got this id, here 2. It must come out the
    // same whether the repeat was met in its batch, among the pending records or in the dedupe
    // cache, so a reference lost or added twice on one of these ways shows up.
    EXPECT_EQ(static_cast<uint32_t>(stored->RawMetadata[i].RefCount), positionsOfId[distinct[i].Record]) << i;
  }
}

}  // namespace QorPipelineEndToEndTest
