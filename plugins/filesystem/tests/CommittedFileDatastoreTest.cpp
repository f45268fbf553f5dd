#include "plugins/filesystem/DatastoreFilesRewrite.h"
#include "plugins/filesystem/FileActiveDatastore.h"
#include "plugins/filesystem/FileMutableDatastore.h"
#include "plugins/filesystem/FileProtectedDatastore.h"
#include "plugins/filesystem/tests/FilesystemTestSupport.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LargestAllocation.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <tuple>

using QorDataStructs::DatastoreMetadata;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::QorRecordRawMetadata;
using QorFilesystem::FileDatastoreParameters;
using QorFilesystem::FileProtectedDatastore;
using QorFilesystemTest::ReadField;
using QorFilesystemTest::RecordBatch;
using MutableDatastore = QorFilesystem::FileMutableDatastore<QorRecordRawMetadata>;

using QorFilesystemTest::FirstLine;

namespace {

namespace fs = std::filesystem;

uint64_t ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const QorMisc::QorException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

class CommittedFileDatastoreTest : public ::testing::Test {
 protected:
  CommittedFileDatastoreTest() : batch_({10, 20, 30, 40, 50}) {}

  FileDatastoreParameters Parameters() const {
    FileDatastoreParameters parameters;
    parameters.StorageLocationId = 1;
    parameters.InstanceId = 1;
    parameters.DatastoreNumber = 1;
    parameters.RecordType = 1;
    parameters.MaxDatastoreSize = 1 << 20;
    return parameters;
  }
  fs::path DataRoot() const { return directory_.Path() / "data"; }
  fs::path MetadataRoot() const { return directory_.Path() / "metadata"; }
  QorFilesystem::DatastoreFilePaths Paths() const { return {Parameters(), DataRoot(), MetadataRoot()}; }
  static QorRecordId Id(uint16_t index) { return QorRecordId::Make(1, 1, 1, index, 1); }

  // Commits the five records; with `commit` false the datastore is left
  // uncommitted (an empty metadata file).
  void MakeDatastore(bool commit = true) {
    QorFilesystem::FileActiveDatastore<QorRecordMetadata> active(DataRoot(), MetadataRoot(), Parameters(), session_,
                                                                 &stats_, files_);
    std::vector<QorRecordId> ids(batch_.records.size());
    uint64_t position = 0;
    uint64_t bytes = 0;
    bool full = false;
    active.WriteRecords(batch_.data.data(), batch_.records.data(), batch_.records.size(), ids.data(), position, bytes,
                        full);
    if (commit) active.Commit();
  }

  std::unique_ptr<FileProtectedDatastore> OpenProtected(std::shared_ptr<DatastoreMetadata> metadata = nullptr) {
    return std::make_unique<FileProtectedDatastore>(DataRoot(), MetadataRoot(), Parameters(), std::move(metadata),
                                                    session_, &stats_, files_);
  }
  std::unique_ptr<MutableDatastore> OpenMutable(const boost::uuids::uuid& session, bool keepOpen = true) {
    return std::make_unique<MutableDatastore>(DataRoot(), MetadataRoot(), Parameters(), nullptr, session, &stats_,
                                              files_, patched_, keepOpen);
  }
  std::unique_ptr<MutableDatastore> OpenMutable() { return OpenMutable(session_); }

  // The stored count of a record, read from the file by a new reader.
  int32_t StoredCount(uint16_t index) {
    return OpenProtected()->ReadFullMetadata()->RecordsStored.At(index).Get<QorRecordRawMetadata>().RefCount;
  }

  // Sets reference counts in the stored metadata.
  void SetRefCounts(const std::vector<std::pair<uint16_t, int32_t>>& counts) {
    auto datastore = OpenMutable();
    DatastoreMetadata source = *datastore->ReadFullMetadata();
    std::unordered_set<uint16_t> indexes;
    for (const auto& [index, count] : counts) {
      source.RecordsStored.At(index).Get<QorRecordRawMetadata>().RefCount = count;
      indexes.insert(index);
    }
    datastore->UpdateRecordsMetadata(indexes, source);
    // Synced and closed, as a compaction of this process would do first:
    // the tests' compactions may run in a child process.
    patched_.Release(Parameters().GetDatastoreId().ToUInt64());
  }

  // Every stored record reads back with the data it was written with;
  // returns the stored indexes.
  std::vector<uint16_t> CheckContent() {
    auto datastore = OpenProtected();
    std::vector<uint16_t> indexes;
    for (const auto& [index, holder] : datastore->ReadFullMetadata()->RecordsStored) {
      const QorRecordRawMetadata entry = holder.Get<QorRecordRawMetadata>();
      std::vector<uint8_t> data(entry.DataSize);
      datastore->ReadData(entry.DataOffset, entry.DataSize, data.data());
      EXPECT_EQ(data, batch_.Data(index - 1)) << "record " << index;
      indexes.push_back(index);
    }
    return indexes;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    const auto paths = Paths();
    for (const auto& path : {paths.UpdatedData(), paths.UpdatedMetadata(), paths.BackupData(), paths.BackupMetadata()}) {
      if (fs::exists(path)) found.push_back(path);
    }
    return found;
  }

  QorTest::TempDirectory directory_;
  QorFilesystemTest::SessionStatsOnly stats_;
  boost::uuids::uuid session_ = QorFilesystemTest::SessionId(3);
  std::shared_ptr<QorTest::FaultInjectingFileFactory> files_ = std::make_shared<QorTest::FaultInjectingFileFactory>();
  QorFilesystem::PatchedMetadataFiles patched_{files_};
  RecordBatch batch_;
};

}  // namespace

TEST_F(CommittedFileDatastoreTest, OpeningNeedsBothFiles) {
  try {
    OpenProtected();
    FAIL() << "opened a datastore without files";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreDoesNotExist);
    EXPECT_EQ(FirstLine(e),
              "Requested datastore metadata file doesn't exist. DS ID 281474976776449 Code FileProtectedDatastore ctor");
  }
  MakeDatastore();
  fs::remove(Paths().Data);
  try {
    OpenMutable();
    FAIL() << "opened a datastore without data file";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreDoesNotExist);
    EXPECT_EQ(FirstLine(e).substr(0, 45), "Requested datastore data file doesn't exist. ");
  }
}

TEST_F(CommittedFileDatastoreTest, ReadsCountTheirBytesForTheSession) {
  MakeDatastore();
  auto datastore = OpenProtected();
  EXPECT_FALSE(datastore->IsActive());
  EXPECT_EQ(CheckContent(), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(stats_.Of(session_).ReadBytes, 150u);
  std::vector<uint8_t> part(7);
  datastore->ReadData(12, 7, part.data());
  EXPECT_EQ(stats_.Of(session_).ReadBytes, 157u);
  EXPECT_EQ(datastore->ModificationTime(),
            static_cast<uint64_t>(QorMisc::Filesystem::FileFactory().GetLastWriteTime(Paths().Data)));
}

TEST_F(CommittedFileDatastoreTest, MetadataAloneNeverMapsTheDataFile) {
  MakeDatastore();
  files_->InjectFault({QorTest::FileFault::Open, Paths().Data, 0, 0});
  auto datastore = OpenProtected();
  EXPECT_EQ(static_cast<unsigned>(datastore->GetHeader().EntryCount), 5u);
  EXPECT_EQ(datastore->ReadFullMetadata()->RecordsStored.GetCount(), 5u);
  uint8_t byte = 0;
  EXPECT_THROW(datastore->ReadData(0, 1, &byte), QorMisc::FilesystemException);
  files_->ClearFaults();
  datastore->ReadData(0, 1, &byte);  // a later call maps it
  EXPECT_EQ(byte, batch_.data[0]);
}

TEST_F(CommittedFileDatastoreTest, GivenMetadataIsUsedWithoutReadingTheFile) {
  MakeDatastore();
  const auto metadata = OpenProtected()->ReadFullMetadata();
  fs::resize_file(Paths().Metadata, 0);
  auto datastore = OpenProtected(metadata);
  EXPECT_EQ(datastore->ReadFullMetadata(), metadata);
  EXPECT_EQ(static_cast<unsigned>(datastore->GetHeader().EntryCount), 5u);
}

TEST_F(CommittedFileDatastoreTest, DamagedMetadataFilesAreReportedNotParsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    uint64_t code;
  };
  const Case cases[] = {
      {"never committed (empty)", [](const std::string& path) { fs::resize_file(path, 0); },
       QorDataStructs::QorDatastoreCorrupted},
      {"cut after the header", [](const std::string& path) { fs::resize_file(path, 100); },
       QorDataStructs::QorDatastoreCorrupted},
      {"cut inside the header", [](const std::string& path) { fs::resize_file(path, 20); },
       QorDataStructs::QorDatastoreCorrupted},
      {"entry count larger than the file",
       [](const std::string& path) {
         std::string bytes = QorTest::ReadWholeFile(path);
         bytes[37] = 9;
         bytes[33] = static_cast<char>(0xA3);  // 9 x 75 = 675
         bytes[34] = 2;
         QorTest::WriteWholeFile(path, bytes);
       },
       QorDataStructs::QorDatastoreCorrupted},
      {"wrong magic",
       [](const std::string& path) {
         std::string bytes = QorTest::ReadWholeFile(path);
         bytes[0] = 'X';
         QorTest::WriteWholeFile(path, bytes);
       },
       QorDataStructs::QorDatastoreCorrupted},
      {"record type 3",
       [](const std::string& path) {
         std::string bytes = QorTest::ReadWholeFile(path);
         bytes[20] = 3;
         QorTest::WriteWholeFile(path, bytes);
       },
       QorDataStructs::QorInvalidOperation},
  };
  MakeDatastore();
  const std::string original = QorTest::ReadWholeFile(Paths().Metadata);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QorTest::WriteWholeFile(Paths().Metadata, original);
    c.damage(Paths().Metadata);
    auto datastore = OpenProtected();
    // Every request fails the same way: a failed load is not remembered.
    EXPECT_EQ(ErrorCodeOf([&] { datastore->ReadFullMetadata(); }), c.code);
    EXPECT_EQ(ErrorCodeOf([&] { datastore->GetHeader(); }), c.code);
  }

  // A datastore dropped before its commit leaves an empty metadata file.
  fs::remove(Paths().Data);
  fs::remove(Paths().Metadata);
  MakeDatastore(false);
  EXPECT_EQ(ErrorCodeOf([&] { OpenMutable()->ReadFullMetadata(); }), QorDataStructs::QorDatastoreCorrupted);
}

// No writer makes a metadata file longer than the blob of a full datastore
// (about 20 MiB at most): a longer one is damaged past its blob, say a length
// gone wrong. Its blob still reads, and the load never sizes a buffer by the
// damaged length.
TEST_F(CommittedFileDatastoreTest, AMetadataFileLongerThanAnyBlobIsReadNoFurtherThanOne) {
  if (!QorTest::LargestAllocation::Supported()) GTEST_SKIP() << "allocations are watched in the sanitized build";
  MakeDatastore();
  constexpr uint64_t kDamagedLength = uint64_t{128} << 20;
  fs::resize_file(Paths().Metadata, kDamagedLength);

  auto datastore = OpenProtected();
  ASSERT_TRUE(QorTest::LargestAllocation::Start());
  std::shared_ptr<DatastoreMetadata> metadata;
  const uint64_t code = ErrorCodeOf([&] { metadata = datastore->ReadFullMetadata(); });
  const size_t largest = QorTest::LargestAllocation::Stop();
  EXPECT_EQ(code, 0u);
  EXPECT_LT(largest, size_t{32} << 20);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->RecordsStored.GetCount(), 5u);
  EXPECT_EQ(CheckContent(), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
}

TEST_F(CommittedFileDatastoreTest, EraseRepacksTheRemainingRecords) {
  MakeDatastore();
  SetRefCounts({{2, 0}, {4, -1}});
  auto datastore = OpenMutable();
  QorTest::LogCapture log;
  const auto metadata = datastore->ReadFullMetadata();
  const auto result = datastore->EraseRecords({Id(2), Id(4), Id(4), Id(5), Id(9)});
  const auto records = log.Records();
  EXPECT_EQ(result, metadata) << "the datastore's own object, now describing the new files";

  std::vector<std::tuple<unsigned, unsigned, unsigned>> entries;  // index, offset, position
  for (const auto& [index, holder] : result->RecordsStored) {
    const QorRecordRawMetadata entry = holder.Get<QorRecordRawMetadata>();
    entries.emplace_back(static_cast<unsigned>(entry.Index), static_cast<unsigned>(entry.DataOffset),
                         static_cast<unsigned>(entry.ZeroBasedIndex));
  }
  EXPECT_EQ(entries, (std::vector<std::tuple<unsigned, unsigned, unsigned>>{{1, 0, 0}, {3, 10, 1}, {5, 40, 2}}));
  EXPECT_EQ(fs::file_size(Paths().Data), 90u);
  EXPECT_EQ(fs::file_size(Paths().Metadata), 47u + 3 * 75);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(CheckContent(), (std::vector<uint16_t>{1, 3, 5}));

  const auto stats = stats_.Of(session_);
  EXPECT_EQ(stats.RecordsRemoved, 2u);
  EXPECT_EQ(stats.BytesFreed, 60u);
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Attempt to erase record with id " + std::to_string(Id(5).Record) +
                                                   " with non-zero refcount 1. Record won't be erased.")
                .size(),
            1u);
}

TEST_F(CommittedFileDatastoreTest, ACompactionOfDamagedEntriesFailsBeforeSizingAnythingByThem) {
  // Entries come from disk: what the kept records add up to sizes the new
  // data, so it must stay within the file they claim to lie in. Healthy
  // records never overlap, so they can never add up to more than the file.
  struct Case {
    const char* name;
    std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> entries;  // index, offset, size
  };
  const Case cases[] = {
      {"a record reaching past the data file", {{3, 30, 200}}},
      {"records overlapping each other", {{1, 0, 150}, {3, 0, 150}, {4, 0, 150}, {5, 0, 150}}},
  };
  MakeDatastore();
  SetRefCounts({{2, 0}});
  const std::string original = QorTest::ReadWholeFile(Paths().Metadata);
  const std::string data = QorTest::ReadWholeFile(Paths().Data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = original;
    for (const auto& [index, offset, size] : c.entries) {
      const size_t entry = 39 + (index - 1) * size_t{75};
      std::memcpy(damaged.data() + entry + 2, &offset, sizeof(offset));
      std::memcpy(damaged.data() + entry + 8, &size, sizeof(size));
    }
    QorTest::WriteWholeFile(Paths().Metadata, damaged);
    EXPECT_EQ(ErrorCodeOf([&] { OpenMutable()->EraseRecords({Id(2)}); }), QorDataStructs::QorDatastoreCorrupted);
    EXPECT_TRUE(QorTest::ReadWholeFile(Paths().Metadata) == damaged) << "the metadata file changed";
    EXPECT_TRUE(QorTest::ReadWholeFile(Paths().Data) == data) << "the data file changed";
    EXPECT_TRUE(Leftovers().empty());
  }
}

// A data file damaged to a length far past its records (its blocks need not
// even exist: the file may be sparse) must not size what a compaction holds
// in memory: it copies the kept records, and the new data file holds exactly
// them.
TEST_F(CommittedFileDatastoreTest, ACompactionNeverSizesItsBuffersByTheDataFilesLength) {
  MakeDatastore();
  SetRefCounts({{2, 0}});
  fs::resize_file(Paths().Data, uint64_t{128} << 20);

  auto datastore = OpenMutable();
  datastore->ReadFullMetadata();
  // Allocations are watched in the sanitized build only.
  const bool watched = QorTest::LargestAllocation::Start();
  const uint64_t code = ErrorCodeOf([&] { datastore->EraseRecords({Id(2)}); });
  const size_t largest = QorTest::LargestAllocation::Stop();
  EXPECT_EQ(code, 0u);
  if (watched) {
    EXPECT_LT(largest, size_t{16} << 20);
  }
  EXPECT_EQ(fs::file_size(Paths().Data), 130u);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(CheckContent(), (std::vector<uint16_t>{1, 3, 4, 5}));
}

// Records larger than what a compaction copies at once, kept in runs of
// neighbours and alone: each lands whole at its new offset.
TEST_F(CommittedFileDatastoreTest, ACompactionCopiesLargeRecordsWhole) {
  // 2.4 MB in all: the last record passes the 1 MiB limit and is still taken.
  batch_ = RecordBatch({200000, 300000, 400000, 1500000});
  const std::vector<std::vector<uint16_t>> erasures = {{1}, {3}, {2, 4}, {}, {1, 2, 3, 4}};
  for (const auto& erased : erasures) {
    SCOPED_TRACE(::testing::PrintToString(erased));
    fs::remove_all(DataRoot());
    fs::remove_all(MetadataRoot());
    MakeDatastore();
    std::vector<std::pair<uint16_t, int32_t>> counts;
    std::vector<QorRecordId> ids;
    std::vector<uint16_t> kept;
    uint64_t keptBytes = 0;
    for (uint16_t index = 1; index <= 4; ++index) {
      if (std::find(erased.begin(), erased.end(), index) != erased.end()) {
        counts.emplace_back(index, 0);
        ids.push_back(Id(index));
      } else {
        kept.push_back(index);
        keptBytes += batch_.records[index - 1].DataSize;
      }
    }
    if (!counts.empty()) SetRefCounts(counts);
    OpenMutable()->EraseRecords(ids);
    EXPECT_EQ(fs::file_size(Paths().Data), keptBytes);
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(CheckContent(), kept);
  }
}

TEST_F(CommittedFileDatastoreTest, EntriesAreRewrittenInPlaceAtTheirPosition) {
  MakeDatastore();
  auto datastore = OpenMutable();
  DatastoreMetadata source = *datastore->ReadFullMetadata();
  source.RecordsStored.At(5).Get<QorRecordRawMetadata>().RefCount = 7;   // the last entry, just before the footer
  source.RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount = 8;
  source.RecordsStored.At(3).Get<QorRecordRawMetadata>().ZeroBasedIndex = 5;  // one past the last entry
  const std::string before = QorTest::ReadWholeFile(Paths().Metadata);
  try {
    datastore->UpdateRecordsMetadata({1, 3, 5}, source);
    FAIL() << "an entry outside the file was written";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(FirstLine(e), "Invalid record metadata offset");
  }
  EXPECT_EQ(QorTest::ReadWholeFile(Paths().Metadata), before) << "nothing is written";

  datastore->UpdateRecordsMetadata({1, 5}, source);
  const std::string after = QorTest::ReadWholeFile(Paths().Metadata);
  EXPECT_EQ(ReadField<int32_t>(after, 39 + 60), 8);
  EXPECT_EQ(ReadField<int32_t>(after, 39 + 4 * 75 + 60), 7);
  EXPECT_EQ(after.substr(after.size() - 8), "DSMDFTER");
}

// A count change writes an entry back at the position stored in it: a
// damaged position must not make it land on another record's entry (that
// record would be gone, whoever holds it), so such a metadata file is refused
// when it is read and nothing is written.
TEST_F(CommittedFileDatastoreTest, AnEntryNamingAnotherPositionIsRefusedBeforeACountChangeLandsThere) {
  struct Case {
    const char* name;
    uint16_t index;     // the record whose entry is damaged
    uint16_t position;  // what its position field then says
  };
  const Case cases[] = {
      {"the entry before it", 3, 1},
      {"the last entry", 2, 4},
      {"the first entry", 5, 0},
  };
  MakeDatastore();
  const std::string original = QorTest::ReadWholeFile(Paths().Metadata);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = original;
    std::memcpy(damaged.data() + 39 + (c.index - 1) * size_t{75} + 6, &c.position, sizeof(c.position));
    QorTest::WriteWholeFile(Paths().Metadata, damaged);
    EXPECT_EQ(ErrorCodeOf([&] {
                auto datastore = OpenMutable();
                DatastoreMetadata source = *datastore->ReadFullMetadata();
                source.RecordsStored.At(c.index).Get<QorRecordRawMetadata>().RefCount = 9;
                datastore->UpdateRecordsMetadata({c.index}, source);
                patched_.Release(Parameters().GetDatastoreId().ToUInt64());
              }),
              QorDataStructs::QorDatastoreCorrupted);
    EXPECT_TRUE(QorTest::ReadWholeFile(Paths().Metadata) == damaged) << "the metadata file changed";
    EXPECT_EQ(ErrorCodeOf([&] { OpenProtected()->ReadFullMetadata(); }), QorDataStructs::QorDatastoreCorrupted);
  }
}

// Entries at neighbouring positions go out in one write; every changed
// count lands on its own entry and nothing else in the file changes.
TEST_F(CommittedFileDatastoreTest, NeighbouringEntriesAreRewrittenInOneWrite) {
  MakeDatastore();
  auto datastore = OpenMutable();
  DatastoreMetadata source = *datastore->ReadFullMetadata();
  const std::vector<std::pair<uint16_t, int32_t>> counts = {{5, 11}, {2, 12}, {1, 13}, {3, 14}};
  std::string expected = QorTest::ReadWholeFile(Paths().Metadata);
  for (const auto& [index, count] : counts) {
    source.RecordsStored.At(index).Get<QorRecordRawMetadata>().RefCount = count;
    const int32_t value = count;
    expected.replace(39 + (index - 1) * 75 + 60, sizeof(value), reinterpret_cast<const char*>(&value), sizeof(value));
  }
  const uint64_t writes = files_->CallCount(QorTest::FileFault::Write);
  datastore->UpdateRecordsMetadata({5, 2, 1, 3}, source);
  EXPECT_EQ(files_->CallCount(QorTest::FileFault::Write) - writes, 2u) << "records 1 to 3, then 5";
  EXPECT_EQ(QorTest::ReadWholeFile(Paths().Metadata), expected);
}

// Reference counting keeps one object per session open between changes and
// lets each go on after the others changed entries: an object must write
// its caller's entries alone, never entries of its own metadata, which the
// other objects' changes left behind the file.
TEST_F(CommittedFileDatastoreTest, ObjectsOpenedTogetherKeepEachOthersEntryUpdates) {
  MakeDatastore();
  auto first = OpenMutable();
  auto second = OpenMutable(QorFilesystemTest::SessionId(7));
  EXPECT_TRUE(first->UpdatesEntriesFromSourceOnly());
  // Each change starts from what is stored, as a change from the metadata
  // cache does.
  auto change = [&](MutableDatastore& datastore, uint16_t index, int32_t count) {
    DatastoreMetadata source = *OpenProtected()->ReadFullMetadata();
    source.RecordsStored.At(index).Get<QorRecordRawMetadata>().RefCount = count;
    datastore.UpdateRecordsMetadata({index}, source);
  };
  change(*first, 1, 5);
  change(*second, 2, 6);
  change(*first, 3, 7);
  change(*second, 1, 8);
  for (const auto& [index, count] : std::vector<std::pair<uint16_t, int32_t>>{{1, 8}, {2, 6}, {3, 7}, {4, 1}}) {
    EXPECT_EQ(StoredCount(index), count) << "record " << index;
  }
}

TEST_F(CommittedFileDatastoreTest, CorruptedFlagsAndZombieMarksReachTheFile) {
  MakeDatastore();
  {
    auto datastore = OpenMutable();
    QorTest::LogCapture log;
    datastore->MarkCorruptedRecords({Id(2), Id(7)});
    datastore->MakeZombie(57);
    EXPECT_EQ(log.Find("Record " + std::to_string(Id(7).Record) + " does not exist in DS 281474976776449").size(), 1u);
  }
  const auto metadata = OpenProtected()->ReadFullMetadata();
  EXPECT_TRUE(metadata->RecordsStored.At(2).Get<QorRecordRawMetadata>().IsCorrupted());
  EXPECT_FALSE(metadata->RecordsStored.At(1).Get<QorRecordRawMetadata>().IsCorrupted());
  EXPECT_TRUE(metadata->Header.IsZombie());
  EXPECT_EQ(static_cast<uint64_t>(metadata->Header.ZombieErrorCode), 57u);
}

// After a failed sync of the patched metadata file its counts may be lost
// although they read back: every later change of the datastore throws that
// failure before it touches a file, so none is half done and none is
// reported done.
TEST_F(CommittedFileDatastoreTest, AfterAFailedSyncOfItsPatchedCountsEveryChangeFailsAndLeavesTheFilesAlone) {
  MakeDatastore();
  SetRefCounts({{2, 0}});
  auto datastore = OpenMutable();
  DatastoreMetadata source = *datastore->ReadFullMetadata();
  source.RecordsStored.At(3).Get<QorRecordRawMetadata>().RefCount = 7;
  datastore->UpdateRecordsMetadata({3}, source);
  files_->InjectFault({QorTest::FileFault::Flush, Paths().Metadata});
  EXPECT_EQ(ErrorCodeOf([&] { patched_.SyncDatastore(Parameters().GetDatastoreId().ToUInt64()); }), 14u);
  const std::string metadata = QorTest::ReadWholeFile(Paths().Metadata);
  const std::string data = QorTest::ReadWholeFile(Paths().Data);

  const std::pair<const char*, std::function<void()>> changes[] = {
      {"count change", [&] { datastore->UpdateRecordsMetadata({3}, source); }},
      {"zombie mark", [&] { datastore->MakeZombie(57); }},
      {"compaction", [&] { datastore->EraseRecords({Id(2)}); }},
      {"deletion", [&] { datastore->Delete(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorCodeOf(change), 14u);
    EXPECT_EQ(QorTest::ReadWholeFile(Paths().Metadata), metadata);
    EXPECT_EQ(QorTest::ReadWholeFile(Paths().Data), data);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// Counts patched in place reach the disk when the patching session's
// changes are synced, when the datastore's are, or when the file is released
// (also at once without kept files); until then a power loss drops them: the
// count is lower than acknowledged, never higher, and the rest of the file
// stays whole.
TEST_F(CommittedFileDatastoreTest, PatchedCountsSurviveAPowerLossOnlyOnceSynced) {
  enum class Step { Nothing, SyncOwnSession, SyncOtherSession, SyncDatastore, Release, NotKeptOpen };
  struct Case {
    const char* name;
    Step step;
    bool durable;
  };
  const Case cases[] = {
      {"no sync", Step::Nothing, false},
      {"own session synced", Step::SyncOwnSession, true},
      {"another session synced", Step::SyncOtherSession, false},
      {"datastore synced", Step::SyncDatastore, true},
      {"file released", Step::Release, true},
      {"files not kept open", Step::NotKeptOpen, true},
  };
  const boost::uuids::uuid other = QorFilesystemTest::SessionId(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(directory_.Path() / "data");
    fs::remove_all(directory_.Path() / "metadata");
    MakeDatastore();
    {
      auto datastore = OpenMutable(session_, c.step != Step::NotKeptOpen);
      DatastoreMetadata source = *datastore->ReadFullMetadata();
      source.RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount = 5;
      source.RecordsStored.At(4).Get<QorRecordRawMetadata>().RefCount = 9;
      datastore->UpdateRecordsMetadata({2, 4}, source);
    }
    // Readers see the counts at once.
    EXPECT_EQ(StoredCount(2), 5);
    switch (c.step) {
      case Step::SyncOwnSession:
        patched_.SyncSession(session_);
        break;
      case Step::SyncOtherSession:
        patched_.SyncSession(other);
        break;
      case Step::SyncDatastore:
        patched_.SyncDatastore(Parameters().GetDatastoreId().ToUInt64());
        break;
      case Step::Release:
        patched_.Release(Parameters().GetDatastoreId().ToUInt64());
        break;
      default:
        break;
    }
    files_->SimulateCrash();
    EXPECT_EQ(StoredCount(2), c.durable ? 5 : 1);
    EXPECT_EQ(StoredCount(4), c.durable ? 9 : 1);
    EXPECT_EQ(StoredCount(3), 1);
    EXPECT_EQ(CheckContent(), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
    patched_.SyncAll();
  }
}

// Zombie and corrupted marks are synced before they return, over counts
// patched before them, which they make durable too.
TEST_F(CommittedFileDatastoreTest, MarksAreDurableWhenTheyReturn) {
  MakeDatastore();
  {
    auto datastore = OpenMutable();
    DatastoreMetadata source = *datastore->ReadFullMetadata();
    source.RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount = 3;
    datastore->UpdateRecordsMetadata({1}, source);
  }
  {
    auto datastore = OpenMutable();
    datastore->MarkCorruptedRecords({Id(2)});
    datastore->MakeZombie(57);
  }
  files_->SimulateCrash();
  const auto metadata = OpenProtected()->ReadFullMetadata();
  EXPECT_TRUE(metadata->Header.IsZombie());
  EXPECT_TRUE(metadata->RecordsStored.At(2).Get<QorRecordRawMetadata>().IsCorrupted());
  EXPECT_EQ(metadata->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount, 3);
}

TEST_F(CommittedFileDatastoreTest, DeleteRemovesBothFiles) {
  MakeDatastore();
  auto datastore = OpenMutable();
  EXPECT_EQ(datastore->GetSize(), 150u + 47 + 5 * 75);
  fs::remove(Paths().Data);  // already gone: the metadata file still goes
  datastore->Delete();
  EXPECT_FALSE(fs::exists(Paths().Metadata));
  EXPECT_EQ(stats_.Of(session_).BytesFreed, 47u + 5 * 75);
  EXPECT_EQ(ErrorCodeOf([&] { OpenProtected(); }), QorDataStructs::QorDatastoreDoesNotExist);
}

// A compaction killed at each step of its swap leaves a datastore that opens
// with either all the old or all the new content, and nothing left over.
TEST_F(CommittedFileDatastoreTest, ACrashDuringCompactionLeavesTheOldOrTheNewDatastore) {
  struct Case {
    uint32_t point;
    uint64_t nth;
    bool newContent;
  };
  const Case cases[] = {
      {38, 1, false},  // the first write of the new data file
      {38, 2, false},  // the write of the new metadata file
      {QorFilesystem::RewriteFilesWrittenCrashPoint, 1, false},
      {QorFilesystem::RewriteDataBackedUpCrashPoint, 1, true},
      {QorFilesystem::RewriteDataSwappedCrashPoint, 1, true},
      {QorFilesystem::RewriteMetadataBackedUpCrashPoint, 1, true},
      {QorFilesystem::RewriteMetadataSwappedCrashPoint, 1, true},
      {QorFilesystem::RewriteMetadataBackupRemovedCrashPoint, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "crash point " << c.point << " hit " << c.nth);
    fs::remove_all(DataRoot());
    fs::remove_all(MetadataRoot());
    MakeDatastore();
    SetRefCounts({{2, 0}, {4, 0}});

    const QorTest::ChildResult child = QorTest::RunInChild([&] {
      auto datastore = OpenMutable();
      QorFilesystemTest::ArmCrashPoint(c.point, c.nth);
      datastore->EraseRecords({Id(2), Id(4)});
    });
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.exitCode, QorCrashPointExitCode);

    const std::vector<uint16_t> expected =
        c.newContent ? std::vector<uint16_t>{1, 3, 5} : std::vector<uint16_t>{1, 2, 3, 4, 5};
    EXPECT_EQ(CheckContent(), expected);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(Paths().Data), c.newContent ? 90u : 150u);
  }
}

TEST_F(CommittedFileDatastoreTest, AFailedSwapStepEndsWithOneWholeDatastore) {
  struct Case {
    const char* name;
    std::string renameSource;  // the rename that fails once
    bool newContent;
    bool throws;
  };
  const Case cases[] = {
      {"before the commit point", Paths().Data + " to", false, true},
      {"after it", Paths().UpdatedData() + " to", true, false},
      {"on the metadata side", Paths().UpdatedMetadata() + " to", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(DataRoot());
    fs::remove_all(MetadataRoot());
    MakeDatastore();
    SetRefCounts({{1, 0}});
    auto datastore = OpenMutable();
    files_->InjectFault({QorTest::FileFault::Rename, c.renameSource});
    if (c.throws) {
      EXPECT_THROW(datastore->EraseRecords({Id(1)}), QorMisc::FilesystemException);
      EXPECT_EQ(datastore->ReadFullMetadata()->RecordsStored.GetCount(), 5u) << "the metadata stays unchanged";
    } else {
      EXPECT_EQ(datastore->EraseRecords({Id(1)})->RecordsStored.GetCount(), 4u);
    }
    files_->ClearFaults();
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    const std::vector<uint16_t> expected =
        c.newContent ? std::vector<uint16_t>{2, 3, 4, 5} : std::vector<uint16_t>{1, 2, 3, 4, 5};
    EXPECT_EQ(CheckContent(), expected);
  }

  // Writing the new files fails: they are removed and the old pair stays.
  files_->InjectFault({QorTest::FileFault::Write, Paths().UpdatedMetadata()});
  SetRefCounts({{2, 0}});
  EXPECT_THROW(OpenMutable()->EraseRecords({Id(2)}), QorMisc::FilesystemException);
  files_->ClearFaults();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(CheckContent(), (std::vector<uint16_t>{2, 3, 4, 5}));
}

TEST_F(CommittedFileDatastoreTest, ACommittedRewriteWithoutItsNewFilesIsNotGuessed) {
  MakeDatastore();
  const auto paths = Paths();
  fs::rename(paths.Data, paths.BackupData());  // committed, but the new data file is gone
  try {
    OpenProtected();
    FAIL() << "opened a datastore whose rewrite cannot be completed";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCorrupted);
  }
  EXPECT_TRUE(fs::exists(paths.BackupData())) << "left for inspection";
  EXPECT_TRUE(fs::exists(paths.Metadata));
}
