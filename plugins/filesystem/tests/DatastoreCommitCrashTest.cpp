// Power loss around the commit of active datastores on local files, through
// the fault-injecting factory's simulated crash (unsynced writes dropped, the
// files of the dying process closed). After a restart over the same disk,
// every record of a datastore whose commit returned reads back byte for byte;
// a datastore whose commit did not return may be lost, but never reads as
// records, and a new datastore never takes its place.

#include "plugins/filesystem/FileDatastoreFactory.h"
#include "plugins/common/DatastoreName.h"
#include "server/foundation/util/BoostUuid.h"
#include "plugins/filesystem/tests/FilesystemTestSupport.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IReadableDatastore.h"
#include "qor/QorRecordRawMetadata.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/fakes/FakeSpaceInfoRetriever.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace DatastoreCommitCrashTestNames {

using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorRecordId;
using QorFilesystem::FileDatastoreFactory;
using QorFilesystemTest::RecordBatch;
using QorTest::FaultRule;
using QorTest::FileFault;

// Records whose bytes differ from every other batch's (the support's batches
// only follow the record's position).
RecordBatch DistinctBatch(uint8_t seed, const std::vector<uint32_t>& sizes) {
  RecordBatch batch(sizes);
  for (auto& byte : batch.data) byte ^= seed;
  return batch;
}

// One active datastore filled with a batch, and the ids its records got.
struct Filled {
  std::unique_ptr<QorCore::IActiveDatastore> datastore;
  RecordBatch batch;
  std::vector<QorRecordId> ids;
};

class DatastoreCommitCrashTest : public ::testing::Test {
 protected:
  DatastoreCommitCrashTest() {
    QorMisc::StorageLocationParameters location;
    location.Id = 1;
    location.DataPath = directory_.Path() / "data";
    location.MetadataPath = directory_.Path() / "metadata";
    locations_.push_back(location);
    configuration_.InstanceId = 1;
    configuration_.DatastoreMaxSize = 1 << 20;
    services_.SpaceInfoRetriever = std::make_shared<QorTest::FakeSpaceInfoRetriever>(locations_);
    services_.OpenRegistry((directory_.Path() / "registry.db").string());
    services_.StatService = &stats_;
    factory_ = Make(files_);
  }

  std::unique_ptr<FileDatastoreFactory> Make(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files) {
    return std::make_unique<FileDatastoreFactory>(configuration_, locations_, services_.Get(), std::move(files));
  }

  Filled Fill(uint8_t seed, const std::vector<uint32_t>& sizes) {
    Filled filled{factory_->CreateActiveDatastore(1, session_), DistinctBatch(seed, sizes), {}};
    filled.ids.resize(sizes.size());
    uint64_t position = 0;
    uint64_t written = 0;
    bool full = false;
    dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*filled.datastore)
        .WriteRecords(filled.batch.data.data(), filled.batch.records.data(), sizes.size(), filled.ids.data(), position,
                      written, full);
    EXPECT_EQ(position, sizes.size());
    return filled;
  }

  // The power goes; the server starts again over the same disk after a dirty
  // shutdown. Files opened from now on work normally.
  void CrashAndRestart() {
    files_->SimulateCrash();
    files_->ClearFaults();
    services_.InstanceInfoProvider->ClearCleanShutdown();
    factory_ = Make(files_);
  }

  // Every record of the batch reads back from its committed datastore.
  void ExpectCommitted(const Filled& filled) {
    const uint64_t id = filled.ids.at(0).GetDatastoreId().ToUInt64();
    auto datastore = factory_->OpenReadableDatastore(id, session_);
    ExpectRecords(*datastore, filled);
  }

  // The datastore cannot be read as one; the code tells why.
  void ExpectNoDatastore(const Filled& filled) {
    if (auto datastore = OpenIfValid(filled)) {
      ADD_FAILURE() << "datastore " << filled.ids[0].GetDatastoreId().ToUInt64() << " reads with "
                    << datastore->ReadFullMetadata()->RecordsStored.GetCount() << " records";
    }
  }

  // Either no datastore, or the whole one.
  void ExpectWholeOrNoDatastore(const Filled& filled) {
    if (auto datastore = OpenIfValid(filled)) ExpectRecords(*datastore, filled);
  }

 private:
  // The datastore with its metadata loaded; null when it is none (corrupted
  // or missing), as the server would find it.
  std::shared_ptr<QorCore::IReadableDatastore> OpenIfValid(const Filled& filled) {
    try {
      auto datastore = factory_->OpenReadableDatastore(filled.ids.at(0).GetDatastoreId().ToUInt64(), session_);
      datastore->ReadFullMetadata();
      return datastore;
    } catch (const QorCore::DatastoreException& e) {
      EXPECT_TRUE(e.GetErrorCode() == QorDataStructs::QorDatastoreCorrupted ||
                  e.GetErrorCode() == QorDataStructs::QorDatastoreDoesNotExist)
          << e.what();
      return nullptr;
    }
  }

  void ExpectRecords(QorCore::IReadableDatastore& datastore, const Filled& filled) {
    const auto metadata = datastore.ReadFullMetadata();
    ASSERT_EQ(metadata->RecordsStored.GetCount(), filled.ids.size());
    for (size_t i = 0; i < filled.ids.size(); ++i) {
      const auto& entry =
          metadata->RecordsStored.At(filled.ids[i].GetRecordIndex()).Get<QorDataStructs::QorRecordRawMetadata>();
      std::vector<uint8_t> bytes(entry.DataSize);
      datastore.ReadData(entry.DataOffset, entry.DataSize, bytes.data());
      EXPECT_EQ(bytes, filled.batch.Data(i)) << "record " << i;
    }
  }

 protected:
  QorTest::TempDirectory directory_;
  QorMisc::StorageLocationList locations_;
  QorMisc::DatastoreConfiguration configuration_;
  QorFilesystemTest::SessionStatsOnly stats_;
  QorFilesystemTest::FactoryServices services_;
  std::shared_ptr<QorTest::FaultInjectingFileFactory> files_ = std::make_shared<QorTest::FaultInjectingFileFactory>();
  std::unique_ptr<FileDatastoreFactory> factory_;
  const QorRemoteCommon::WriteSession session_ = QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(QorFilesystemTest::SessionId(3)));
};

// Beside a datastore committed earlier, a second one is written and its
// commit ends as each case says when the power goes.
TEST_F(DatastoreCommitCrashTest, ACommittedDatastoreSurvivesAndAnUnfinishedCommitNeverReadsAsRecords) {
  enum class After { Whole, None, WholeOrNone };
  struct Case {
    const char* name;
    bool commit;                           // false: the power goes before any commit
    std::optional<FaultRule> commitFault;  // none: the commit returns
    After after;
    // The failed commit cannot empty the metadata file either, and the
    // datastore is dropped (its files closed) before the power goes.
    bool emptyingFailsAndDropped = false;
  };
  const std::vector<Case> cases = {
      {"the commit returned", true, std::nullopt, After::Whole},
      {"no commit yet", false, std::nullopt, After::None},
      {"the data file's sync failed", true, FaultRule{FileFault::Flush, "/data/", 0, 1}, After::None},
      {"the data directory's sync failed", true, FaultRule{FileFault::SyncDirectory, "/data/", 0, 1}, After::None},
      {"the metadata write tore", true, FaultRule{FileFault::Write, "/metadata/", 0, 1, EIO, 100}, After::None},
      {"the metadata flush failed", true, FaultRule{FileFault::Flush, "/metadata/", 0, 1}, After::None},
      // The metadata is durable by then; so must the data be.
      {"the data file's close failed", true, FaultRule{FileFault::Close, "/data/", 0, 1}, After::WholeOrNone},
      // What the metadata file keeps then is the whole blob or bytes that
      // read as no datastore, never part of the records.
      {"the metadata write tore, kept", true, FaultRule{FileFault::Write, "/metadata/", 0, 1, EIO, 100},
       After::WholeOrNone, true},
      {"the metadata flush failed, kept", true, FaultRule{FileFault::Flush, "/metadata/", 0, 1}, After::WholeOrNone,
       true},
  };
  uint8_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filled earlier = Fill(++seed, {100, 2000, 30});
    earlier.datastore->Commit();

    Filled second = Fill(++seed, {500, 7, 4096});
    bool acknowledged = false;
    if (c.commit) {
      std::optional<QorTest::LogCapture> log;
      if (c.commitFault) files_->InjectFault(*c.commitFault);
      if (c.emptyingFailsAndDropped) {
        files_->InjectFault({FileFault::Resize, "/metadata/", 0, 1});
        log.emplace();
      }
      try {
        second.datastore->Commit();
        acknowledged = true;
      } catch (const QorMisc::FilesystemException&) {
      }
      if (log) {
        EXPECT_EQ(log->Find("Failed to empty metadata file").size(), 1u);
        second.datastore.reset();
      }
    }
    EXPECT_EQ(acknowledged, c.after == After::Whole);
    CrashAndRestart();

    ExpectCommitted(earlier);
    switch (c.after) {
      case After::Whole:
        ExpectCommitted(second);
        break;
      case After::None:
        ExpectNoDatastore(second);
        break;
      case After::WholeOrNone:
        ExpectWholeOrNoDatastore(second);
        break;
    }
    // The next datastore takes a number of its own.
    Filled next = Fill(++seed, {64});
    EXPECT_NE(next.ids[0].GetDatastoreId(), second.ids[0].GetDatastoreId());
    next.datastore->Commit();
    ExpectCommitted(next);
  }
}

// A data write that tore and failed is cut away before later records take
// its place; their commit then holds exactly the records written after it.
TEST_F(DatastoreCommitCrashTest, RecordsWrittenAfterATornDataWriteSurviveTheirCommit) {
  files_->InjectFault({FileFault::Write, "/data/", 0, 1, EIO, 40});
  auto datastore = factory_->CreateActiveDatastore(1, session_);
  auto& writer = dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*datastore);
  const RecordBatch lost = DistinctBatch(0x5A, {300});
  std::vector<QorRecordId> ids(1);
  uint64_t position = 0;
  uint64_t written = 0;
  bool full = false;
  EXPECT_THROW(writer.WriteRecords(lost.data.data(), lost.records.data(), 1, ids.data(), position, written, full),
               QorMisc::FilesystemException);

  Filled kept{std::move(datastore), DistinctBatch(0xA5, {120, 80}), std::vector<QorRecordId>(2)};
  position = 0;
  writer.WriteRecords(kept.batch.data.data(), kept.batch.records.data(), 2, kept.ids.data(), position, written, full);
  kept.datastore->Commit();
  CrashAndRestart();

  ExpectCommitted(kept);
}

// With a thread pool the commit's syncs of the data file and of the two
// bucket directories run at the same time, and a new datastore's two bucket
// directories are made at the same time. Names last only once their
// directory is synced. Each datastore lands in a bucket of its own (new but
// for the odd repeat): a commit that returned survives the power loss whole,
// one whose syncs failed reports the first failure in the order data file,
// data directory, metadata directory, and leaves no datastore behind.
TEST_F(DatastoreCommitCrashTest, CommitSyncsRunningTogetherKeepTheCommitsPromise) {
  struct PoolForTheTest {
    PoolForTheTest() { QorMisc::Concurrency::AcquireGlobalThreadPool(4); }
    ~PoolForTheTest() { QorMisc::Concurrency::ReleaseGlobalThreadPool(); }
  } pool;
  files_ = std::make_shared<QorTest::FaultInjectingFileFactory>(std::make_shared<QorMisc::Filesystem::FileFactory>(),
                                                                QorTest::DirectoryEntries::DurableAfterSync);
  factory_ = Make(files_);

  struct Case {
    const char* name;
    std::vector<FaultRule> faults;
    // The failure reported, by its operation and a part of its path; none:
    // the commit returns.
    std::optional<std::pair<const char*, const char*>> reported;
  };
  const FaultRule dataFile{FileFault::Flush, "/data/", 0, 1};
  const FaultRule dataDirectory{FileFault::SyncDirectory, "/data/", 0, 1};
  const FaultRule metadataDirectory{FileFault::SyncDirectory, "/metadata/", 0, 1};
  const std::vector<Case> cases = {
      {"the commit returned", {}, std::nullopt},
      {"the metadata directory's sync failed", {metadataDirectory}, {{"Injected sync-directory", "/metadata/"}}},
      {"both directories' syncs failed", {metadataDirectory, dataDirectory}, {{"Injected sync-directory", "/data/"}}},
      {"all three syncs failed", {metadataDirectory, dataDirectory, dataFile}, {{"Injected flush", "/data/"}}},
  };
  std::vector<Filled> committed;
  uint8_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      committed.push_back(Fill(++seed, {100, 2000, 30}));
      committed.back().datastore->Commit();
    }
    Filled failing = Fill(++seed, {500, 7, 4096});
    for (const FaultRule& fault : c.faults) files_->InjectFault(fault);
    std::string reported;
    try {
      failing.datastore->Commit();
    } catch (const QorMisc::FilesystemException& e) {
      reported = e.what();
    }
    if (!c.reported) {
      EXPECT_EQ(reported, "");
      committed.push_back(std::move(failing));
    } else {
      EXPECT_NE(reported.find(c.reported->first), std::string::npos) << reported;
      EXPECT_NE(reported.find(c.reported->second), std::string::npos) << reported;
    }
    CrashAndRestart();

    for (const Filled& filled : committed) ExpectCommitted(filled);
    if (c.reported) ExpectNoDatastore(failing);
  }
}

TEST_F(DatastoreCommitCrashTest, CommitsInOneBucketShareItsSyncsAndEveryCommittedDatastoreSurvives) {
  files_ = std::make_shared<QorTest::FaultInjectingFileFactory>(std::make_shared<QorMisc::Filesystem::FileFactory>(),
                                                                QorTest::DirectoryEntries::DurableAfterSync);
  factory_ = Make(files_);

  // New datastores until two land in one bucket (there are 256).
  std::vector<Filled> filled;
  std::map<uint8_t, size_t> byBucket;
  size_t first = 0;
  for (uint8_t seed = 1;; ++seed) {
    ASSERT_LT(filled.size(), 257u);
    filled.push_back(Fill(seed, {100, 30}));
    const uint8_t bucket = QorCore::DatastoreCheckValue(filled.back().ids.at(0).GetDatastoreId());
    const auto [found, added] = byBucket.emplace(bucket, filled.size() - 1);
    if (!added) {
      first = found->second;
      break;
    }
  }
  Filled& earlier = filled[first];
  Filled& later = filled.back();

  // Both were created before the earlier one's commit synced their buckets:
  // the later commit needs no directory sync of its own.
  earlier.datastore->Commit();
  const uint64_t directorySyncs = files_->CallCount(FileFault::SyncDirectory);
  later.datastore->Commit();
  EXPECT_EQ(files_->CallCount(FileFault::SyncDirectory), directorySyncs);

  // A datastore created after those syncs syncs its own buckets.
  Filled fresh = Fill(0xEE, {64});
  fresh.datastore->Commit();
  EXPECT_EQ(files_->CallCount(FileFault::SyncDirectory), directorySyncs + 2);

  CrashAndRestart();
  ExpectCommitted(earlier);
  ExpectCommitted(later);
  ExpectCommitted(fresh);
}

}  // namespace DatastoreCommitCrashTestNames
