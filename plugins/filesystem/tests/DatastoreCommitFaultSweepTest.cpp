// A datastore's files under a fail-the-n-th-call sweep: each file call of a
// commit, of a rewrite (erasing records) and of the recovery that finishes an
// interrupted rewrite fails once, a failed write also lands torn, and the
// power fails right after. A reader through a clean factory then finds the old
// datastore or the new one, never a mix; what a call returned is there. A
// deletion cut the same way leaves, once the next start has cleaned up, the
// whole datastore or nothing of it.

#include "plugins/filesystem/DatastoreFilesRewrite.h"
#include "plugins/filesystem/FileActiveDatastore.h"
#include "plugins/filesystem/FileDatastoreFactory.h"
#include "plugins/filesystem/FileMutableDatastore.h"
#include "plugins/filesystem/FileProtectedDatastore.h"
#include "plugins/filesystem/OpenFileLimit.h"
#include "plugins/filesystem/tests/FilesystemTestSupport.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/tests/support/FaultSweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <unordered_set>

namespace DatastoreCommitFaultSweepNames {

using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::QorRecordRawMetadata;
using QorFilesystem::FileDatastoreParameters;
using QorFilesystemTest::RecordBatch;

const RecordBatch kSweepBatch({10, 20, 30, 40, 50});
const boost::uuids::uuid kSweepSession = QorFilesystemTest::SessionId(5);

FileDatastoreParameters SweepParameters() {
  FileDatastoreParameters parameters;
  parameters.StorageLocationId = 1;
  parameters.InstanceId = 1;
  parameters.DatastoreNumber = 1;
  parameters.RecordType = 1;
  parameters.MaxDatastoreSize = 1 << 20;
  return parameters;
}

QorFilesystem::DatastoreFilePaths SweepPaths(const std::filesystem::path& directory) {
  return {SweepParameters(), directory / "data", directory / "metadata"};
}

// Outlives every datastore of the sweep that counts into it.
QorFilesystemTest::SessionStatsOnly& SweepStats() {
  static QorFilesystemTest::SessionStatsOnly stats;
  return stats;
}

QorRecordId SweepRecord(uint16_t index) { return QorRecordId::Make(1, 1, 1, index, 1); }

// Writes the five records into a new datastore and commits it; with
// `commit` false it stays uncommitted.
void SweepMakeDatastore(const std::filesystem::path& directory, std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
                        bool commit = true) {
  QorFilesystem::FileActiveDatastore<QorRecordMetadata> active(directory / "data", directory / "metadata",
                                                               SweepParameters(), kSweepSession, &SweepStats(),
                                                               std::move(files));
  std::vector<QorRecordId> ids(kSweepBatch.records.size());
  uint64_t position = 0;
  uint64_t bytes = 0;
  bool full = false;
  active.WriteRecords(kSweepBatch.data.data(), kSweepBatch.records.data(), kSweepBatch.records.size(), ids.data(),
                      position, bytes, full);
  if (commit) active.Commit();
}

std::unique_ptr<QorFilesystem::FileMutableDatastore<QorRecordRawMetadata>> SweepOpenMutable(
    const std::filesystem::path& directory, std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
    QorFilesystem::PatchedMetadataFiles& patched) {
  return std::make_unique<QorFilesystem::FileMutableDatastore<QorRecordRawMetadata>>(
      directory / "data", directory / "metadata", SweepParameters(), nullptr, kSweepSession, &SweepStats(), std::move(files),
      patched, true);
}

// Record 2's count to 0, so that an erase takes it; durable.
void SweepReleaseRecordTwo(const std::filesystem::path& directory) {
  auto files = std::make_shared<QorMisc::Filesystem::FileFactory>();
  QorFilesystem::PatchedMetadataFiles patched(files);
  auto datastore = SweepOpenMutable(directory, files, patched);
  QorDataStructs::DatastoreMetadata source = *datastore->ReadFullMetadata();
  source.RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount = 0;
  datastore->UpdateRecordsMetadata({2}, source);
  patched.Release(SweepParameters().GetDatastoreId().ToUInt64());
}

// The records a reader finds through a clean factory, each checked against
// what was written; nullopt when there is no datastore to read (never
// committed, or damaged).
std::optional<std::vector<uint16_t>> SweepReadBack(const std::filesystem::path& directory) {
  try {
    QorFilesystem::FileProtectedDatastore datastore(directory / "data", directory / "metadata", SweepParameters(),
                                                    nullptr, kSweepSession, &SweepStats(),
                                                    std::make_shared<QorMisc::Filesystem::FileFactory>());
    std::vector<uint16_t> indexes;
    for (const auto& [index, holder] : datastore.ReadFullMetadata()->RecordsStored) {
      const QorRecordRawMetadata entry = holder.Get<QorRecordRawMetadata>();
      std::vector<uint8_t> data(entry.DataSize);
      datastore.ReadData(entry.DataOffset, entry.DataSize, data.data());
      EXPECT_EQ(data, kSweepBatch.Data(index - 1)) << "record " << index;
      indexes.push_back(index);
    }
    return indexes;
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_TRUE(e.GetErrorCode() == QorDataStructs::QorDatastoreCorrupted ||
                e.GetErrorCode() == QorDataStructs::QorDatastoreDoesNotExist)
        << e.what();
    return std::nullopt;
  }
}

// What a rewrite or its recovery leaves once a reader opened the datastore.
std::vector<std::string> SweepLeftovers(const std::filesystem::path& directory) {
  const auto paths = SweepPaths(directory);
  std::vector<std::string> found;
  for (const auto& path : {paths.UpdatedData(), paths.UpdatedMetadata(), paths.BackupData(), paths.BackupMetadata()}) {
    if (std::filesystem::exists(path)) found.push_back(path);
  }
  return found;
}

const std::vector<uint16_t> kAllRecords = {1, 2, 3, 4, 5};
const std::vector<uint16_t> kWithoutTwo = {1, 3, 4, 5};

TEST(DatastoreCommitFaultSweepTest, ACommitThatReturnedIsWholeAndOneThatDidNotNeverReadsAsPartOfIt) {
  bool committed = false;
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path&) { committed = false; };
  sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
    SweepMakeDatastore(directory, files);
    committed = true;
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
    const auto found = SweepReadBack(directory);
    if (committed || !step.Fired) {
      ASSERT_TRUE(found.has_value()) << "a commit that returned is gone";
      EXPECT_EQ(*found, kAllRecords);
    } else if (found) {
      EXPECT_EQ(*found, kAllRecords);
    }
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 8u);
}

TEST(DatastoreCommitFaultSweepTest, ARewriteLeavesTheOldOrTheNewDatastoreAndTheNewOneOnceItReturned) {
  bool erased = false;
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path& directory) {
    erased = false;
    SweepMakeDatastore(directory, std::make_shared<QorMisc::Filesystem::FileFactory>());
    SweepReleaseRecordTwo(directory);
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
    QorFilesystem::PatchedMetadataFiles patched(files);
    SweepOpenMutable(directory, files, patched)->EraseRecords({SweepRecord(2)});
    erased = true;
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
    const auto found = SweepReadBack(directory);
    ASSERT_TRUE(found.has_value()) << "neither the old nor the new datastore";
    if (erased || !step.Fired) {
      EXPECT_EQ(*found, kWithoutTwo);
    } else {
      EXPECT_TRUE(*found == kAllRecords || *found == kWithoutTwo);
    }
    EXPECT_EQ(SweepLeftovers(directory), std::vector<std::string>{});
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 10u);
}

// A rewrite cut after its commit point (the power went once the data file
// was backed up): the next open finishes it. That recovery fails at any of
// its calls and the power goes again; the open after that still finishes it.
TEST(DatastoreCommitFaultSweepTest, TheRecoveryOfACommittedRewriteFinishesItWhicheverOfItsCallsFails) {
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path& directory) {
    SweepMakeDatastore(directory, std::make_shared<QorMisc::Filesystem::FileFactory>());
    SweepReleaseRecordTwo(directory);
    // Every rename of the new data file into place fails: the rewrite
    // commits, cannot finish, and neither can the recovery of this process.
    auto files = std::make_shared<QorTest::FaultInjectingFileFactory>(
        std::make_shared<QorMisc::Filesystem::FileFactory>(), QorTest::DirectoryEntries::DurableAfterSync);
    files->InjectFault({.operation = QorTest::FileFault::Rename,
                        .pathPart = SweepPaths(directory).UpdatedData() + " to",
                        .times = 0});
    {
      QorFilesystem::PatchedMetadataFiles patched(files);
      try {
        SweepOpenMutable(directory, files, patched)->EraseRecords({SweepRecord(2)});
      } catch (const QorMisc::FilesystemException&) {
      }
    }
    files->SimulateCrash();
    ASSERT_TRUE(std::filesystem::exists(SweepPaths(directory).BackupData()));
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
      QorFilesystem::FileProtectedDatastore datastore(directory / "data", directory / "metadata", SweepParameters(),
                                                    nullptr, kSweepSession, &SweepStats(), files);
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep&, bool) {
    const auto found = SweepReadBack(directory);
    ASSERT_TRUE(found.has_value()) << "the committed rewrite was lost";
    EXPECT_EQ(*found, kWithoutTwo);
    EXPECT_EQ(SweepLeftovers(directory), std::vector<std::string>{});
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 4u);
}

FileDatastoreParameters SweepParametersOf(uint32_t number) {
  FileDatastoreParameters parameters = SweepParameters();
  parameters.DatastoreNumber = number;
  return parameters;
}

// Writes kSweepBatch's records [first, first + count) into the datastore.
void SweepWriteRange(QorFilesystem::FileActiveDatastore<QorRecordMetadata>& active, size_t first, size_t count) {
  size_t offset = 0;
  for (size_t i = 0; i < first; ++i) offset += kSweepBatch.records[i].DataSize;
  std::vector<QorRecordId> ids(count);
  uint64_t position = 0;
  uint64_t bytes = 0;
  bool full = false;
  active.WriteRecords(kSweepBatch.data.data() + offset, kSweepBatch.records.data() + first, count, ids.data(),
                      position, bytes, full);
  ASSERT_EQ(position, count);
}

// Datastore `number`'s records as a reader finds them (see SweepReadBack).
std::optional<std::vector<uint16_t>> SweepReadBackOf(const std::filesystem::path& directory, uint32_t number) {
  try {
    QorFilesystem::FileProtectedDatastore datastore(directory / "data", directory / "metadata",
                                                    SweepParametersOf(number), nullptr, kSweepSession, &SweepStats(),
                                                    std::make_shared<QorMisc::Filesystem::FileFactory>());
    std::vector<uint16_t> indexes;
    for (const auto& [index, holder] : datastore.ReadFullMetadata()->RecordsStored) {
      const QorRecordRawMetadata entry = holder.Get<QorRecordRawMetadata>();
      std::vector<uint8_t> data(entry.DataSize);
      datastore.ReadData(entry.DataOffset, entry.DataSize, data.data());
      EXPECT_EQ(data, kSweepBatch.Data(index - 1)) << "datastore " << number << " record " << index;
      indexes.push_back(index);
    }
    return indexes;
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_TRUE(e.GetErrorCode() == QorDataStructs::QorDatastoreCorrupted ||
                e.GetErrorCode() == QorDataStructs::QorDatastoreDoesNotExist)
        << e.what();
    return std::nullopt;
  }
}

// Three datastores whose files share a limit of two: every write after the
// first of a datastore opens its files again and closes another's (a close
// that syncs). Whichever call fails, and the power fails right after, every
// commit that returned reads back with all records of both writes.
TEST(DatastoreCommitFaultSweepTest, DatastoresWhoseFilesCloseWhileIdleLoseNoRecordOfACommitThatReturned) {
  constexpr uint32_t kDatastores = 3;
  std::vector<bool> committed(kDatastores + 1, false);
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path&) { committed.assign(kDatastores + 1, false); };
  sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
    auto limit = std::make_shared<QorFilesystem::OpenFileLimit>(2);
    std::vector<std::unique_ptr<QorFilesystem::FileActiveDatastore<QorRecordMetadata>>> datastores;
    for (uint32_t number = 1; number <= kDatastores; ++number) {
      datastores.push_back(std::make_unique<QorFilesystem::FileActiveDatastore<QorRecordMetadata>>(
          directory / "data", directory / "metadata", SweepParametersOf(number), kSweepSession, &SweepStats(), files,
          limit));
      SweepWriteRange(*datastores.back(), 0, 2);
    }
    for (auto& datastore : datastores) SweepWriteRange(*datastore, 2, 3);
    for (uint32_t number = 1; number <= kDatastores; ++number) {
      datastores[number - 1]->Commit();
      committed[number] = true;
    }
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
    for (uint32_t number = 1; number <= kDatastores; ++number) {
      const auto found = SweepReadBackOf(directory, number);
      if (committed[number] || !step.Fired) {
        ASSERT_TRUE(found.has_value()) << "the commit of datastore " << number << " returned, and it is gone";
        EXPECT_EQ(*found, kAllRecords) << "datastore " << number;
      } else if (found) {
        EXPECT_EQ(*found, kAllRecords) << "datastore " << number;
      }
    }
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 20u);
}

// Both files of the sweep's datastore that are still there, after the start
// that follows the crash ran the factory's clean-up.
std::vector<std::string> SweepFilesAfterStart(const std::filesystem::path& directory) {
  QorMisc::StorageLocationParameters location;
  location.Id = 1;
  location.DataPath = directory / "data";
  location.MetadataPath = directory / "metadata";
  QorMisc::DatastoreConfiguration configuration;
  configuration.InstanceId = 1;
  configuration.DatastoreMaxSize = SweepParameters().MaxDatastoreSize;
  QorFilesystem::FileDatastoreFactory(configuration, {location}, {}).RemoveAbandonedActiveDatastores();
  const auto paths = SweepPaths(directory);
  std::vector<std::string> found;
  for (const auto& path : {paths.Data, paths.Metadata}) {
    if (std::filesystem::exists(path)) found.push_back(path);
  }
  return found;
}

// A deletion that returned leaves nothing; one that did not leaves the whole
// datastore or, once the next start cleaned up, nothing: never a data file
// that no metadata names (its space would be lost for good) nor metadata
// whose records' data is gone.
TEST(DatastoreCommitFaultSweepTest, ADeletionLeavesTheWholeDatastoreOrNothingOfItAfterTheNextStart) {
  bool deleted = false;
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path& directory) {
    deleted = false;
    SweepMakeDatastore(directory, std::make_shared<QorMisc::Filesystem::FileFactory>());
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
    QorFilesystem::PatchedMetadataFiles patched(files);
    SweepOpenMutable(directory, files, patched)->Delete();
    deleted = true;
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
    // Before the start cleans up, a datastore that opens has all its records
    // (SweepReadBack checks each one's data); one that does not open says so
    // with its error code.
    if (const auto before = SweepReadBack(directory)) {
      EXPECT_EQ(*before, kAllRecords);
    }
    const std::vector<std::string> left = SweepFilesAfterStart(directory);
    const auto found = SweepReadBack(directory);
    if (deleted || !step.Fired) {
      EXPECT_EQ(left, std::vector<std::string>{}) << "a deletion that returned left files";
    } else if (!left.empty()) {
      EXPECT_EQ(left.size(), 2u) << "half a datastore is left";
      ASSERT_TRUE(found.has_value()) << "the datastore's files are there and do not read";
      EXPECT_EQ(*found, kAllRecords);
    }
    if (left.empty()) {
      EXPECT_FALSE(found.has_value());
    }
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 4u);
}

}  // namespace DatastoreCommitFaultSweepNames
