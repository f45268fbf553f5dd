#include "plugins/filesystem/DatastoreFilePaths.h"
#include "plugins/common/DatastoreName.h"
#include "plugins/filesystem/FileActiveDatastore.h"
#include "plugins/filesystem/FileDatastoreFactory.h"
#include "plugins/filesystem/tests/FilesystemTestSupport.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/foundation/util/BoostUuid.h"
#include "tests/fakes/FakeSpaceInfoRetriever.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <set>

using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordMetadata;
using QorFilesystem::FileDatastoreFactory;
using QorFilesystemTest::RecordBatch;

using QorFilesystemTest::FirstLine;

namespace {

namespace fs = std::filesystem;

class FileDatastoreFactoryTest : public ::testing::Test {
 protected:
  FileDatastoreFactoryTest() {
    for (uint32_t id : {1u, 2u, 3u}) {
      QorMisc::StorageLocationParameters location;
      location.Id = id;
      location.DataPath = directory_.Path() / ("data" + std::to_string(id));
      location.MetadataPath = directory_.Path() / ("metadata" + std::to_string(id));
      locations_.push_back(location);
    }
    configuration_.InstanceId = 1;
    configuration_.DatastoreMaxSize = 1000;
    space_ = std::make_shared<QorTest::FakeSpaceInfoRetriever>(locations_);
    services_.SpaceInfoRetriever = space_;
    services_.StatService = &stats_;
    OpenRegistry();
  }

  void OpenRegistry() { services_.OpenRegistry((directory_.Path() / "registry.db").string()); }

  std::unique_ptr<FileDatastoreFactory> Make(FileDatastoreFactory::ActiveDatastoreFinder finder = nullptr,
                                             std::shared_ptr<QorFilesystem::OpenFileLimit> openFiles = nullptr) {
    return std::make_unique<FileDatastoreFactory>(configuration_, locations_, services_.Get(), nullptr,
                                                  std::move(finder), std::move(openFiles));
  }

  // Location id and number of each new datastore.
  std::vector<std::pair<unsigned, unsigned>> CreateSeveral(FileDatastoreFactory& factory, int count) {
    std::vector<std::pair<unsigned, unsigned>> created;
    for (int i = 0; i < count; ++i) {
      const QorDatastoreId id = factory.CreateActiveDatastore(1, session_)->GetDatastoreId();
      created.emplace_back(id.StorageLocation, static_cast<unsigned>(id.DatastoreNumber));
    }
    return created;
  }

  // An empty metadata file named after datastore `number` of location 1.
  void PlaceMetadataFile(uint32_t number, const std::string& suffix = "") {
    QorDatastoreId id;
    id.StorageLocation = 1;
    id.InstanceId = 1;
    id.DatastoreNumber = number;
    id.RecordTypeFlags = 1;
    const fs::path path = locations_[0].MetadataPath / "any" / (QorCore::FormatDatastoreName(id) + suffix);
    fs::create_directories(path.parent_path());
    QorTest::WriteWholeFile(path, "");
  }

  QorTest::TempDirectory directory_;
  QorMisc::StorageLocationList locations_;
  QorMisc::DatastoreConfiguration configuration_;
  QorFilesystemTest::SessionStatsOnly stats_;
  std::shared_ptr<QorTest::FakeSpaceInfoRetriever> space_;
  QorFilesystemTest::FactoryServices services_;
  QorRemoteCommon::WriteSession session_ =
      QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(QorFilesystemTest::SessionId(9)));
};

}  // namespace

TEST_F(FileDatastoreFactoryTest, NewDatastoresGoRoundRobinOverWritableLocations) {
  auto factory = Make();
  for (const auto& location : locations_) {
    EXPECT_TRUE(fs::is_directory(location.DataPath));
    EXPECT_TRUE(fs::is_directory(location.MetadataPath));
  }
  EXPECT_FALSE(factory->HasDatastores());
  EXPECT_EQ(CreateSeveral(*factory, 4), (std::vector<std::pair<unsigned, unsigned>>{{1, 1}, {2, 1}, {3, 1}, {1, 2}}));
  EXPECT_TRUE(factory->HasDatastores());

  space_->SetWritable(1, false);
  EXPECT_EQ(CreateSeveral(*factory, 4), (std::vector<std::pair<unsigned, unsigned>>{{3, 2}, {1, 3}, {3, 3}, {1, 4}}));

  space_->SetWritable(0, false);
  space_->SetWritable(2, false);
  try {
    factory->CreateActiveDatastore(1, session_);
    FAIL() << "created a datastore without writable location";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(FirstLine(e), "No storage locations for write available");
  }
  EXPECT_EQ(factory->GetCurrentDatastoreNumbers(), (std::vector<uint32_t>{4, 1, 3})) << "no number consumed";
}

TEST_F(FileDatastoreFactoryTest, AFailedCreationStillConsumesItsNumber) {
  space_->SetWritable(1, false);
  space_->SetWritable(2, false);
  auto factory = Make();
  // A stray data file where datastore 1 of location 1 would go; metadata
  // files alone count for numbering, so the factory picks number 1.
  QorDatastoreId stray;
  stray.StorageLocation = 1;
  stray.InstanceId = 1;
  stray.DatastoreNumber = 1;
  stray.RecordTypeFlags = 1;
  const fs::path strayPath = locations_[0].DataPath / "198" / QorCore::FormatDatastoreName(stray);
  fs::create_directories(strayPath.parent_path());
  QorTest::WriteWholeFile(strayPath, "stray");

  QorTest::LogCapture log;
  EXPECT_THROW(factory->CreateActiveDatastore(1, session_), QorMisc::FilesystemException);
  EXPECT_EQ(static_cast<unsigned>(factory->CreateActiveDatastore(1, session_)->GetDatastoreId().DatastoreNumber), 2u);
  try {
    factory->CreateActiveDatastore(4, session_);
    FAIL() << "record type 4 was accepted";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidRecordType);
    EXPECT_EQ(FirstLine(e), "Invalid record type in datastore id.");
  }
  EXPECT_EQ(factory->GetCurrentDatastoreNumbers()[0], 3u);
  const auto records = log.Records();
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Failed to open active datastore with id 1.").size(), 1u);
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Failed to open active datastore with id 3.").size(), 1u);
  EXPECT_EQ(QorTest::ReadWholeFile(strayPath), "stray");
}

// Its datastores cannot hold ugly records: a datastore made for them would
// stay empty for good, so none is made, and no number is spent.
TEST_F(FileDatastoreFactoryTest, UglyRecordDatastoresAreRefusedBeforeAnythingIsMade) {
  auto factory = Make();
  for (const uint32_t flags : {2u, 6u}) {
    try {
      factory->CreateActiveDatastore(flags, session_);
      FAIL() << "an ugly-record datastore was made";
    } catch (const QorMisc::InvalidOperationException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
      EXPECT_EQ(FirstLine(e), "Ugly records are not supported by the local-file storage plug-in");
    }
  }
  EXPECT_EQ(factory->GetCurrentDatastoreNumbers(), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_FALSE(factory->HasDatastores());
  for (const auto& location : locations_) {
    EXPECT_TRUE(fs::is_empty(location.DataPath));
    EXPECT_TRUE(fs::is_empty(location.MetadataPath));
  }
}

TEST_F(FileDatastoreFactoryTest, NumbersAreRestoredFromTheRegistryOrFromTheFiles) {
  // Dirty shutdown: the largest metadata file number wins, whatever its suffix
  // or directory.
  for (uint32_t number : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u}) PlaceMetadataFile(number);
  {
    auto factory = Make();
    EXPECT_EQ(factory->GetCurrentDatastoreNumbers(), (std::vector<uint32_t>{10, 0, 0}));
    EXPECT_EQ(CreateSeveral(*factory, 1)[0], (std::pair<unsigned, unsigned>{1, 11}));
    factory->SaveCurrentDatastoreNumbers();
  }
  EXPECT_EQ(services_.InstanceInfoProvider->ReadDatastoreId(1), 11u);
  EXPECT_EQ(services_.InstanceInfoProvider->ReadDatastoreId(2), 0u);

  // Clean shutdown, but location 2 never held a datastore (stored 0): the
  // files are scanned for all locations, and a larger stored number still
  // wins (its datastores may have been deleted).
  services_.InstanceInfoProvider->PersistDatastoreId(1, 40);
  services_.InstanceInfoProvider->SetCleanShutdown();
  EXPECT_EQ(Make()->GetCurrentDatastoreNumbers(), (std::vector<uint32_t>{40, 0, 0}));

  // Clean shutdown with every number stored: the registry decides.
  services_.InstanceInfoProvider->PersistDatastoreId(2, 5);
  services_.InstanceInfoProvider->PersistDatastoreId(3, 6);
  {
    QorTest::LogCapture log;
    EXPECT_EQ(Make()->GetCurrentDatastoreNumbers(), (std::vector<uint32_t>{40, 5, 6}));
    EXPECT_EQ(log.Find("Current datastore number was read from file successfully.").size(), 1u);
  }

  // A rewrite file counts as its datastore.
  services_.InstanceInfoProvider->ClearCleanShutdown();
  PlaceMetadataFile(41, ".updated");
  EXPECT_EQ(Make()->GetCurrentDatastoreNumbers()[0], 41u);
}

TEST_F(FileDatastoreFactoryTest, ANumberIsNeverHandedOutTwiceAcrossACrash) {
  space_->SetWritable(1, false);
  space_->SetWritable(2, false);
  constexpr unsigned kBlock = QorFilesystem::FileDatastoreFactory::NumbersReservedAtOnce;
  {
    auto factory = Make();
    EXPECT_EQ(CreateSeveral(*factory, 2)[1], (std::pair<unsigned, unsigned>{1, 2}));
    // The process dies: the numbers are never saved at shutdown. The registry
    // holds the block the first number reserved.
  }
  EXPECT_EQ(services_.InstanceInfoProvider->ReadDatastoreId(1), kBlock);

  // Meanwhile both datastores were compacted away: no file tells of them.
  fs::remove_all(locations_[0].MetadataPath);
  fs::remove_all(locations_[0].DataPath);
  {
    auto factory = Make();
    // Past the whole block; a number past the next block's end reserves again.
    EXPECT_EQ(CreateSeveral(*factory, 1)[0], (std::pair<unsigned, unsigned>{1, kBlock + 1}));
    EXPECT_EQ(services_.InstanceInfoProvider->ReadDatastoreId(1), 2 * kBlock);
    EXPECT_EQ(CreateSeveral(*factory, kBlock).back(), (std::pair<unsigned, unsigned>{1, 2 * kBlock + 1}));
    EXPECT_EQ(services_.InstanceInfoProvider->ReadDatastoreId(1), 3 * kBlock);
    // A save stores the numbers as they are, and the next number reserves
    // its block anew.
    factory->SaveCurrentDatastoreNumbers();
    EXPECT_EQ(services_.InstanceInfoProvider->ReadDatastoreId(1), 2 * kBlock + 1);
    EXPECT_EQ(CreateSeveral(*factory, 1)[0], (std::pair<unsigned, unsigned>{1, 2 * kBlock + 2}));
    EXPECT_EQ(services_.InstanceInfoProvider->ReadDatastoreId(1), 3 * kBlock + 1);
  }
  auto factory = Make();
  EXPECT_EQ(CreateSeveral(*factory, 1)[0], (std::pair<unsigned, unsigned>{1, 3 * kBlock + 2}));
}

// A registry whose next datastore-number write waits inside until released
// (before or after it stores the value), or fails.
class HeldRegistry : public QorMisc::SingleNodeInstanceInfoProvider {
 public:
  using SingleNodeInstanceInfoProvider::SingleNodeInstanceInfoProvider;
  enum class Next { Write, Hold, HoldAfterWrite, Fail };

  void PersistDatastoreId(uint32_t key, uint32_t value) override {
    const Next next = next_.exchange(Next::Write);
    if (next == Next::Fail) throw QorMisc::FilesystemException("the registry failed a sync");
    if (next == Next::HoldAfterWrite) SingleNodeInstanceInfoProvider::PersistDatastoreId(key, value);
    if (next == Next::Hold || next == Next::HoldAfterWrite) {
      entered_.set_value();
      enteredOnce_ = true;
      released_.get_future().wait();
    }
    if (next != Next::HoldAfterWrite) SingleNodeInstanceInfoProvider::PersistDatastoreId(key, value);
  }
  void SetNext(Next next) { next_ = next; }
  void WaitUntilEntered() { entered_.get_future().wait(); }
  bool Entered() const { return enteredOnce_; }
  void Release() { released_.set_value(); }

 private:
  std::atomic<Next> next_{Next::Write};
  std::atomic<bool> enteredOnce_{false};
  std::promise<void> entered_;
  std::promise<void> released_;
};

// The registry write of the next block is a sync: creations that have a
// stored number go on while it runs, and one past the stored numbers waits
// for it; a failed write fails the creation that made it, and the next
// creation writes again.
TEST_F(FileDatastoreFactoryTest, CreationsGoOnWhileTheNextBlockIsStored) {
  space_->SetWritable(1, false);
  space_->SetWritable(2, false);
  constexpr unsigned kBlock = QorFilesystem::FileDatastoreFactory::NumbersReservedAtOnce;
  auto registry = std::make_shared<HeldRegistry>(uint8_t{1}, (directory_.Path() / "held-registry.db").string());
  services_.InstanceInfoProvider = registry;
  auto factory = Make();
  EXPECT_EQ(CreateSeveral(*factory, 1)[0], (std::pair<unsigned, unsigned>{1, 1}));
  EXPECT_EQ(registry->ReadDatastoreId(1), kBlock);
  // Up to the middle of the block nothing is written.
  registry->SetNext(HeldRegistry::Next::Fail);
  EXPECT_EQ(CreateSeveral(*factory, kBlock / 2 - 1).back(), (std::pair<unsigned, unsigned>{1, kBlock / 2}));

  // One of the next creations writes the next block, and waits for it.
  registry->SetNext(HeldRegistry::Next::Hold);
  auto writer = std::async(std::launch::async, [&] {
    for (;;) {
      const auto created = CreateSeveral(*factory, 1)[0];
      if (registry->Entered()) return created;
    }
  });
  registry->WaitUntilEntered();
  auto other = std::async(std::launch::async, [&] { return CreateSeveral(*factory, 1)[0]; });
  const bool wentOn = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::future<std::pair<unsigned, unsigned>> past;
  bool pastWaited = false;
  if (wentOn) {
    EXPECT_EQ(CreateSeveral(*factory, kBlock / 2 - 2).back(), (std::pair<unsigned, unsigned>{1, kBlock}));
    past = std::async(std::launch::async, [&] { return CreateSeveral(*factory, 1)[0]; });
    pastWaited = past.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  }
  registry->Release();
  ASSERT_TRUE(wentOn) << "creations with stored numbers waited for the registry write";
  EXPECT_TRUE(pastWaited) << "a number past the stored ones was handed out before the registry held it";
  EXPECT_EQ(writer.get(), (std::pair<unsigned, unsigned>{1, kBlock / 2 + 1}));
  EXPECT_EQ(other.get(), (std::pair<unsigned, unsigned>{1, kBlock / 2 + 2}));
  EXPECT_EQ(past.get(), (std::pair<unsigned, unsigned>{1, kBlock + 1}));
  EXPECT_EQ(registry->ReadDatastoreId(1), 2 * kBlock);

  // A failed write fails its creation (its number is spent); the next
  // creation writes again.
  EXPECT_EQ(CreateSeveral(*factory, kBlock / 2 - 1).back(), (std::pair<unsigned, unsigned>{1, kBlock + kBlock / 2}));
  registry->SetNext(HeldRegistry::Next::Fail);
  EXPECT_THROW(factory->CreateActiveDatastore(1, session_), QorMisc::FilesystemException);
  EXPECT_EQ(registry->ReadDatastoreId(1), 2 * kBlock);
  EXPECT_EQ(CreateSeveral(*factory, 1)[0], (std::pair<unsigned, unsigned>{1, kBlock + kBlock / 2 + 2}));
  EXPECT_EQ(registry->ReadDatastoreId(1), 3 * kBlock);
}

// The save at stop stores the numbers as they are, lower than the block a
// creation is storing meanwhile. Run before that write ends, it would leave
// the registry below the block the factory then counts on, and the next
// numbers would go out unstored: a crash would hand them out again.
TEST_F(FileDatastoreFactoryTest, ASaveWaitsForTheBlockBeingStored) {
  space_->SetWritable(1, false);
  space_->SetWritable(2, false);
  constexpr unsigned kBlock = QorFilesystem::FileDatastoreFactory::NumbersReservedAtOnce;
  auto registry = std::make_shared<HeldRegistry>(uint8_t{1}, (directory_.Path() / "held-registry.db").string());
  services_.InstanceInfoProvider = registry;
  auto factory = Make();
  EXPECT_EQ(CreateSeveral(*factory, kBlock / 2).back(), (std::pair<unsigned, unsigned>{1, kBlock / 2}));

  // The creation at the middle has stored the next block and not yet
  // returned from the registry.
  registry->SetNext(HeldRegistry::Next::HoldAfterWrite);
  auto writer = std::async(std::launch::async, [&] { return CreateSeveral(*factory, 1)[0]; });
  registry->WaitUntilEntered();
  EXPECT_EQ(registry->ReadDatastoreId(1), 2 * kBlock);
  auto saving = std::async(std::launch::async, [&] { factory->SaveCurrentDatastoreNumbers(); });
  // Time for a save that does not wait to run first; a sound one waits.
  saving.wait_for(std::chrono::milliseconds(200));
  registry->Release();
  EXPECT_EQ(writer.get(), (std::pair<unsigned, unsigned>{1, kBlock / 2 + 1}));
  saving.get();
  EXPECT_EQ(registry->ReadDatastoreId(1), kBlock / 2 + 1);

  // Every number handed out after the save is stored before it goes out.
  for (unsigned i = 0; i < kBlock + 1; ++i) {
    const unsigned number = CreateSeveral(*factory, 1)[0].second;
    EXPECT_LE(number, registry->ReadDatastoreId(1)) << "datastore number " << number << " went out unstored";
  }
}

TEST_F(FileDatastoreFactoryTest, NumbersPastWhatRecordIdsCarryAreNeverHandedOut) {
  // Record ids keep 24 bits of the number: datastore 0x1000001 would own the
  // record ids of datastore 1, and reads and counts of its records would go
  // there. A location out of numbers takes no more datastores; the others go on.
  constexpr uint32_t kLargest = 0xFFFFFF;
  services_.InstanceInfoProvider->PersistDatastoreId(1, kLargest - 1);
  services_.InstanceInfoProvider->PersistDatastoreId(2, 7);
  services_.InstanceInfoProvider->PersistDatastoreId(3, kLargest);
  services_.InstanceInfoProvider->SetCleanShutdown();
  space_->SetWritable(1, false);
  auto factory = Make();
  EXPECT_EQ(CreateSeveral(*factory, 1)[0], (std::pair<unsigned, unsigned>{1, kLargest}));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      factory->CreateActiveDatastore(1, session_);
      ADD_FAILURE() << "a number past " << kLargest << " was handed out";
    } catch (const QorMisc::InvalidOperationException&) {
    }
  }
  EXPECT_EQ(factory->GetCurrentDatastoreNumbers(), (std::vector<uint32_t>{kLargest, 7, kLargest}));

  space_->SetWritable(1, true);
  EXPECT_EQ(CreateSeveral(*factory, 2), (std::vector<std::pair<unsigned, unsigned>>{{2, 8}, {2, 9}}));
}

TEST_F(FileDatastoreFactoryTest, UnusableLocationIdsAreRefusedAtStart) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
    std::string message;
  };
  const Case cases[] = {
      {"above 255", {1, 256}, "Storage location id 256 is above 255: datastore ids keep one byte for it."},
      {"twice", {7, 8, 7}, "Storage location id 7 is configured more than once."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QorMisc::StorageLocationList locations;
    for (uint32_t id : c.ids) {
      QorMisc::StorageLocationParameters location;
      location.Id = id;
      location.DataPath = directory_.Path() / "refused" / std::to_string(id) / "d";
      location.MetadataPath = directory_.Path() / "refused" / std::to_string(id) / "m";
      locations.push_back(location);
    }
    try {
      FileDatastoreFactory factory(configuration_, locations, services_.Get());
      FAIL() << "the locations were accepted";
    } catch (const QorMisc::InvalidOperationException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter);
      EXPECT_EQ(FirstLine(e), c.message);
    }
    EXPECT_FALSE(fs::exists(directory_.Path() / "refused"));
  }
}

TEST_F(FileDatastoreFactoryTest, CommittedDatastoresOpenByValueOrByMetadata) {
  auto factory = Make();
  auto created = factory->CreateActiveDatastore(1, session_);
  auto& active = dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*created);
  const RecordBatch batch({4, 6});
  std::vector<QorRecordId> ids(2);
  uint64_t position = 0;
  uint64_t bytes = 0;
  bool full = false;
  active.WriteRecords(batch.data.data(), batch.records.data(), 2, ids.data(), position, bytes, full);
  std::vector<uint8_t> packed;
  QorDataStructs::DatastoreMetadata committed;
  active.Commit(packed, committed);
  const uint64_t value = created->GetDatastoreId().ToUInt64();

  auto byValue = factory->OpenProtectedDatastore(value, session_);
  EXPECT_EQ(byValue->ReadFullMetadata()->RecordsStored.GetCount(), 2u);
  std::vector<uint8_t> data(6);
  byValue->ReadData(4, 6, data.data());
  EXPECT_EQ(data, batch.Data(1));
  EXPECT_EQ(stats_.Of(QorMisc::ToBoostUuid(session_.Id)).ReadBytes, 6u);

  auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>(committed);
  EXPECT_EQ(factory->OpenProtectedDatastore(metadata, session_)->ReadFullMetadata(), metadata);
  EXPECT_EQ(factory->OpenReadableDatastore(metadata, session_)->ReadFullMetadata(), metadata);
  EXPECT_EQ(factory->OpenMutableDatastore(metadata, session_)->GetMetadata(), metadata);
  EXPECT_EQ(factory->OpenMutableDatastore(value, session_)->GetMetadata()->RecordsStored.GetCount(), 2u);
  EXPECT_FALSE(factory->OpenReadableDatastore(value, session_)->IsActive());

  // Every metadata file reads as its datastore value; the running server's
  // lock in the folder is none.
  const QorMisc::Filesystem::DataFolderLock held(locations_[0].MetadataPath);
  std::vector<uint64_t> listed;
  factory->ForEachDatastore([&](const QorDatastoreId& id) { listed.push_back(id.ToUInt64()); });
  EXPECT_EQ(listed, std::vector<uint64_t>{value});
}

// What a rewrite leaves next to a metadata file while it is under way (or
// after a crash) names the same datastore, and a file whose name is no
// datastore's names none: the integrity check and the dedupe cache's relearn
// walk each datastore once, and never one numbered 0.
TEST_F(FileDatastoreFactoryTest, EachStoredDatastoreIsListedOnceWhateverLiesBesideItsMetadataFile) {
  auto factory = Make();
  PlaceMetadataFile(5);
  PlaceMetadataFile(5, QorFilesystem::UpdatedFileSuffix);
  // Mid-swap: the old metadata file moved aside, the new one not in place.
  PlaceMetadataFile(6, QorFilesystem::BackupFileSuffix);
  PlaceMetadataFile(6, QorFilesystem::UpdatedFileSuffix);
  QorTest::WriteWholeFile(locations_[0].MetadataPath / "any" / "notes.txt", "");
  fs::create_directories(locations_[1].MetadataPath);
  QorTest::WriteWholeFile(locations_[1].MetadataPath / "readme", "");

  std::vector<uint64_t> listed;
  factory->ForEachDatastore([&](const QorDatastoreId& id) { listed.push_back(id.ToUInt64()); });
  std::sort(listed.begin(), listed.end());
  std::vector<uint64_t> expected;
  for (const uint32_t number : {5u, 6u}) {
    QorDatastoreId id;
    id.StorageLocation = 1;
    id.InstanceId = 1;
    id.DatastoreNumber = number;
    id.RecordTypeFlags = 1;
    expected.push_back(id.ToUInt64());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST_F(FileDatastoreFactoryTest, OpeningUnknownOrInvalidIdsFails) {
  auto factory = Make();
  QorDatastoreId unknown;
  unknown.StorageLocation = 9;
  unknown.InstanceId = 1;
  unknown.DatastoreNumber = 1;
  unknown.RecordTypeFlags = 1;
  QorTest::LogCapture log;
  try {
    factory->OpenProtectedDatastore(unknown.ToUInt64(), session_);
    FAIL() << "opened a datastore of an unknown location";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(FirstLine(e), "Cannot find sto specification for datastore " + std::to_string(unknown.ToUInt64()));
  }
  QorDatastoreId missing = unknown;
  missing.StorageLocation = 2;
  EXPECT_THROW(factory->OpenMutableDatastore(missing.ToUInt64(), session_), QorCore::DatastoreException);
  missing.RecordTypeFlags = 4;
  try {
    factory->OpenMutableDatastore(missing.ToUInt64(), session_);
    FAIL() << "record type 4 was opened";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidRecordType);
  }
  const auto records = log.Records();
  EXPECT_EQ(QorTest::LogCapture::Find(
                records, "Failed to open protected datastore with id " + std::to_string(unknown.ToUInt64()) + ".")
                .size(),
            1u);
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Failed to open mutable datastore with id").size(), 2u);
}

TEST_F(FileDatastoreFactoryTest, ReadsOfADatastoreStillBeingWrittenGoToTheLiveObject) {
  std::shared_ptr<QorCore::IActiveDatastore> live;
  auto factory = Make([&](const QorDatastoreId& id) -> std::shared_ptr<QorCore::IActiveDatastore> {
    return live && live->GetDatastoreId() == id ? live : nullptr;
  });
  live = factory->CreateActiveDatastore(1, session_);
  auto& active = dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*live);
  const RecordBatch batch({8});
  std::vector<QorRecordId> ids(1);
  uint64_t position = 0;
  uint64_t bytes = 0;
  bool full = false;
  active.WriteRecords(batch.data.data(), batch.records.data(), 1, ids.data(), position, bytes, full);

  const auto readable = factory->OpenReadableDatastore(live->GetDatastoreId().ToUInt64(), session_);
  EXPECT_EQ(readable.get(), dynamic_cast<QorCore::IReadableDatastore*>(live.get()));
  EXPECT_TRUE(readable->IsActive());
  std::vector<uint8_t> data(8);
  readable->ReadData(0, 8, data.data());
  EXPECT_EQ(data, batch.Data(0));

  // Without a live datastore the committed one is opened.
  live->Commit();
  const uint64_t value = live->GetDatastoreId().ToUInt64();
  live.reset();
  EXPECT_FALSE(factory->OpenReadableDatastore(value, session_)->IsActive());
}

// What a crash leaves of datastores in each state, and what the next start
// makes of it: an uncommitted datastore's files go (its ids then read as a
// datastore that does not exist, never as a corrupted one), anything that may
// still hold kept data stays.
TEST_F(FileDatastoreFactoryTest, AStartRemovesTheActiveDatastoresACrashLeftAndNothingElse) {
  using Paths = QorFilesystem::DatastoreFilePaths;
  struct Left {
    Paths paths;
    QorDatastoreId id;
  };
  auto factory = Make();
  // Each datastore of the case, as the crash left it.
  auto active = [&](const std::vector<uint32_t>& sizes, bool commit) {
    auto datastore = factory->CreateActiveDatastore(1, session_);
    if (!sizes.empty()) {
      const RecordBatch batch(sizes);
      std::vector<QorRecordId> ids(sizes.size());
      uint64_t position = 0;
      uint64_t bytes = 0;
      bool full = false;
      dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*datastore)
          .WriteRecords(batch.data.data(), batch.records.data(), sizes.size(), ids.data(), position, bytes, full);
    }
    if (commit) datastore->Commit();
    const auto& file = dynamic_cast<QorFilesystem::FileActiveDatastore<QorRecordMetadata>&>(*datastore);
    return Left{file.GetPaths(), datastore->GetDatastoreId()};
  };
  struct Case {
    const char* name;
    std::function<Left()> make;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"written, never committed", [&] { return active({10, 20}, false); }, true},
      {"created, nothing written", [&] { return active({}, false); }, true},
      {"committed", [&] { return active({10, 20}, true); }, false},
      {"committed without records", [&] { return active({}, true); }, false},
      {"crash between the creation of the two files",
       [&] {
         Left left = active({}, false);
         fs::remove(left.paths.Metadata);
         return left;
       },
       true},
      {"data without a metadata file",
       [&] {
         Left left = active({10}, false);
         fs::remove(left.paths.Metadata);
         return left;
       },
       false},
      {"a rewrite's files beside it",
       [&] {
         Left left = active({10}, false);
         QorTest::WriteWholeFile(left.paths.UpdatedMetadata(), "");
         return left;
       },
       false},
      {"another instance's",
       [&] {
         QorDatastoreId id;
         id.StorageLocation = 1;
         id.InstanceId = 2;
         id.DatastoreNumber = 500;
         id.RecordTypeFlags = 1;
         Paths paths(QorFilesystem::FileDatastoreParameters::From(id, configuration_), locations_[0].DataPath,
                     locations_[0].MetadataPath);
         fs::create_directories(fs::path(paths.Data).parent_path());
         fs::create_directories(fs::path(paths.Metadata).parent_path());
         QorTest::WriteWholeFile(paths.Data, "xyz");
         QorTest::WriteWholeFile(paths.Metadata, "");
         return Left{paths, id};
       },
       false},
  };
  std::vector<Left> left;
  size_t expectedRemovals = 0;
  for (const Case& c : cases) {
    left.push_back(c.make());
    expectedRemovals += c.removed;
  }
  factory.reset();

  QorTest::LogCapture log;
  auto restarted = Make();
  const auto numbers = restarted->GetCurrentDatastoreNumbers();
  EXPECT_EQ(restarted->RemoveAbandonedActiveDatastores(), expectedRemovals);
  EXPECT_EQ(log.Find("a crash left it uncommitted").size(), expectedRemovals);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool dataKept = fs::exists(left[i].paths.Data);
    const bool metadataKept = fs::exists(left[i].paths.Metadata);
    EXPECT_EQ(dataKept, !cases[i].removed);
    if (cases[i].removed) {
      EXPECT_FALSE(metadataKept);
      try {
        restarted->OpenReadableDatastore(left[i].id.ToUInt64(), session_)->ReadFullMetadata();
        ADD_FAILURE() << "a removed datastore opened";
      } catch (const QorCore::DatastoreException& e) {
        EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreDoesNotExist);
      }
    }
  }
  // Nothing is left to remove, and no number of a removed datastore comes
  // back.
  EXPECT_EQ(restarted->RemoveAbandonedActiveDatastores(), 0u);
  EXPECT_EQ(restarted->GetCurrentDatastoreNumbers(), numbers);
  EXPECT_EQ(Make()->GetCurrentDatastoreNumbers(), numbers);
}

namespace {

size_t FdfOpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Writes the batch's records [first, first + count) into the datastore; all must fit.
std::vector<QorRecordId> FdfWrite(QorCore::IActiveDatastore& datastore, const RecordBatch& batch, size_t first,
                                  size_t count) {
  auto& active = dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(datastore);
  size_t offset = 0;
  for (size_t i = 0; i < first; ++i) offset += batch.records[i].DataSize;
  std::vector<QorRecordId> ids(count);
  uint64_t position = 0;
  uint64_t bytes = 0;
  bool full = false;
  active.WriteRecords(batch.data.data() + offset, batch.records.data() + first, count, ids.data(), position, bytes,
                      full);
  EXPECT_EQ(position, count);
  EXPECT_FALSE(full);
  return ids;
}

}  // namespace

// The datastores of many write sessions that stay unfinished: their files
// share one limit, so the descriptors stay bounded, and every datastore still
// takes more records (its files opened again), commits and reads back whole.
TEST_F(FileDatastoreFactoryTest, ActiveDatastoresOfManySessionsShareOneBoundOnOpenFiles) {
  constexpr size_t kLimit = 6;
  constexpr int kDatastores = 40;
  auto limit = std::make_shared<QorFilesystem::OpenFileLimit>(kLimit);
  auto factory = Make(nullptr, limit);
  EXPECT_EQ(&factory->GetOpenFileLimit(), limit.get());
  const RecordBatch batch({30, 50, 70});
  const size_t before = FdfOpenDescriptors();

  std::vector<std::unique_ptr<QorCore::IActiveDatastore>> datastores;
  std::vector<std::vector<QorRecordId>> ids;
  for (int i = 0; i < kDatastores; ++i) {
    const auto sessionId = QorFilesystemTest::SessionId(static_cast<uint8_t>(i));
    const auto session = QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId));
    datastores.push_back(factory->CreateActiveDatastore(1, session));
    ids.push_back(FdfWrite(*datastores.back(), batch, 0, 2));
    EXPECT_LE(FdfOpenDescriptors(), before + kLimit) << "after datastore " << i;
  }
  for (int i = 0; i < kDatastores; ++i) {
    const auto more = FdfWrite(*datastores[i], batch, 2, 1);
    ids[i].push_back(more[0]);
    EXPECT_EQ(ids[i][2].GetRecordIndex(), 3u);
  }
  EXPECT_LE(FdfOpenDescriptors(), before + kLimit);
  EXPECT_LE(limit->OpenCount(), kLimit);

  for (int i = 0; i < kDatastores; ++i) {
    std::vector<uint8_t> packed;
    QorDataStructs::DatastoreMetadata committed;
    datastores[i]->Commit(packed, committed);
    EXPECT_EQ(committed.RecordsStored.GetCount(), 3u);
  }
  EXPECT_EQ(limit->OpenCount(), 0u);
  for (int i = 0; i < kDatastores; ++i) {
    auto stored = factory->OpenProtectedDatastore(datastores[i]->GetDatastoreId().ToUInt64(), session_);
    const auto metadata = stored->ReadFullMetadata();
    ASSERT_EQ(metadata->RecordsStored.GetCount(), 3u);
    for (uint16_t index = 1; index <= 3; ++index) {
      const auto entry = metadata->RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>();
      std::vector<uint8_t> data(entry.DataSize);
      stored->ReadData(entry.DataOffset, entry.DataSize, data.data());
      EXPECT_EQ(data, batch.Data(index - 1)) << "datastore " << i << " record " << index;
    }
  }
}
