// The active datastore's local mirror: its file checks, the check against
// the blob's blocks, and what failures and interrupted flushes leave.
#include "plugins/azure/ActiveDatastoreMetadata.h"
#include "plugins/azure/ActiveDatastoreMetadataFile.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/CloudCrashPoints.h"
#include "plugins/azure/DatastoreBase.h"
#include "plugins/azure/tests/FakeBlobReference.h"
#include "plugins/azure/tests/MirrorTestRecords.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"
#include "platform/crash/CrashPoints.h"
#include "server/foundation/errors/FormatString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "server/foundation/util/Crc16.h"

namespace QorAzure {
namespace {

using Mirror = ActiveDatastoreMetadata<QorDataStructs::QorRecordRawMetadata>;

// Keeps what outlives a mirror: the directory with its file, and the fake blob with its blocks.
// Dropping a mirror and calling Open() again therefore acts as a restart.
class ActiveDatastoreMetadataTest : public ::testing::Test {
 protected:
  // The last argument ignores the duration it is given, so the waits handed to it take no time.
  ActiveDatastoreMetadataTest()
      : state_(std::make_shared<QorTest::FakeBlobState>()),
        files_(std::make_shared<QorTest::FaultInjectingFileFactory>()),
        base_(QorTest::MirrorTestParameters(Path()), QorTest::FakeBlobFactory(state_), boost::uuids::uuid{}, nullptr,
              [](std::chrono::milliseconds) {}) {}

  std::string Path() const { return (directory_.Path() / "active").string(); }
  // The listing callback captures this fixture, so a mirror must not outlive it.
  std::unique_ptr<Mirror> Open() {
    return std::make_unique<Mirror>(Path(), base_.BlobName(), [this] { return base_.ListAllBlocks("Test:List"); },
                                    files_);
  }
  // Uploads block `number` to the fake blob and records it in the mirror.
  void Upload(Mirror& mirror, uint64_t number) {
    // Ids are the Base64 of the number as eight little-endian bytes: 1 gives "AQAAAAAAAAA=" and 2
    // gives "AgAAAAAAAAA=".
    const std::string id = BlockIdFromNumber(number);
    std::vector<uint8_t> data(100, static_cast<uint8_t>(number));
    // Uploaded before it is recorded, because a restore refuses a mirror that names a block the
    // blob does not list.
    base_.Blob()->UploadBlock(id, data, "");
    mirror.AddBlock(number, id);
  }
  // A mirror with two confirmed blocks, one record each, flushed.
  void WriteTwoBlocks() {
    auto mirror = Open();
    mirror->SetParameters(QorTest::MirrorTestParameters(Path()));
    for (uint16_t index = 1; index <= 2; ++index) {
      Upload(*mirror, mirror->NextBlockNumber());
      mirror->AddWrittenRecord(QorTest::MirrorTestEntry(index));
      mirror->AddDataSize(100);
    }
    mirror->Flush();
  }
  // The same two-block state again, over the blocks the blob already has.
  void WriteTwoBlocksAgain() {
    auto mirror = Open();
    mirror->SetParameters(QorTest::MirrorTestParameters(Path()));
    for (uint16_t index = 1; index <= 2; ++index) {
      // Numbering starts at 1 again when the mirror's file is gone, so these ids match the blocks
      // already in the blob.
      const uint64_t number = mirror->NextBlockNumber();
      mirror->AddBlock(number, BlockIdFromNumber(number));
      mirror->AddWrittenRecord(QorTest::MirrorTestEntry(index));
      mirror->AddDataSize(100);
    }
    mirror->Flush();
  }
  std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Returns 0 if the mirror opens, otherwise the error code, with the text left in last_. A later
  // success does not clear last_, so read it only after a nonzero result.
  uint64_t ErrorOfOpen() {
    try {
      Open();
    } catch (const QorCore::DatastoreException& e) {
      last_ = e.what();
      return e.GetErrorCode();
    }
    return 0;
  }

  // Members are initialised in this order, and base_ uses both Path() and state_, so it must stay
  // below directory_ and state_.
  QorTest::TempDirectory directory_;
  std::shared_ptr<QorTest::FakeBlobState> state_;
  std::shared_ptr<QorTest::FaultInjectingFileFactory> files_;
  DatastoreBase<QorDataStructs::QorRecordMetadata> base_;
  std::string last_;
};

TEST_F(ActiveDatastoreMetadataTest, ARestoreContinuesWhereTheFlushLeftOff) {
  WriteTwoBlocks();
  auto restored = Open();
  EXPECT_TRUE(restored->IsRestored());
  EXPECT_EQ(restored->GetDataSize(), 200u);
  EXPECT_EQ(restored->GetRecordCount(), 2u);
  EXPECT_EQ(restored->GetParameters().ActiveDatastoresPath, Path());
  EXPECT_EQ(restored->GetParameters().ParallelWriteThreads, 4u);
  EXPECT_EQ(restored->GetBlockIds(), (std::vector<std::string>{"AQAAAAAAAAA=", "AgAAAAAAAAA="}));
  EXPECT_EQ(restored->NextBlockNumber(), 3u);

  // Record 2 goes from one reference to two. Record 9 is not in this datastore and is passed over
  // without an error, and record 1 keeps its count.
  restored->AddRecordReferences({QorDataStructs::QorRecordId::ForDatastore(base_.GetDatastoreId(), 2),
                                 QorDataStructs::QorRecordId::ForDatastore(base_.GetDatastoreId(), 9)});
  EXPECT_EQ(restored->GetRecords().RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().RefCount, 2);
  EXPECT_EQ(restored->GetRecords().RecordsStored.At(1).Get<QorDataStructs::QorRecordRawMetadata>().RefCount, 1);
}

TEST_F(ActiveDatastoreMetadataTest, AnUnconfirmedBlockKeepsTheConfirmedOnesAfterIt) {
  auto mirror = Open();
  mirror->SetParameters(QorTest::MirrorTestParameters(Path()));
  // Takes number 1 and never confirms it, as when an upload fails. The uploads then get 2 and 3,
  // and the restored list keeps an empty string in the first place so that the positions still
  // match the numbers.
  const uint64_t failed = mirror->NextBlockNumber();
  EXPECT_EQ(failed, 1u);
  Upload(*mirror, mirror->NextBlockNumber());
  Upload(*mirror, mirror->NextBlockNumber());
  mirror->Flush();
  auto restored = Open();
  EXPECT_EQ(restored->GetBlockIds(), (std::vector<std::string>{"", "AgAAAAAAAAA=", "AwAAAAAAAAA="}));
  EXPECT_EQ(restored->NextBlockNumber(), 4u);
}

TEST_F(ActiveDatastoreMetadataTest, DamagedFilesAreRefusedAsCorrupt) {
  WriteTwoBlocks();
  const std::string path = Open()->FilePath();
  const std::vector<uint8_t> good = FileBytes(path);
  ActiveDatastoreMetadataFile decoded;
  // Shows that the undamaged bytes decode, so each refusal below is due to its damage.
  ASSERT_EQ(ActiveDatastoreMetadataFile::Decode(good, decoded), ActiveDatastoreMetadataFile::DecodeError::None);

  // Rebuilds a file with a valid size and CRC around a damaged body.
  auto resealed = [](std::vector<uint8_t> bytes) {
    ActiveDatastoreMetadataFileHeader header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    header.TotalSize = bytes.size();
    // The checksum leaves out the first 16 bytes. Without a matching size and checksum, the
    // damaged bodies would be refused as a mismatch and never reach the structure checks.
    header.Crc = Crc16Xmodem(bytes.data() + 16, bytes.size() - 16);
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
  };
  auto lastByteChanged = good;
  lastByteChanged.back() ^= 1;
  auto appended = good;
  appended.push_back(0);
  // Cutting one byte leaves the last 75-byte entry with 74.
  auto partialEntry = resealed(std::vector<uint8_t>(good.begin(), good.end() - 1));
  auto zeroIndex = good;
  // The two entries close the file, so the first starts 150 bytes before the end. Its first two
  // bytes hold the index.
  const size_t firstEntry = good.size() - 2 * 75;
  zeroIndex[firstEntry] = 0;
  zeroIndex[firstEntry + 1] = 0;
  zeroIndex = resealed(zeroIndex);
  // A body cut inside the path string: no terminator before the end.
  auto unterminated = good;
  unterminated.resize(62 + 3);
  unterminated = resealed(unterminated);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Damage that was not resealed is reported as a checksum mismatch, and resealed damage as an
  // invalid structure. The 15-byte file is too short for its header, so it too counts as
  // structure.
  const std::vector<Case> cases = {
      {"last byte changed", lastByteChanged, "Active datastore metadata is corrupted. Checksum mismatch detected."},
      {"bytes appended", appended, "Active datastore metadata is corrupted. Checksum mismatch detected."},
      {"shorter than its header", std::vector<uint8_t>(good.begin(), good.begin() + 15),
       "Active datastore metadata is corrupted. Invalid structure detected."},
      {"partial entry", partialEntry, "Active datastore metadata is corrupted. Invalid structure detected."},
      {"entry of index 0", zeroIndex, "Active datastore metadata is corrupted. Invalid structure detected."},
      {"unterminated path", unterminated, "Active datastore metadata is corrupted. Invalid structure detected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, c.bytes);
    EXPECT_EQ(ErrorOfOpen(), 57u);
    EXPECT_EQ(last_.rfind(c.text, 0), 0u) << last_;
  }
  WriteBytes(path, {});
  EXPECT_FALSE(Open()->IsRestored()) << "an empty file is an absent one";
}

TEST_F(ActiveDatastoreMetadataTest, StoredBlocksMustBeListedByTheBlob) {
  WriteTwoBlocks();
  // Removes the second block, so the first is still found and the message must name the second.
  state_->blocks.erase(state_->blocks.begin() + 1);
  EXPECT_EQ(ErrorOfOpen(), 57u);
  EXPECT_EQ(last_.rfind("Block with id AgAAAAAAAAA= that is present in stored metadata is absent in cloud.", 0), 0u);

  state_->blocks.clear();
  EXPECT_EQ(ErrorOfOpen(), 57u) << "a blob that does not exist lists no block";

  // A transient failure of the listing is retried; another one keeps the file.
  std::filesystem::remove(std::filesystem::path(Path()) / base_.BlobName());
  // With the file gone the mirror starts empty and uploads blocks 1 and 2 again to the cleared
  // blob.
  WriteTwoBlocks();
  state_->failures.push_back(QorAzureStorage::StorageException(503, "ServerBusy", "busy"));
  EXPECT_TRUE(Open()->IsRestored());
  state_->exists = true;
  state_->failures.push_back(QorAzureStorage::StorageException(403, "AuthorizationFailure", "denied"));
  // A listing that fails has its own code, 58, apart from the 57 for a mirror that contradicts the
  // blob. The mirror cannot be judged without the list, so its file must stay.
  EXPECT_EQ(ErrorOfOpen(), 58u);
  EXPECT_TRUE(Open()->IsRestored()) << "the file survived the failed listing";
}

TEST_F(ActiveDatastoreMetadataTest, FlushFailuresHaveTheirCodesAndLeaveTheLastState) {
  WriteTwoBlocks();
  struct Case {
    const char* name;
    QorTest::FaultRule rule;
    uint64_t code;
  };
  // A flush writes a ".tmp" file, syncs it and renames it over the old one. Each fault hits one of
  // these steps, and none may touch the previous file.
  const std::vector<Case> cases = {
      {"open", {QorTest::FileFault::Open, ".tmp"}, 63},
      {"torn write", {QorTest::FileFault::Write, ".tmp", 0, 1, EIO, 40}, 62},
      {"sync", {QorTest::FileFault::Flush, ".tmp"}, 64},
      {"rename", {QorTest::FileFault::Rename, ".tmp"}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mirror = Open();
    Upload(*mirror, mirror->NextBlockNumber());
    mirror->AddWrittenRecord(QorTest::MirrorTestEntry(3));
    files_->InjectFault(c.rule);
    try {
      mirror->Flush();
      ADD_FAILURE() << "flush passed";
    } catch (const QorCore::DatastoreException& e) {
      EXPECT_EQ(static_cast<uint64_t>(e.GetErrorCode()), c.code);
    }
    // The fault has to be lifted before the mirror is opened again, so that the restore is judged
    // on the files alone.
    files_->ClearFaults();
    files_->SimulateCrash();
    auto restored = Open();
    EXPECT_EQ(restored->GetRecordCount(), 2u) << "the state of the last flush";
    // The third block is in the blob but not in the restored mirror: blocks that only the blob
    // knows do not stop a restore.
    EXPECT_EQ(restored->GetBlockCounter(), 2u);
  }
  auto mirror = Open();
  mirror->AddWrittenRecord(QorTest::MirrorTestEntry(3));
  mirror->Flush();
  files_->SimulateCrash();
  EXPECT_EQ(Open()->GetRecordCount(), 3u) << "a completed flush survives a crash";
}

TEST_F(ActiveDatastoreMetadataTest, ZeroKeysAndUglyRecordsAreRefused) {
  auto mirror = Open();
  mirror->SetParameters(QorTest::MirrorTestParameters(Path()));
  auto zero = QorTest::MirrorTestEntry(1);
  zero.Key = {};
  try {
    mirror->AddWrittenRecord(zero);
    ADD_FAILURE() << "accepted";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCorrupted);
  }
  ActiveDatastoreMetadata<QorDataStructs::QorUglyRecordRawMetadata> ugly(
      Path(), "ugly", [] { return std::vector<QorAzureStorage::BlockInfo>{}; }, files_);
  QorDataStructs::QorUglyRecordRawMetadata entry;
  entry.Index = 1;
  // One nonzero key byte keeps the zero-key check from being what refuses this record.
  reinterpret_cast<uint8_t*>(&entry.Key)[0] = 1;
  EXPECT_THROW(ugly.AddWrittenRecord(entry), std::logic_error);
}

TEST_F(ActiveDatastoreMetadataTest, AProcessKilledInsideFlushLeavesTheOldOrTheNewState) {
  WriteTwoBlocks();
  struct Case {
    uint32_t point;
    uint64_t records;  // what a restore finds afterwards
  };
  // Until the rename, the old file with two records is still in place; after it, the new one with
  // three is.
  const std::vector<Case> cases = {
      {CrashPoints::MirrorFlushWritten, 2},
      {CrashPoints::MirrorFlushSynced, 2},
      {CrashPoints::MirrorFlushRenamed, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // The child process is the one that dies. The parent keeps its own environment and goes on to
    // examine the files left behind.
    const QorTest::ChildResult result = QorTest::RunInChild([&] {
      auto mirror = Open();
      mirror->AddWrittenRecord(QorTest::MirrorTestEntry(3));
      mirror->AddDataSize(100);
      // Arms the point as "point:hit". The earlier flushes have already raised the count, so one
      // more than the current count makes the coming flush stop there.
      const std::string armed =
          QorMisc::FormatString("%d:%d", c.point, GetCrashPointHitCount(c.point) + 1);
      setenv("QOR_CRASH_POINT", armed.c_str(), 1);
      ReloadCrashPointsFromEnvironment();
      mirror->Flush();
    });
    ASSERT_TRUE(result.exited);
    // The special exit code tells a stop at the crash point from a child that ran to its end.
    ASSERT_EQ(result.exitCode, QorCrashPointExitCode) << "the child passed the crash point";
    auto restored = Open();
    EXPECT_TRUE(restored->IsRestored());
    EXPECT_EQ(restored->GetRecordCount(), c.records);
    // Size and records are stored by the same flush, so they must agree: 200 for two records, 300
    // for three.
    EXPECT_EQ(restored->GetDataSize(), 100u * c.records);
    EXPECT_EQ(restored->GetBlockIds().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(restored->FilePath() + ".tmp")) << "the restore removed the half flush";
    // Back to the two-record state for the next case.
    std::filesystem::remove(restored->FilePath());
    // The blob still has both blocks, so they only need recording, not uploading.
    WriteTwoBlocksAgain();
  }
}

}  // namespace
}  // namespace QorAzure
