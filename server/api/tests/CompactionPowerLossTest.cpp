// Compaction of local-file datastores cut by a power loss: the compaction
// step over the datastores of a real server, whose file factory fails its
// n-th call, for every n, and then loses the power (unsynced writes and
// renames dropped). At the next start (the datastore factory's clean-up,
// then a fresh open) every record whose count was above 0 reads as its own
// bytes under its id with its count; a step that answered success left none
// of the records it erased, nor did any whose key it handed back for the
// dedupe cache to forget; and the pass after the start erases exactly the
// unreferenced records still there.

#include "server/api/tests/RecordPathServices.h"
#include "server/compaction/CompactionServiceBase.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/tests/support/FaultSweep.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace CompactionPowerLossTestNames {

using namespace QorRecordPathTest;

struct StepAnswer {
  std::vector<QorCore::ErasedRecord> keys;
  uint32_t outcome = 0;
  uint64_t errorCode = 0;
};

StepAnswer CompactOnce(RecordPathServices& server, uint64_t datastoreId) {
  QorCore::ServiceContext& services = server.Services();
  const QorCore::CompactionServices compaction{
      .Configuration = *services.ConfigurationProvider,
      .Locks = *services.ResourceLockClient,
      .Peers = *services.InterInstanceCommunicationClient,
      .Datastores = *services.DatastoreFactory,
      .MetadataCache = *services.DatastoreMetadataCache,
      .Registry = *services.FileSystemObjectsRegistry,
      .Compressor = *services.DataCompressor,
      .Stats = nullptr,
  };
  QorCore::CompactionServiceBase step(compaction);
  StepAnswer answer;
  bool notFound = false;
  step.CompactOrEvenDeleteDatastore(datastoreId, answer.keys, notFound, answer.outcome,
                                    QorRemoteCommon::WriteSession::None(), answer.errorCode);
  return answer;
}

struct Found {
  int32_t refCount = 0;
  std::vector<uint8_t> data;
};

// The datastore's records as the next start finds them, through factories of
// their own: the clean-up of what a crash left, then an open (which finishes
// or discards an interrupted rewrite). nullopt: no datastore.
std::optional<std::map<uint16_t, Found>> ReadAfterStart(const std::filesystem::path& root, uint64_t datastoreId) {
  const auto location = LocationUnder(root);
  QorCore::ServiceContext services;
  QorTest::ServiceContextBuilder build(services);
  build.InstanceRegistry((root / "reader.db").string());
  build.Install<QorTest::FakeSpaceInfoRetriever>(QorMisc::StorageLocationList{location});
  QorFilesystem::FileDatastoreFactory factory(DatastoresOfTheTests(), {location}, FileDatastoreServicesOf(services),
                                              std::make_shared<QorMisc::Filesystem::FileFactory>());
  factory.RemoveAbandonedActiveDatastores();
  try {
    auto datastore = factory.OpenProtectedDatastore(datastoreId, QorRemoteCommon::WriteSession::None());
    std::map<uint16_t, Found> found;
    for (const auto& [index, holder] : datastore->ReadFullMetadata()->RecordsStored) {
      const QorRecordRawMetadata entry = holder.Get<QorRecordRawMetadata>();
      Found record;
      record.refCount = entry.RefCount;
      record.data.resize(entry.DataSize);
      datastore->ReadData(entry.DataOffset, entry.DataSize, record.data.data());
      found[index] = std::move(record);
    }
    return found;
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreDoesNotExist) << e.what();
    return std::nullopt;
  }
}

class CompactionPowerLossTest : public ::testing::TestWithParam<std::vector<int32_t>> {};

TEST_P(CompactionPowerLossTest, EveryReferencedRecordSurvivesAndTheNextPassFinishesTheJob) {
  const std::vector<int32_t> counts = GetParam();
  std::vector<uint32_t> contents;
  for (uint32_t content = 1; content <= counts.size(); ++content) contents.push_back(content);
  const bool deletes = std::all_of(counts.begin(), counts.end(), [](int32_t count) { return count <= 0; });

  uint64_t datastoreId = 0;
  std::map<uint16_t, uint32_t> contentAt;
  std::optional<StepAnswer> answer;
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path& directory) {
    answer.reset();
    RecordPathServices server(directory, std::make_shared<QorMisc::Filesystem::FileFactory>());
    const auto ids = server.Write(SessionOf(1), contents);
    server.Flush(SessionOf(1));
    ASSERT_EQ(ids.size(), contents.size());
    datastoreId = ids[0].GetDatastoreId().ToUInt64();
    contentAt.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(ids[i].GetDatastoreId().ToUInt64(), datastoreId) << "one datastore holds every record";
      contentAt[ids[i].GetRecordIndex()] = contents[i];
    }
    auto& factory = *server.Services().DatastoreFactory;
    auto datastore = factory.OpenMutableDatastore(datastoreId, QorRemoteCommon::WriteSession::None());
    QorDataStructs::DatastoreMetadata source = *datastore->GetMetadata();
    std::unordered_set<uint16_t> changed;
    for (const auto& [index, content] : contentAt) {
      source.RecordsStored.At(index).Get<QorRecordRawMetadata>().RefCount = counts[content - 1];
      changed.insert(index);
    }
    datastore->UpdateRecordsMetadata(changed, source);
    datastore.reset();
    factory.SyncAllChanges();
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
    RecordPathServices server(directory, files);
    answer = CompactOnce(server, datastoreId);
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
    const bool succeeded =
        answer && answer->errorCode == 0 &&
        (answer->outcome == QorCore::CompactionRecordsErased || answer->outcome == QorCore::CompactionDatastoreDeleted);
    if (!step.Fired) {
      EXPECT_TRUE(succeeded) << "a compaction without a fault failed";
    }
    std::set<uint16_t> handedBack;
    if (answer) {
      for (const auto& key : answer->keys) handedBack.insert(key.Id.GetRecordIndex());
    }

    const auto found = ReadAfterStart(directory, datastoreId);
    if (!found) {
      EXPECT_TRUE(deletes) << "a datastore holding referenced records is gone";
      return;
    }
    for (const auto& [index, content] : contentAt) {
      const int32_t count = counts[content - 1];
      const auto record = found->find(index);
      if (count > 0) {
        ASSERT_NE(record, found->end()) << "referenced record " << index << " is gone";
        EXPECT_EQ(record->second.refCount, count) << "record " << index;
        EXPECT_EQ(record->second.data, BytesOf(content)) << "record " << index;
        EXPECT_EQ(handedBack.count(index), 0u) << "the key of referenced record " << index << " was handed back";
        continue;
      }
      if (record == found->end()) continue;
      EXPECT_EQ(record->second.data, BytesOf(content)) << "record " << index;
      EXPECT_FALSE(succeeded) << "record " << index << " outlived a compaction that answered success";
      EXPECT_EQ(handedBack.count(index), 0u) << "the key of record " << index << " went, its record stayed";
    }

    // The pass after the start: only what is still unreferenced goes.
    RecordPathServices server(directory, std::make_shared<QorMisc::Filesystem::FileFactory>());
    const StepAnswer next = CompactOnce(server, datastoreId);
    EXPECT_EQ(next.errorCode, 0u);
    std::set<uint16_t> expected;
    for (const auto& [index, record] : *found) {
      if (record.refCount <= 0) expected.insert(index);
    }
    std::set<uint16_t> erased;
    for (const auto& key : next.keys) erased.insert(key.Id.GetRecordIndex());
    EXPECT_EQ(erased, expected);
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 10u);
}

INSTANTIATE_TEST_SUITE_P(ErasingAndDeleting, CompactionPowerLossTest,
                         ::testing::Values(std::vector<int32_t>{2, 0, 1, 0, 3, -1}, std::vector<int32_t>{0, 0, -1}));

}  // namespace CompactionPowerLossTestNames
