// Changes of committed cloud datastores over an in-memory blob: erasing
// records block by block, metadata rewrites, corrupted marks, zombies,
// deletion, and block lists a rewrite must not build on.
#include "plugins/azure/AzureDatastoreException.h"
#include "plugins/azure/MutableDatastore.h"
#include "plugins/azure/tests/CloudDatastoreTestSupport.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/Assert.h"
#include "tests/support/LogCapture.h"
#include "tests/fakes/SessionStatsOnly.h"

#include <gtest/gtest.h>

namespace QorAzure {
namespace {

using NormalMutable = MutableDatastore<QorDataStructs::QorRecordRawMetadata>;
using QorCloudTest::EntryAt;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordRawMetadata;

class MutableDatastoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<NormalMutable> Open() {
    return std::make_unique<NormalMutable>(QorCloudTest::CloudParameters(1 << 20, 1 << 10, "unused"),
                                           QorTest::FakeBlobFactory(state_), session_, &stats_,
                                           [](std::chrono::milliseconds) {});
  }
  QorDataStructs::QorDatastoreId Id() const {
    return QorCloudTest::CloudParameters(1 << 20, 1 << 10, "unused").DatastoreId();
  }
  QorRecordId RecordOf(uint16_t index) const { return QorRecordId::ForDatastore(Id(), index); }
  std::vector<uint8_t> Read(NormalMutable& datastore, const QorRecordRawMetadata& entry) {
    std::vector<uint8_t> bytes(entry.DataSize);
    datastore.ReadData(entry.DataOffset, entry.DataSize, bytes.data());
    return bytes;
  }

  std::shared_ptr<QorTest::FakeBlobState> state_ = std::make_shared<QorTest::FakeBlobState>();
  QorTest::SessionStatsOnly stats_;
  boost::uuids::uuid session_ = QorCloudTest::CloudSession(8);
};

TEST_F(MutableDatastoreTest, NothingToEraseChangesNothing) {
  QorCloudTest::CommitHandMadeBlob(*state_, QorCloudTest::MetadataOf({EntryAt(1, 0, 10, 1), EntryAt(2, 10, 10, 3)}, Id()),
                                   {20}, 2);
  auto datastore = Open();
  QorTest::LogCapture log;
  const auto metadata = datastore->EraseRecords({RecordOf(1), RecordOf(2), RecordOf(9)});
  const auto records = log.Records();
  EXPECT_EQ(metadata->RecordsStored.GetCount(), 2u);
  EXPECT_EQ(state_->blockListDownloads, 0);
  EXPECT_EQ(state_->blockListCommits, 0);
  bool warned = false;
  for (const auto& record : records) {
    warned |= record.text == "No records to erase have been found in datastore " + std::to_string(Id().ToUInt64());
  }
  EXPECT_TRUE(warned);
}

TEST_F(MutableDatastoreTest, ErasedRecordsLeaveTheirBlocksAndTheRestIsPacked) {
  // Data blocks 1 to 5 of 100 bytes; the metadata block is number 6.
  //   record 1 [0, 60)     kept       block 1
  //   record 2 [60, 140)   erased     tail of block 1, head of block 2
  //   record 3 [140, 200)  kept       block 2
  //   record 4 [200, 300)  erased     all of block 3: dropped undownloaded
  //   record 5 [300, 400)  kept       block 4, untouched
  //   record 6 [400, 450)  kept       block 5
  //   record 7 [450, 500)  erased, and listed twice
  const std::vector<QorRecordRawMetadata> entries = {EntryAt(1, 0, 60, 1),    EntryAt(2, 60, 80, 0),
                                                     EntryAt(3, 140, 60, 2),  EntryAt(4, 200, 100, 0),
                                                     EntryAt(5, 300, 100, 1), EntryAt(6, 400, 50, 1),
                                                     EntryAt(7, 450, 50, 0)};
  const std::vector<uint8_t> region =
      QorCloudTest::CommitHandMadeBlob(*state_, QorCloudTest::MetadataOf(entries, Id()), {100, 100, 100, 100, 100}, 6);
  auto datastore = Open();
  const auto metadata = datastore->EraseRecords({RecordOf(7), RecordOf(2), RecordOf(4), RecordOf(7), RecordOf(5)});

  ASSERT_EQ(metadata->RecordsStored.GetCount(), 4u);
  // New ids continue after 6: metadata block 7, then the two cut blocks.
  const std::vector<std::string> expected = {BlockIdFromNumber(7), BlockIdFromNumber(8), BlockIdFromNumber(9),
                                             BlockIdFromNumber(4), BlockIdFromNumber(10)};
  EXPECT_EQ(state_->CommittedIds(), expected);
  EXPECT_EQ(state_->CommittedIds()[0], "BwAAAAAAAAA=");
  for (const auto& [offset, length] : state_->rangeDownloads) {
    EXPECT_FALSE(offset >= 47 + 7 * 75 + 200 && offset < 47 + 7 * 75 + 400) << "blocks 3 and 4 are not downloaded";
    (void)length;
  }

  const std::vector<std::pair<uint16_t, std::pair<uint32_t, uint16_t>>> placed = {
      {1, {0, 0}}, {3, {60, 1}}, {5, {120, 2}}, {6, {220, 3}}};
  for (const auto& [index, where] : placed) {
    SCOPED_TRACE(index);
    const auto entry = metadata->RecordsStored.At(index).Get<QorRecordRawMetadata>();
    EXPECT_EQ(uint32_t{entry.DataOffset}, where.first);
    EXPECT_EQ(entry.ZeroBasedIndex, where.second);
    const auto old = entries[index - 1];
    const std::vector<uint8_t> original(region.begin() + old.DataOffset,
                                        region.begin() + old.DataOffset + old.DataSize);
    EXPECT_EQ(Read(*datastore, entry), original) << "the data moved with its entry";
  }
  EXPECT_EQ(state_->Content().size(), 47 + 4 * 75 + 270u);
  EXPECT_EQ(stats_.Of(session_).PluginCounter17, 1u) << "one block list commit";
}

TEST_F(MutableDatastoreTest, ARecordPastTheLastDataBlockIsCorruption) {
  QorCloudTest::CommitHandMadeBlob(*state_, QorCloudTest::MetadataOf({EntryAt(1, 0, 50, 1), EntryAt(2, 50, 80, 0)}, Id()),
                                   {100}, 2);
  auto datastore = Open();
  const auto before = state_->CommittedIds();
  try {
    datastore->EraseRecords({RecordOf(2)});
    ADD_FAILURE() << "erased past the data";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCorrupted);
  }
  EXPECT_EQ(state_->CommittedIds(), before);
}

// The erase downloads a cut block whole, into a buffer of its listed size: a
// listing that claims more than any datastore can hold is corruption, not a
// size to allocate.
TEST_F(MutableDatastoreTest, ADataBlockListedLargerThanAnyDatastoreIsCorruption) {
  const std::vector<std::pair<const char*, uint64_t>> sizes = {
      {"the largest size", UINT64_MAX}, {"2 TiB", uint64_t{1} << 41}, {"one byte past 32 bits", uint64_t{1} << 32}};
  for (const auto& [name, size] : sizes) {
    SCOPED_TRACE(name);
    state_ = std::make_shared<QorTest::FakeBlobState>();
    QorCloudTest::CommitHandMadeBlob(
        *state_, QorCloudTest::MetadataOf({EntryAt(1, 0, 50, 1), EntryAt(2, 50, 50, 0)}, Id()), {100}, 2);
    state_->committed[1].first.Size = size;
    const auto before = state_->CommittedIds();
    try {
      Open()->EraseRecords({RecordOf(2)});
      ADD_FAILURE() << "erased from a block listed as " << size << " bytes";
    } catch (const QorCore::DatastoreException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCorrupted);
    }
    EXPECT_EQ(state_->CommittedIds(), before);
    EXPECT_EQ(state_->uploads, 0) << "nothing is rewritten";
  }
}

TEST_F(MutableDatastoreTest, MetadataRewritesKeepTheDataBlocks) {
  QorCloudTest::CommitHandMadeBlob(*state_, QorCloudTest::MetadataOf({EntryAt(1, 0, 50, 1), EntryAt(2, 50, 50, 1)}, Id()),
                                   {100}, 2);
  auto datastore = Open();
  QorTest::LogCapture log;
  datastore->MarkCorruptedRecords({RecordOf(2), RecordOf(40)});
  const auto records = log.Records();
  bool warned = false;
  for (const auto& record : records) {
    warned |= record.text == "Record " + std::to_string(RecordOf(40).Record) + " does not exist in DS " +
                                    std::to_string(Id().ToUInt64());
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(state_->CommittedIds(), (std::vector<std::string>{BlockIdFromNumber(3), BlockIdFromNumber(1)}));
  auto reopened = Open();
  const auto metadata = reopened->ReadFullMetadata();
  EXPECT_TRUE(metadata->RecordsStored.At(2).Get<QorRecordRawMetadata>().IsCorrupted());
  EXPECT_FALSE(metadata->RecordsStored.At(1).Get<QorRecordRawMetadata>().IsCorrupted());

  datastore->MarkCorruptedRecords({RecordOf(41)});
  EXPECT_EQ(state_->CommittedIds()[0], BlockIdFromNumber(4)) << "rewritten even with no record found";

  datastore->MakeZombie(58);
  const std::vector<uint8_t> content = state_->Content();
  EXPECT_EQ(content[24], 1u);
  uint64_t code = 0;
  std::memcpy(&code, content.data() + 25, 8);
  EXPECT_EQ(code, 58u);
  EXPECT_EQ(datastore->GetHeader().ZombieFlag, 1u) << "the cached header follows the rewrite";

  // The changed entries of a caller's copy replace the stored ones.
  auto copy = reopened->ReadFullMetadata();
  auto& entry = copy->RecordsStored.At(1).Get<QorRecordRawMetadata>();
  entry.RefCount = 5;
  copy->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount = 9;
  datastore->UpdateRecordsMetadata({1}, *copy);
  const auto updated = Open()->ReadFullMetadata();
  EXPECT_EQ(updated->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount, 5);
  EXPECT_EQ(updated->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount, 1) << "an index not listed stays";
  EXPECT_EQ(updated->Header.ZombieFlag, 1u);
}

TEST_F(MutableDatastoreTest, DeleteCountsAndAMissingBlobIsTheStorageError) {
  QorCloudTest::CommitHandMadeBlob(*state_, QorCloudTest::MetadataOf({EntryAt(1, 0, 50, 1)}, Id()), {50}, 2);
  auto datastore = Open();
  datastore->Delete();
  EXPECT_FALSE(state_->exists);
  EXPECT_EQ(stats_.Of(session_).PluginCounter21, 1u);
  EXPECT_EQ(stats_.Of(session_).BytesFreed, 47u + 75 + 50);
  EXPECT_EQ(stats_.Of(session_).DeduplicatedBytes, 0u);
  // Not retried and not taken for a missing datastore: the storage's
  // refusal, with the storage's code.
  try {
    datastore->Delete();
    ADD_FAILURE() << "deleted twice";
  } catch (const AzureDatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorAzureStorageError);
    EXPECT_EQ(e.StorageError().HttpStatus(), 404);
  }
  std::vector<uint8_t> byte(1);
  try {
    Open()->ReadData(0, 1, byte.data());
    ADD_FAILURE() << "read a deleted datastore";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreDoesNotExist);
  }
}

TEST_F(MutableDatastoreTest, BlockListsARewriteCannotBuildOnAreRefused) {
  struct Case {
    const char* name;
    std::function<void(QorTest::FakeBlobState&)> damage;
    const char* assertion;
  };
  const std::vector<Case> cases = {
      {"an uncommitted block listed",
       [](QorTest::FakeBlobState& state) {
         state.listUncommittedAsCommitted = true;
         state.blocks.push_back({BlockIdFromNumber(9), 4, false});
         state.data[BlockIdFromNumber(9)] = {1, 2, 3, 4};
       },
       "std::all_of(blocks.begin(), blocks.end(), [](const azure::storage::block_list_item& block) { return "
       "block.mode() == azure::storage::block_list_item::committed; })"},
      {"metadata blocks short of the metadata",
       // The listed size of the metadata block no longer adds up to M.
       [](QorTest::FakeBlobState& state) { state.committed[0].first.Size -= 1; },
       "metadataSize == blocksSize"},
      {"a block id that is not 8 bytes",
       [](QorTest::FakeBlobState& state) { state.committed[1].first.Id = "AQAAAA=="; },
       "blockChars.size() == sizeof(uint64_t)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<QorTest::FakeBlobState>();
    QorCloudTest::CommitHandMadeBlob(*state_, QorCloudTest::MetadataOf({EntryAt(1, 0, 50, 1)}, Id()), {50}, 2);
    c.damage(*state_);
    const auto before = state_->CommittedIds();
    const int commits = state_->blockListCommits;
    try {
      Open()->MarkCorruptedRecords({RecordOf(1)});
      ADD_FAILURE() << "rewrote";
    } catch (const ::AssertionFailedException& e) {
      EXPECT_NE(std::string(e.what()).find(c.assertion), std::string::npos) << e.what();
    }
    EXPECT_EQ(state_->blockListCommits, commits);
  }
}

}  // namespace
}  // namespace QorAzure
