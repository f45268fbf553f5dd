// The cloud active datastore over an in-memory blob: how batches are cut
// into blocks and when the datastore is full, record ids, reads from memory,
// the commit's block list, a datastore restored from its mirror, and what a
// block that fails for good leaves behind.
#include "plugins/azure/ActiveDatastore.h"
#include "plugins/azure/ProtectedDatastore.h"
#include "plugins/azure/tests/CloudDatastoreTestSupport.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/FakeClock.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "server/datastores/tests/support/ReferenceLimitCases.h"
#include "tests/fakes/SessionStatsOnly.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace QorAzure {
namespace {

using QorCloudTest::CloudParameters;
using QorCloudTest::MakeBatch;
using QorCloudTest::RecordBatch;
using QorCloudTest::WriteBatch;
using NormalActive = ActiveDatastore<QorDataStructs::QorRecordMetadata>;

class ActiveDatastoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<NormalActive> Make(
      uint64_t maxSize, uint64_t maxBlock, uint64_t number = 3,
      std::shared_ptr<QorMisc::Filesystem::IFileFactory> files = std::make_shared<QorMisc::Filesystem::FileFactory>()) {
    return std::make_unique<NormalActive>(CloudParameters(maxSize, maxBlock, Path(), number),
                                          QorTest::FakeBlobFactory(state_), session_, &stats_, std::move(files), clock_,
                                          [](std::chrono::milliseconds) {});
  }
  std::string Path() const { return (directory_.Path() / "active").string(); }
  QorDataStructs::WriteSessionStats Stats() { return stats_.Of(session_); }
  std::vector<uint8_t> ReadActive(NormalActive& datastore, uint32_t offset, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    datastore.ReadData(offset, length, bytes.data());
    return bytes;
  }

  QorTest::TempDirectory directory_;
  std::shared_ptr<QorTest::FakeBlobState> state_ = std::make_shared<QorTest::FakeBlobState>();
  QorTest::SessionStatsOnly stats_;
  boost::uuids::uuid session_ = QorCloudTest::CloudSession(4);
  QorTest::FakeClock clock_;
};

TEST_F(ActiveDatastoreTest, BatchesAreCutIntoBlocksUpToTheMaximumSize) {
  struct Case {
    const char* name;
    uint64_t maxSize;
    uint64_t maxBlock;
    std::vector<uint32_t> sizes;
    uint64_t written;
    bool full;
    std::vector<size_t> uploads;
    bool nextFull;  // the next call reports full at its pre-check
  };
  const std::vector<Case> cases = {
      {"first record alone above max size", 100, 50, {101, 1}, 0, true, {}, false},
      {"batch filling max size exactly", 300, 200, {100, 100, 100}, 3, true, {200, 100}, true},
      {"records never split: two and one", 1000, 200, {100, 100, 100}, 3, false, {200, 100}, false},
      {"a record over max block goes alone", 1000, 200, {50, 201, 50}, 3, false, {50, 201, 50}, false},
      {"a record that would cross max size is left", 250, 200, {100, 100, 100}, 2, true, {200}, false},
      {"an empty batch", 1000, 200, {}, 0, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<QorTest::FakeBlobState>();
    std::filesystem::remove_all(Path());
    const uint64_t countedBefore = Stats().PluginCounter16;
    auto datastore = Make(c.maxSize, c.maxBlock);
    const RecordBatch batch = MakeBatch(c.sizes);
    const auto outcome = WriteBatch(*datastore, batch);
    EXPECT_EQ(outcome.errorCode, 0u);
    EXPECT_EQ(outcome.position, c.written);
    EXPECT_EQ(outcome.full, c.full);
    EXPECT_EQ(state_->uploadSizes, c.uploads);
    EXPECT_EQ(Stats().PluginCounter16 - countedBefore, c.uploads.size()) << "one DataBlocksUploaded per block";
    EXPECT_LE(datastore->Metadata().GetDataSize(), c.maxSize) << "the data never passes the maximum";
    uint64_t expectedBytes = 0;
    for (uint64_t i = 0; i < c.written; ++i) expectedBytes += c.sizes[i];
    EXPECT_EQ(outcome.bytes, expectedBytes);
    // Each written record's entry points at its own bytes.
    const auto metadata = datastore->GetMetadata();
    uint64_t offset = 0;
    for (uint64_t i = 0; i < c.written; ++i) {
      const auto entry = metadata->RecordsStored.At(static_cast<uint16_t>(i + 1)).Get<QorDataStructs::QorRecordRawMetadata>();
      EXPECT_EQ(uint32_t{entry.DataOffset}, offset);
      EXPECT_EQ(ReadActive(*datastore, entry.DataOffset, entry.DataSize), QorCloudTest::RecordBytes(batch, i));
      offset += c.sizes[i];
    }
    EXPECT_EQ(metadata->RecordsStored.GetCount(), c.written);
    if (c.nextFull) {
      const auto next = WriteBatch(*datastore, MakeBatch({1}));
      EXPECT_TRUE(next.full);
      EXPECT_EQ(next.position, 0u);
      EXPECT_EQ(state_->uploadSizes, c.uploads) << "a full datastore uploads nothing more";
    }
  }
}

TEST_F(ActiveDatastoreTest, RecordIdsNameTheDatastoreAndFollowTheBatch) {
  // A datastore number over 24 bits keeps only its low 24 in record ids.
  auto datastore = Make(1 << 20, 1 << 10, 0x1ABCDEF);
  const auto first = WriteBatch(*datastore, MakeBatch({10, 20}));
  const auto second = WriteBatch(*datastore, MakeBatch({30}));
  auto expected = [](uint64_t index) {
    return 1ull | 2ull << 8 | (0x1ABCDEFull & 0xFFFFFF) << 16 | index << 40 | 1ull << 56;
  };
  EXPECT_EQ(first.ids[0].Record, expected(1));
  EXPECT_EQ(first.ids[1].Record, expected(2));
  EXPECT_EQ(second.ids[0].Record, expected(3));
  const auto entry = datastore->GetMetadata()->RecordsStored.At(3).Get<QorDataStructs::QorRecordRawMetadata>();
  EXPECT_EQ(uint32_t{entry.DataOffset}, 30u) << "offsets continue across calls";
  EXPECT_EQ(entry.ZeroBasedIndex, 2u);
  EXPECT_EQ(entry.RefCount, 1);
}

TEST_F(ActiveDatastoreTest, RecordIndexesEndAt65535) {
  auto datastore = Make(1 << 30, 1 << 20);
  const auto many = WriteBatch(*datastore, MakeBatch(std::vector<uint32_t>(65534, 1)));
  ASSERT_EQ(many.position, 65534u);
  EXPECT_FALSE(many.full);

  const auto two = WriteBatch(*datastore, MakeBatch({1, 1}));
  EXPECT_TRUE(two.full);
  EXPECT_EQ(two.position, 0u) << "the record that would fit was still pending";
  const int uploads = state_->uploads;
  const auto one = WriteBatch(*datastore, MakeBatch({1}));
  EXPECT_EQ(one.position, 1u);
  EXPECT_TRUE(one.full);
  EXPECT_EQ(one.ids[0].GetRecordIndex(), 65535u);
  const auto after = WriteBatch(*datastore, MakeBatch({1}));
  EXPECT_TRUE(after.full);
  EXPECT_EQ(after.position, 0u);
  EXPECT_EQ(state_->uploads, uploads + 1) << "the pre-check uploads nothing";
}

TEST_F(ActiveDatastoreTest, StaleAfter240MinutesWithoutWritesOrChanges) {
  auto datastore = Make(1 << 20, 1 << 10);
  constexpr int64_t Minute = 60'000'000'000LL;
  clock_.Advance(240 * Minute);
  EXPECT_FALSE(datastore->IsStale());
  std::vector<uint8_t> byte(1);
  WriteBatch(*datastore, MakeBatch({1}));
  clock_.Advance(240 * Minute + Minute / 2);
  datastore->ReadData(0, 1, byte.data());
  EXPECT_FALSE(datastore->IsStale()) << "240 whole minutes since the write";
  clock_.Advance(Minute / 2);
  EXPECT_TRUE(datastore->IsStale()) << "reads do not count as activity";
  datastore->AddRecordReferences({});
  EXPECT_FALSE(datastore->IsStale());
}

TEST_F(ActiveDatastoreTest, BeforeTheCommitReadsComeFromMemoryAndTheBlobMustNotExist) {
  auto datastore = Make(1 << 20, 64);
  const RecordBatch batch = MakeBatch({40, 40, 40});
  WriteBatch(*datastore, batch);
  EXPECT_FALSE(state_->exists);
  EXPECT_EQ(ReadActive(*datastore, 40, 40), QorCloudTest::RecordBytes(batch, 1));
  EXPECT_TRUE(state_->rangeDownloads.empty()) << "no request for a read before the commit";
  EXPECT_FALSE(datastore->SupportsSingleLargeRead());
  std::vector<uint8_t> bytes(10);
  try {
    datastore->ReadData(115, 10, bytes.data());
    ADD_FAILURE() << "read past the data";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCorrupted);
  }

  auto existing = std::make_shared<QorTest::FakeBlobState>();
  existing->exists = true;
  try {
    NormalActive again(CloudParameters(1 << 20, 64, Path(), 9), QorTest::FakeBlobFactory(existing), session_, &stats_,
                       std::make_shared<QorMisc::Filesystem::FileFactory>(), clock_);
    ADD_FAILURE() << "opened an existing blob for writing";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreExists);
    EXPECT_EQ(std::string(e.what()).rfind("This datastore already exist. Cannot reopen it for writing.", 0), 0u);
  }
}

TEST_F(ActiveDatastoreTest, CommitListsMetadataThenDataAndEndsWriting) {
  constexpr uint64_t MaxSize = 1 << 20;
  auto datastore = Make(MaxSize, 64);
  const RecordBatch batch = MakeBatch({40, 40, 40});
  WriteBatch(*datastore, batch);
  ASSERT_EQ(state_->blocks.size(), 3u);
  const std::string mirror = datastore->Metadata().FilePath();
  ASSERT_TRUE(std::filesystem::exists(mirror));

  std::vector<uint8_t> packed;
  QorDataStructs::DatastoreMetadata metadata;
  QorDataStructs::DatastoreHeader header;
  QorDataStructs::DatastoreFooter footer;
  datastore->Commit(packed, metadata, header, footer);

  const uint64_t m = 47 + 75 * 3;
  ASSERT_EQ(packed.size(), m);
  // Metadata of 272 bytes in blocks of 64: numbers 4 to 8, then data 1 to 3.
  std::vector<std::string> expected;
  for (uint64_t n = 4; n <= 8; ++n) expected.push_back(BlockIdFromNumber(n));
  for (uint64_t n = 1; n <= 3; ++n) expected.push_back(BlockIdFromNumber(n));
  EXPECT_EQ(state_->CommittedIds(), expected);
  std::vector<uint8_t> content = packed;
  content.insert(content.end(), batch.Data.begin(), batch.Data.end());
  EXPECT_EQ(state_->Content(), content);
  EXPECT_EQ(header.Magic, QorDataStructs::DatastoreHeader::MagicValue);
  EXPECT_EQ(uint16_t{header.EntryCount}, 3u);
  EXPECT_EQ(footer, QorDataStructs::DatastoreFooter::Valid());
  EXPECT_EQ(metadata.RecordsStored.GetCount(), 3u);
  EXPECT_EQ(metadata.DatastoreId, datastore->GetDatastoreId());

  EXPECT_TRUE(datastore->IsCommitted());
  EXPECT_EQ(datastore->GetFreeSpace(), MaxSize - (120 + m));
  EXPECT_EQ(datastore->GetSize(), 120 + m);
  EXPECT_FALSE(std::filesystem::exists(mirror)) << "the mirror goes with the commit";
  EXPECT_TRUE(WriteBatch(*datastore, MakeBatch({1})).full);
  EXPECT_FALSE(datastore->AddRecordReferences({}));
  std::vector<uint8_t> byte(1);
  try {
    datastore->ReadData(0, 1, byte.data());
    ADD_FAILURE() << "read after the commit";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCommitted);
    EXPECT_EQ(std::string(e.what()).rfind("Datastore have been already committed.", 0), 0u);
  }
  try {
    datastore->Commit();
    ADD_FAILURE() << "second commit";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCommitted);
  }
}

TEST_F(ActiveDatastoreTest, ADatastoreRestoredFromItsMirrorCommitsWhatWasConfirmed) {
  const RecordBatch batch = MakeBatch({30, 30});
  {
    auto datastore = Make(1 << 20, 30);
    WriteBatch(*datastore, batch);
    datastore->AddRecordReferences({QorDataStructs::QorRecordId::ForDatastore(datastore->GetDatastoreId(), 2)});
    datastore->MakeZombie(58);
  }  // dropped without a commit, as a crash would
  auto restored = Make(1 << 20, 30);
  std::vector<uint8_t> byte(1);
  try {
    restored->ReadData(0, 1, byte.data());
    ADD_FAILURE() << "read from a restored datastore";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Datastore " + std::to_string(restored->GetDatastoreId().ToUInt64()) +
                                              " has been restored from disk and doesn't have in-memory data buffer",
                                          0),
              0u);
  }
  restored->Commit();
  ProtectedDatastore<QorDataStructs::QorRecordRawMetadata> reader(CloudParameters(1 << 20, 30, Path()),
                                                                  QorTest::FakeBlobFactory(state_), session_, &stats_);
  const auto metadata = reader.ReadFullMetadata();
  ASSERT_EQ(metadata->RecordsStored.GetCount(), 2u);
  EXPECT_EQ(metadata->RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().RefCount, 2);
  EXPECT_EQ(metadata->Header.ZombieFlag, 1u);
  EXPECT_EQ(uint64_t{metadata->Header.ZombieErrorCode}, 58u);
  std::vector<uint8_t> second(30);
  reader.ReadData(30, 30, second.data());
  EXPECT_EQ(second, QorCloudTest::RecordBytes(batch, 1));
}

// The dedupe cache takes a throw for "no reference taken" and answers the
// keys from elsewhere: a count added before the mirror failed would be held
// by nobody, and the commit would keep the record alive for ever.
TEST_F(ActiveDatastoreTest, ReferencesWhoseMirrorFlushFailsAreNotTaken) {
  struct Case {
    const char* name;
    QorTest::FaultRule rule;
    uint64_t code;
  };
  const std::vector<Case> cases = {
      {"open", {QorTest::FileFault::Open, ".tmp"}, QorDataStructs::QorActiveDatastoreMetadataOpenError},
      {"torn write",
       {QorTest::FileFault::Write, ".tmp", 0, 1, EIO, 20},
       QorDataStructs::QorActiveDatastoreMetadataWriteError},
      {"sync", {QorTest::FileFault::Flush, ".tmp"}, QorDataStructs::QorActiveDatastoreMetadataFlushError},
      {"rename", {QorTest::FileFault::Rename, ".tmp"}, QorDataStructs::QorActiveDatastoreMetadataFlushError},
      {"directory sync after the rename",
       {QorTest::FileFault::SyncDirectory, "active"},
       QorDataStructs::QorActiveDatastoreMetadataFlushError},
  };
  uint64_t number = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<QorTest::FakeBlobState>();
    const auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
    auto datastore = Make(1 << 20, 64, number++, files);
    ASSERT_EQ(WriteBatch(*datastore, MakeBatch({10, 10})).errorCode, 0u);
    const auto id = [&](uint16_t index) {
      return QorDataStructs::QorRecordId::ForDatastore(datastore->GetDatastoreId(), index);
    };

    files->InjectFault(c.rule);
    try {
      datastore->AddRecordReferences({id(1), id(2), id(2)});
      ADD_FAILURE() << "the references were taken without their mirror";
    } catch (const QorCore::DatastoreException& e) {
      EXPECT_EQ(static_cast<uint64_t>(e.GetErrorCode()), c.code) << e.what();
    }
    files->ClearFaults();
    const auto counts = [](const QorDataStructs::DatastoreMetadata& metadata) {
      return std::vector<int32_t>{metadata.RecordsStored.At(1).Get<QorDataStructs::QorRecordRawMetadata>().RefCount,
                                  metadata.RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().RefCount};
    };
    EXPECT_EQ(counts(*datastore->GetMetadata()), (std::vector<int32_t>{1, 1})) << "the failed call took nothing";

    // Later references still count, and the commit stores what the holders hold.
    ASSERT_TRUE(datastore->AddRecordReferences({id(2)}));
    datastore->Commit();
    ProtectedDatastore<QorDataStructs::QorRecordRawMetadata> reader(
        CloudParameters(1 << 20, 64, Path(), number - 1), QorTest::FakeBlobFactory(state_), session_, &stats_);
    EXPECT_EQ(counts(*reader.ReadFullMetadata()), (std::vector<int32_t>{1, 2}));
  }
}

// Counts live in 32 signed bits: a call that would carry one past INT32_MAX
// is refused whole, in memory and in the mirror, rather than wrap a heavily
// shared record round to a count that compaction erases.
TEST_F(ActiveDatastoreTest, ReferencesThatWouldPassTheLargestCountAreRefusedWhole) {
  uint64_t number = 30;
  for (const auto& c : QorTest::ReferenceLimitCases()) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<QorTest::FakeBlobState>();
    auto datastore = Make(1 << 20, 64, number++);
    ASSERT_EQ(WriteBatch(*datastore, MakeBatch({10, 10})).errorCode, 0u);
    QorDataStructs::DatastoreMetadata source = *datastore->GetMetadata();
    source.RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().RefCount = c.second;
    datastore->UpdateRecordsMetadata({2}, source);
    ASSERT_TRUE(datastore->AddRecordReferences({})) << "writes the mirror: a refused call must leave it so";

    std::vector<QorDataStructs::QorRecordId> listed;
    for (const uint16_t index : c.indexes) {
      listed.push_back(QorDataStructs::QorRecordId::ForDatastore(datastore->GetDatastoreId(), index));
    }
    QorTest::AddReferencesExpecting(*datastore, listed, c.refused);
    const auto counts = [](const QorDataStructs::DatastoreMetadata& metadata) {
      return std::vector<int32_t>{metadata.RecordsStored.At(1).Get<QorDataStructs::QorRecordRawMetadata>().RefCount,
                                  metadata.RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().RefCount};
    };
    EXPECT_EQ(counts(*datastore->GetMetadata()), c.after);
    datastore.reset();  // dropped without a commit: the mirror tells
    EXPECT_EQ(counts(Make(1 << 20, 64, number - 1)->Metadata().GetRecords()), c.after);
  }
}

TEST_F(ActiveDatastoreTest, ABlockThatFailsForGoodEndsTheCallAndTheDatastore) {
  auto datastore = Make(1 << 20, 40);
  const RecordBatch batch = MakeBatch({20, 20, 20, 20, 20, 20});
  state_->failUploadsFrom = 2;  // block 1 (records 0, 1) goes up, block 2 fails for good
  const auto outcome = WriteBatch(*datastore, batch);
  // A refusal of the storage, not a missing datastore (the blob has no
  // committed version yet), kept by the aggregate rather than read as a
  // standard error.
  EXPECT_EQ(outcome.errorCode, QorDataStructs::QorAzureStorageError);
  EXPECT_EQ(outcome.position, 2u) << "the records of block 1 keep their ids";
  EXPECT_EQ(outcome.bytes, 40u);
  EXPECT_EQ(outcome.ids[1].GetRecordIndex(), 2u);
  EXPECT_EQ(state_->uploads, 2) << "nothing after the failed block";
  EXPECT_EQ(Stats().PluginCounter16, 2u) << "the failed block is counted too";

  state_->failUploadsFrom = 0;
  const auto next = WriteBatch(*datastore, MakeBatch({20}, 7));
  EXPECT_TRUE(next.full) << "no record after a failed block: indexes are never handed out twice";
  EXPECT_EQ(next.position, 0u);
  EXPECT_EQ(next.errorCode, 0u);

  // The mirror names block 1 only; a restore would commit the same.
  EXPECT_EQ(datastore->Metadata().GetBlockIds(), std::vector<std::string>{BlockIdFromNumber(1)});
  datastore->Commit();
  const std::vector<std::string> committed = state_->CommittedIds();
  EXPECT_EQ(committed.back(), BlockIdFromNumber(1)) << "the list holds the confirmed block, no empty id";
  ProtectedDatastore<QorDataStructs::QorRecordRawMetadata> reader(CloudParameters(1 << 20, 40, Path()),
                                                                  QorTest::FakeBlobFactory(state_), session_, &stats_);
  const auto metadata = reader.ReadFullMetadata();
  ASSERT_EQ(metadata->RecordsStored.GetCount(), 2u);
  for (uint16_t index = 1; index <= 2; ++index) {
    const auto entry = metadata->RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>();
    std::vector<uint8_t> bytes(entry.DataSize);
    reader.ReadData(entry.DataOffset, entry.DataSize, bytes.data());
    EXPECT_EQ(bytes, QorCloudTest::RecordBytes(batch, index - 1u)) << "record " << index;
  }
}

// Until its first commit a datastore has no blob, so a commit that fails
// for any reason but the storage's "not found" must not read as a missing
// datastore: callers take 56 for a datastore that is gone for good.
TEST_F(ActiveDatastoreTest, ACommitThatFailsIsAStorageFailureAndCanBeTriedAgain) {
  using QorAzureStorage::StorageException;
  struct Case {
    const char* name;
    bool atTheList;  // else at the first metadata block
    StorageException failure;
    uint64_t code;
  };
  const std::vector<Case> cases = {
      {"reset at a metadata block", false,
       StorageException(QorAzureStorage::TransportFailure::Other, "PUT failed: Connection reset by peer"), 58},
      {"reset at the block list", true,
       StorageException(QorAzureStorage::TransportFailure::Other, "PUT failed: Connection reset by peer"), 58},
      {"refused connection at the block list", true,
       StorageException(QorAzureStorage::TransportFailure::Refused, "PUT failed: Couldn't connect to server"), 58},
      {"refusal at the block list", true, StorageException(403, "AuthorizationFailure", "denied"), 58},
      // The storage says it is not there: the container is gone.
      {"container gone at the block list", true,
       StorageException(404, "ContainerNotFound", "The specified container does not exist."), 56},
  };
  uint64_t number = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<QorTest::FakeBlobState>();
    auto datastore = Make(1 << 20, 64, number++);
    const RecordBatch batch = MakeBatch({40, 40});
    ASSERT_EQ(WriteBatch(*datastore, batch).errorCode, 0u);
    if (c.atTheList) {
      state_->listCommitFailures.push_back(c.failure);
    } else {
      state_->failures.push_back(c.failure);
    }
    try {
      datastore->Commit();
      ADD_FAILURE() << "the commit succeeded";
    } catch (const QorCore::DatastoreException& e) {
      EXPECT_EQ(static_cast<uint64_t>(e.GetErrorCode()), c.code) << e.what();
    }
    EXPECT_FALSE(datastore->IsCommitted());
    EXPECT_EQ(state_->blockListCommits, 0);
    EXPECT_TRUE(std::filesystem::exists(datastore->Metadata().FilePath())) << "the mirror stays for another try";

    // The records were never lost: the next commit stores them.
    datastore->Commit();
    ProtectedDatastore<QorDataStructs::QorRecordRawMetadata> reader(
        CloudParameters(1 << 20, 64, Path(), number - 1), QorTest::FakeBlobFactory(state_), session_, &stats_);
    const auto metadata = reader.ReadFullMetadata();
    ASSERT_EQ(metadata->RecordsStored.GetCount(), 2u);
    std::vector<uint8_t> second(40);
    reader.ReadData(40, 40, second.data());
    EXPECT_EQ(second, QorCloudTest::RecordBytes(batch, 1));
  }
}

TEST_F(ActiveDatastoreTest, UglyRecordsAreRefusedBeforeAnyUpload) {
  ActiveDatastore<QorDataStructs::QorUglyRecordMetadata> ugly(
      CloudParameters(1 << 20, 64, Path(), 5, 2), QorTest::FakeBlobFactory(state_), session_, &stats_,
      std::make_shared<QorMisc::Filesystem::FileFactory>(), clock_);
  std::vector<QorDataStructs::QorUglyRecordMetadata> records(1);
  records[0].DataSize = 10;
  std::vector<uint8_t> data(10, 1);
  std::vector<QorDataStructs::QorRecordId> ids(1);
  uint64_t position = 0;
  uint64_t bytes = 0;
  bool full = false;
  EXPECT_THROW(ugly.WriteRecords(data.data(), records.data(), 1, ids.data(), position, bytes, full), std::logic_error);
  EXPECT_EQ(state_->uploads, 0);
  EXPECT_EQ(position, 0u);
  ugly.Commit();
  const std::vector<uint8_t> content = state_->Content();
  ASSERT_EQ(content.size(), 47u) << "an ugly datastore commits an empty metadata";
  EXPECT_EQ(content[20], 2u) << "record type 2";
}

}  // namespace
}  // namespace QorAzure
