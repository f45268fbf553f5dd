// A power loss after a write session added references to committed records
// (inline counting): the write path, inline counting and the local-file
// datastores of a real server, over the fault-injecting file factory, whose
// simulated power loss drops every write not yet synced. After the loss the
// datastores are opened anew from disk: with the session's final flush
// returned, every count is what the writes asked for; without it, a count may
// be lower but never higher; and every record reads as its own bytes.

#include "plugins/filesystem/FileDatastoreFactory.h"
#include "server/api/workflow/DedupeDataWriter.h"
#include "server/api/workflow/WorkflowExecutionService.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/chunking/DataChunker.h"
#include "server/pipeline/writing/DataWritingService.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/refcount/RefCountInlineProcessingService.h"
#include "tests/fakes/FakeDedupeCacheService.h"
#include "tests/fakes/FakeSpaceInfoRetriever.h"
#include "tests/fakes/ServiceContextBuilder.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace InlineReferencesPowerLossTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::QorRecordRawMetadata;

constexpr uint32_t kRecordSize = 4096;
constexpr uint32_t kDatastoreSize = 64 * 1024;
constexpr uint32_t kRecords = 48;

QorRemoteCommon::WriteSession SessionOf(uint8_t number) {
  boost::uuids::uuid id{};
  id.data[0] = number;
  id.data[15] = 0x77;
  return QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(id));
}

// Record `content`'s bytes and metadata; its key follows the content.
void AddRecord(uint32_t content, std::vector<uint8_t>& data, std::vector<QorRecordMetadata>& metadata) {
  QorRecordMetadata entry{};
  for (size_t i = 0; i < entry.Key.Bytes.size(); ++i) entry.Key.Bytes[i] = static_cast<uint8_t>(content * 29 + i + 3);
  std::memcpy(entry.Key.Bytes.data(), &content, sizeof(content));
  entry.DataSize = kRecordSize;
  metadata.push_back(entry);
  for (uint32_t i = 0; i < kRecordSize; ++i) data.push_back(static_cast<uint8_t>(content * 7 + i * 13));
}

std::vector<uint8_t> BytesOf(uint32_t content) {
  std::vector<uint8_t> data;
  std::vector<QorRecordMetadata> metadata;
  AddRecord(content, data, metadata);
  return data;
}

// The services of one server run over the test's disk.
class PowerLossServer {
 public:
  PowerLossServer(const std::filesystem::path& root, std::shared_ptr<QorMisc::Filesystem::IFileFactory> files) {
    QorMisc::StorageLocationSpecification location;
    location.Id = 1;
    location.DataPath = root / "data";
    location.MetadataPath = root / "metadata";
    const QorMisc::StorageLocationList locations{location};

    QorTest::ServiceContextBuilder build(services_);
    build.JsonConfiguration("{\"generatingRefCountLogsEnabled\":false,\"datastoreMaxSize\":" +
                                std::to_string(kDatastoreSize) + "}",
                            1);
    build.InstanceRegistry((root / "registry.db").string());
    build.LockClient(48);
    build.Install<QorTest::FakeSpaceInfoRetriever>(locations);
    build.WorkItems();
    services_.StatService = &statistics_;
    QorMisc::DatastoreConfiguration configuration;
    configuration.InstanceId = 1;
    configuration.DatastoreMaxSize = kDatastoreSize;
    sessions_ = std::make_shared<QorCore::WriteSessionHolder>(16, &services_);
    services_.WriteSessionHolder = sessions_;
    build.Use(std::make_shared<QorFilesystem::FileDatastoreFactory>(
        configuration, locations, &services_, std::move(files),
        [sessions = sessions_.get()](const QorDataStructs::QorDatastoreId& id) { return sessions->FindActiveDatastore(id); }));
    auto pending = build.Install<QorCore::PendingDedupeCache>();
    build.Install<QorCore::DataChunker>(kDatastoreSize);
    build.Install<QorTest::FakeDedupeCacheService>(pending.get());
    build.Install<QorCore::DataWritingService>(QorMisc::ExecutionQueueSize{4, QorMisc::DataWriting}, &services_);
    build.Install<QorCore::RefCountInlineProcessingService>(
        QorMisc::ExecutionQueueSize{4, QorMisc::InlineLogProcessingMain},
        QorMisc::ExecutionQueueSize{8, QorMisc::InlineLogProcessingDsIo}, &services_);
    services_.DataWriter = std::make_shared<QorCore::DedupeDataWriter>(&services_, kDatastoreSize);
    facade_ = std::make_unique<QorCore::WorkflowExecutionService>(&services_);
  }

  ~PowerLossServer() {
    facade_.reset();
    services_.Reset();
  }

  // Writes the records of the contents with dedupe; returns their ids.
  std::vector<QorRecordId> Write(const QorRemoteCommon::WriteSession& session, const std::vector<uint32_t>& contents) {
    std::vector<uint8_t> data;
    std::vector<QorRecordMetadata> metadata;
    for (uint32_t content : contents) AddRecord(content, data, metadata);
    std::vector<QorRecordId> ids;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes error = QorDataStructs::QorNoError;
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
  QorMisc::StatService statistics_{QorMisc::StatisticsConfiguration{}, scheduler_, QorMisc::DefaultMonotonicClock(),
                                   {[] { return std::string("test-host"); },
                                    [](const std::string&) { return std::vector<std::string>{"10.0.0.1"}; }}};
  QorCore::ServiceContext services_;
  std::shared_ptr<QorCore::WriteSessionHolder> sessions_;
  std::unique_ptr<QorCore::WorkflowExecutionService> facade_;
};

// What a record holds on disk, read by a datastore factory of its own.
struct StoredRecord {
  int32_t RefCount = 0;
  std::vector<uint8_t> Data;
};

class InlineReferencesPowerLossTest : public ::testing::Test {
 protected:
  StoredRecord ReadStored(const QorRecordId& id) {
    QorMisc::StorageLocationSpecification location;
    location.Id = 1;
    location.DataPath = directory_.Path() / "data";
    location.MetadataPath = directory_.Path() / "metadata";
    QorMisc::DatastoreConfiguration configuration;
    configuration.InstanceId = 1;
    configuration.DatastoreMaxSize = kDatastoreSize;
    QorCore::ServiceContext services;
    QorTest::ServiceContextBuilder build(services);
    build.InstanceRegistry((directory_.Path() / "reader.db").string());
    build.Install<QorTest::FakeSpaceInfoRetriever>(QorMisc::StorageLocationList{location});
    QorFilesystem::FileDatastoreFactory factory(configuration, {location}, &services,
                                                std::make_shared<QorMisc::Filesystem::FileFactory>());
    auto datastore = factory.OpenProtectedDatastore(id.GetDatastoreId().ToUInt64(), QorRemoteCommon::WriteSession::None());
    const QorRecordRawMetadata entry =
        datastore->ReadFullMetadata()->RecordsStored.At(id.GetRecordIndex()).Get<QorRecordRawMetadata>();
    StoredRecord stored;
    stored.RefCount = entry.RefCount;
    stored.Data.resize(entry.DataSize);
    datastore->ReadData(entry.DataOffset, entry.DataSize, stored.Data.data());
    return stored;
  }

  QorTest::TempDirectory directory_;
  std::shared_ptr<QorTest::FaultInjectingFileFactory> files_ = std::make_shared<QorTest::FaultInjectingFileFactory>();
};

TEST_F(InlineReferencesPowerLossTest, CountsAddedBeforeTheFinalFlushSurviveAndNoneGrowWithoutIt) {
  for (const bool finalFlush : {true, false}) {
    SCOPED_TRACE(finalFlush ? "final flush returned" : "no final flush");
    std::filesystem::remove_all(directory_.Path());
    std::filesystem::create_directories(directory_.Path());
    files_ = std::make_shared<QorTest::FaultInjectingFileFactory>();

    std::vector<uint32_t> contents;
    for (uint32_t content = 1; content <= kRecords; ++content) contents.push_back(content);
    std::vector<QorRecordId> ids;
    // Record i gets i % 4 references more, spread over batches that also
    // repeat records inside themselves.
    std::map<uint32_t, int32_t> expected;
    {
      PowerLossServer server(directory_.Path(), files_);
      ids = server.Write(SessionOf(1), contents);
      server.Flush(SessionOf(1));
      for (uint32_t content : contents) expected[content] = 1;

      std::vector<uint32_t> batch;
      for (uint32_t round = 1; round <= 3; ++round) {
        for (uint32_t content : contents) {
          if (content % 4 >= round) batch.push_back(content);
          if (batch.size() == 16) {
            const auto written = server.Write(SessionOf(2), batch);
            for (size_t i = 0; i < batch.size(); ++i) {
              EXPECT_EQ(written[i], ids[batch[i] - 1]) << "content " << batch[i];
              ++expected[batch[i]];
            }
            batch.clear();
          }
        }
      }
      if (!batch.empty()) {
        server.Write(SessionOf(2), batch);
        for (uint32_t content : batch) ++expected[content];
      }
      if (finalFlush) server.Flush(SessionOf(2));
      files_->SimulateCrash();
    }

    int32_t lower = 0;
    for (uint32_t content : contents) {
      const StoredRecord stored = ReadStored(ids[content - 1]);
      EXPECT_EQ(stored.Data, BytesOf(content)) << "content " << content;
      if (finalFlush) {
        EXPECT_EQ(stored.RefCount, expected[content]) << "content " << content;
      } else {
        EXPECT_GE(stored.RefCount, 1) << "content " << content;
        EXPECT_LE(stored.RefCount, expected[content]) << "content " << content;
        if (stored.RefCount < expected[content]) ++lower;
      }
    }
    // The simulated loss did drop unsynced counts: the flush is what kept
    // them above.
    if (!finalFlush) EXPECT_GT(lower, 0);
  }
}

}  // namespace InlineReferencesPowerLossTestNames
