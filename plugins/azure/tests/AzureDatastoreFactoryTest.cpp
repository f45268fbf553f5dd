/*
 * Starts an Azure datastore factory again and again over one container and checks which datastore
 * number it continues from, what it does with files left in the local folder of active datastores,
 * and what ends up in storage. Building a factory plays a server start, so a log capture has to be
 * running before it. Dropping an active datastore without Commit plays a crash; SetCleanShutdown
 * on the shared InstanceInfoProvider plays a clean stop. That provider, the container and the
 * local folder carry state from one factory to the next within a test. Two transports add failures
 * on chosen requests.
 */
#include "plugins/azure/AzureDatastoreFactory.h"
#include "plugins/azure/tests/CloudDatastoreTestSupport.h"
#include "plugins/azure/tests/CloudPluginTestSupport.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/common/DatastoreName.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IActiveDatastoreFinder.h"
#include "server/datastores/interfaces/IProtectedDatastore.h"
#include "server/datastores/interfaces/IReadableDatastore.h"
#include "server/foundation/files/DataFolderLock.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using QorAzure::AzureDatastoreFactory;
using QorCloudPluginTest::CloudFactoryTest;

// These two messages tell which source the constructor took the number from. Several tests expect
// the same number from both sources, so the number alone would not show which path ran.
constexpr const char* FromTable = "Current datastore number was read from table successfully.";
constexpr const char* FromBlobs = "Current datastore number was restored from existing blobs list.";

// The tests give their factories instance 3, so IdOf(1, 3, 50) is one of their own datastores and
// IdOf(1, 4, 90) belongs to another instance.
QorDataStructs::QorDatastoreId IdOf(uint8_t account, uint8_t instance, uint32_t number, uint8_t type = 1) {
  QorDataStructs::QorDatastoreId id;
  id.StorageLocation = account;
  id.InstanceId = instance;
  id.DatastoreNumber = number;
  id.RecordTypeFlags = type;
  return id;
}

// Answers 403 to every request naming `blob` while armed, the rest as the
// real transport does.
class RefusingTransport : public QorAzureStorage::IHttpTransport {
 public:
  explicit RefusingTransport(std::string blob) : blob_(std::move(blob)) {}
  QorAzureStorage::HttpResponse Send(const QorAzureStorage::HttpRequest& request) override {
    // The name is looked for anywhere in the URL, so uploads, commits and queries of that blob are
    // all refused alike, while requests for other blobs pass.
    if (armed && request.Url.find(blob_) != std::string::npos) {
      QorAzureStorage::HttpResponse refused;
      refused.Status = 403;
      return refused;
    }
    return real_.Send(request);
  }
  // Armed from the start, because the factory already commits leftovers in its constructor, before
  // a test could switch this on. Atomic, so requests sent from other threads read it without a
  // race.
  std::atomic<bool> armed{true};

 private:
  std::string blob_;
  QorAzureStorage::CurlHttpTransport real_;
};

// Breaks the connection of the next block-list commit before it reaches the
// service while armed (once), the rest as the real transport does.
class BreakingTransport : public QorAzureStorage::IHttpTransport {
 public:
  QorAzureStorage::HttpResponse Send(const QorAzureStorage::HttpRequest& request) override {
    // The exchange stands last in the condition, so only a matching commit uses up the single
    // failure. Placed first, any earlier request would disarm it. With two commits at once, just
    // one of them sees true.
    if (request.Method == "PUT" && request.Url.find("comp=blocklist") != std::string::npos && armed.exchange(false)) {
      // Thrown instead of calling the real transport, so blocks uploaded earlier stay at the
      // service uncommitted and no blob appears under the name.
      throw QorAzureStorage::StorageException(QorAzureStorage::TransportFailure::Other,
                                              "PUT failed: Connection reset by peer");
    }
    return real_.Send(request);
  }
  // Off at first, so that a test can write its records undisturbed and arm the failure just before
  // Commit.
  std::atomic<bool> armed{false};

 private:
  QorAzureStorage::CurlHttpTransport real_;
};

// Answers for at most one active datastore, which the test sets and clears through `held` to
// decide whether a read meets the live object or the blob in storage.
class OneActiveDatastore : public QorCore::IActiveDatastoreFinder {
 public:
  std::shared_ptr<QorCore::IActiveDatastore> FindActiveDatastore(const QorDataStructs::QorDatastoreId& id) override {
    // Null both when nothing is held and when the id differs; the first check also keeps the
    // comparison from going through an empty pointer.
    return held && held->GetDatastoreId() == id ? held : nullptr;
  }
  std::shared_ptr<QorCore::IActiveDatastore> held;
};

class AzureDatastoreFactoryTest : public CloudFactoryTest {
 protected:
  // Each call is a new start of instance 3 on the same container. The services are handed over
  // here, so a test changes them before calling. Without a transport the factory gets an empty
  // pointer and a test has no hand in its requests.
  std::unique_ptr<AzureDatastoreFactory> Factory(std::shared_ptr<QorAzureStorage::IHttpTransport> transport = {}) {
    return std::make_unique<AzureDatastoreFactory>(configuration_, container_, 3, services_.Factory(),
                                                   std::move(transport));
  }
  // Page blobs have sizes in multiples of 512 bytes, so this is the smallest one that is not
  // empty. The tests using it care about its name and size, not its content.
  void PutBlob(const std::string& name) { client_->CreatePageBlob(container_, name, 512); }
  // Writes `batch` into a new active datastore of `factory` and leaves it
  // uncommitted, as a crash would.
  QorDataStructs::QorDatastoreId LeaveUncommitted(AzureDatastoreFactory& factory,
                                                  const QorCloudTest::RecordBatch& batch) {
    // The datastore is destroyed when this function returns, without Commit, and its mirror file
    // stays in the local folder for the next factory to find.
    auto active = factory.CreateActiveDatastore(1, {});
    auto& normal = dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*active);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function without a value
    // and would not compile in one that returns an id.
    EXPECT_EQ(QorCloudTest::WriteBatch(normal, batch).errorCode, 0u);
    return active->GetDatastoreId();
  }
  // Counts any regular file at any depth, not just files named as mirrors, so tests comparing its
  // size rely on the folder holding nothing else.
  std::vector<std::filesystem::path> Mirrors() const {
    std::vector<std::filesystem::path> files;
    const auto root = std::filesystem::path(configuration_.ActiveDatastoresStoragePath);
    // The directory iterator throws on a folder that does not exist, as may be the case before the
    // first datastore; a missing folder counts as no mirrors.
    if (std::filesystem::exists(root)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    }
    return files;
  }
  // Records lie back to back in the order of the batch, so each offset is the sum of the sizes
  // before it: sizes 1000, 3000 and 70000 are read at 0, 1000 and 4000.
  static void ExpectRecordsReadBack(QorCore::IReadableDatastore& datastore, const QorCloudTest::RecordBatch& batch) {
    uint32_t offset = 0;
    for (size_t i = 0; i < batch.Records.size(); ++i) {
      std::vector<uint8_t> read(batch.Records[i].DataSize);
      datastore.ReadData(offset, static_cast<uint32_t>(read.size()), read.data());
      EXPECT_EQ(read, QorCloudTest::RecordBytes(batch, i)) << "record " << i;
      offset += batch.Records[i].DataSize;
    }
  }
};

}  // namespace

TEST_F(AzureDatastoreFactoryTest, FirstStartNumbersFromOneAndStoresEachNumberBeforeItsDatastore) {
  // Put among the services before the factory is made. It holds nothing yet, and the test fills it
  // once the datastore exists.
  auto finder = std::make_shared<OneActiveDatastore>();
  services_.ActiveDatastoreFinder = finder;
  QorTest::LogCapture log;
  auto factory = Factory();
  const auto records = log.Records();
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Next datastore number is 1").size(), 1u);
  // Listing a container that does not exist fails, so an empty list shows both that the
  // constructor made it and that it put nothing inside.
  EXPECT_TRUE(client_->ListBlobs(container_).empty()) << "the container exists";
  EXPECT_FALSE(factory->HasDatastores());

  // Flags 3 hold normal records: the id says type 1, so reads find them.
  const auto batch = QorCloudTest::MakeBatch({1000, 3000, 70000});
  auto active = std::shared_ptr<QorCore::IActiveDatastore>(factory->CreateActiveDatastore(3, {}));
  // The number is already stored before a single record is written. A crash from here on cannot
  // lead to the same number being handed out twice.
  EXPECT_EQ(services_.InstanceInfoProvider->ReadDatastoreId(0), 1u);
  const auto id = active->GetDatastoreId();
  EXPECT_EQ(uint32_t{id.DatastoreNumber}, 1u);
  EXPECT_EQ(id.InstanceId, 3);
  EXPECT_EQ(id.StorageLocation, 1);
  EXPECT_EQ(id.RecordTypeFlags, 1);
  ASSERT_EQ(QorCloudTest::WriteBatch(dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*active), batch).errorCode,
            0u);

  finder->held = active;
  // Before the commit there is no blob to read, so the records can come only from the active
  // datastore. The pointer comparison below proves that the factory returned that very object and
  // not a second one over the same id.
  auto live = factory->OpenReadableDatastore(id.ToUInt64(), {});
  EXPECT_EQ(dynamic_cast<QorCore::IActiveDatastore*>(live.get()), active.get());
  ExpectRecordsReadBack(*live, batch);

  active->Commit();
  // With the finder empty, the same id has to be opened from storage, and the object that comes
  // back is a protected datastore instead of the active one.
  finder->held.reset();
  auto committed = factory->OpenReadableDatastore(id.ToUInt64(), {});
  EXPECT_NE(dynamic_cast<QorCore::IProtectedDatastore*>(committed.get()), nullptr);
  ExpectRecordsReadBack(*committed, batch);
  EXPECT_TRUE(factory->HasDatastores());
  // A commit also removes the local mirror; a file staying behind would look like a leftover at
  // the next start.
  EXPECT_TRUE(Mirrors().empty());
}

// Uploads wait for one of DatastoreParallelWriteThreads permits: 0 is refused
// by name before anything is made, not at the first datastore of a started
// server; 1 is the smallest count that writes.
TEST_F(AzureDatastoreFactoryTest, NoParallelWriteThreadsAreRefusedByNameAtConstruction) {
  // The refusal must come from the constructor itself, so no datastore is created here.
  configuration_.DatastoreParallelWriteThreads = 0;
  try {
    Factory();
    ADD_FAILURE() << "a factory was made";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidConfiguration);
    const std::string text = e.what();
    // The exception text may go on after its first line, so just that line is compared. Without a
    // line break, find gives npos and the whole text is taken.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "Configuration value \"0\" of DatastoreParallelWriteThreads is out of range (1..65535) for cloud "
              "storage");
  }
  // Deleting returns false when there was no container, which shows that the setting is checked
  // before storage is touched.
  EXPECT_FALSE(client_->DeleteContainer(container_)) << "the container was made";

  // One permit taken and given back block after block.
  configuration_.DatastoreParallelWriteThreads = 1;
  // The four records make 160000 bytes, which need at least three blocks of 65536. With one
  // permit, a block that failed to give it back would leave the next one waiting forever.
  configuration_.DatastoreMaxBlockSize = 64 << 10;
  auto factory = Factory();
  const auto batch = QorCloudTest::MakeBatch({40000, 40000, 40000, 40000});
  auto active = factory->CreateActiveDatastore(1, {});
  ASSERT_EQ(QorCloudTest::WriteBatch(dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*active), batch).errorCode,
            0u);
  active->Commit();
  ExpectRecordsReadBack(*factory->OpenReadableDatastore(active->GetDatastoreId().ToUInt64(), {}), batch);
}

TEST_F(AzureDatastoreFactoryTest, StartingNumberComesFromTheRegistryOnlyAfterACleanStop) {
  // This instance's blob 50 and another instance's 90 are in the container.
  client_->CreateContainer(container_);
  PutBlob(QorCore::FormatDatastoreName(IdOf(1, 3, 50)));
  PutBlob(QorCore::FormatDatastoreName(IdOf(1, 4, 90)));
  // `stored` is what the registry holds before the start, `expected` the number the factory
  // continues from, and `log` the message naming the source it used.
  struct Case {
    const char* name;
    bool clean;
    uint32_t stored;
    uint32_t expected;
    const char* log;
  };
  // After a clean stop the stored 41 is taken although blob 50 is higher, which proves that
  // nothing was listed. A stored 0 counts as no number, so the blobs decide. After an unclean stop
  // the larger of the two wins: 50 over 41, then 70 over 50. The 90 of instance 4 does not count
  // in any case.
  const Case cases[] = {
      {"clean stop: the registry, no listing", true, 41, 41, FromTable},
      {"clean stop with 0 stored", true, 0, 50, FromBlobs},
      {"unclean stop: own blobs win", false, 41, 50, FromBlobs},
      {"unclean stop: a stored number above the blobs wins", false, 70, 70, FromBlobs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Number and flag are both set in each round, because the provider outlives the factories and
    // would carry over the state of the round before. No datastore is created, so the container
    // stays as it was.
    services_.InstanceInfoProvider->PersistDatastoreId(0, c.stored);
    if (c.clean) {
      services_.InstanceInfoProvider->SetCleanShutdown();
    } else {
      services_.InstanceInfoProvider->ClearCleanShutdown();
    }
    QorTest::LogCapture log;
    auto factory = Factory();
    const auto records = log.Records();
    EXPECT_EQ(factory->CurrentDatastoreNumber(), c.expected);
    EXPECT_EQ(QorTest::LogCapture::Find(records, c.log).size(), 1u);
  }
}

TEST_F(AzureDatastoreFactoryTest, LeftoverDatastoresAreCommittedAtTheNextStart) {
  const auto batch = QorCloudTest::MakeBatch({2000, 5000});
  QorDataStructs::QorDatastoreId id;
  {
    auto factory = Factory();
    id = LeaveUncommitted(*factory, batch);
    // Stores the number as an orderly stop does. Together with the clean flag set below, the
    // mirror is the one thing left that can send the next start to the blob list.
    factory->SaveCurrentDatastoreNumbers();
  }
  services_.InstanceInfoProvider->SetCleanShutdown();
  ASSERT_EQ(Mirrors().size(), 1u);

  QorTest::LogCapture log;
  auto factory = Factory();
  const auto records = log.Records();
  // The leftover is gone as soon as the constructor returns, so no separate recovery call is
  // needed before datastores are read.
  EXPECT_TRUE(Mirrors().empty());
  EXPECT_EQ(QorTest::LogCapture::Find(records, FromBlobs).size(), 1u) << "a mirror makes the registry suspect";
  EXPECT_EQ(factory->CurrentDatastoreNumber(), 1u);
  auto committed = factory->OpenReadableDatastore(id.ToUInt64(), {});
  ExpectRecordsReadBack(*committed, batch);
}

// The running server holds the folder of the mirrors with a lock file there:
// that file is no leftover to commit, nor a sign of a crash.
TEST_F(AzureDatastoreFactoryTest, TheServersLockAmongTheMirrorsIsNoLeftover) {
  // Held to the end of the test, so the lock file lies in the folder during the whole start.
  const QorMisc::Filesystem::DataFolderLock held(configuration_.ActiveDatastoresStoragePath);
  services_.InstanceInfoProvider->PersistDatastoreId(0, 41);
  services_.InstanceInfoProvider->SetCleanShutdown();
  QorTest::LogCapture log;
  auto factory = Factory();
  const auto records = log.Records();
  // With no blobs in the container, 41 would come out on either path; the two log checks prove
  // that the registry was used and the lock file did not force a listing.
  EXPECT_EQ(factory->CurrentDatastoreNumber(), 41u);
  EXPECT_EQ(QorTest::LogCapture::Find(records, FromTable).size(), 1u);
  EXPECT_TRUE(QorTest::LogCapture::Find(records, FromBlobs).empty());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(configuration_.ActiveDatastoresStoragePath) /
                                      QorMisc::Filesystem::DataFolderLock::LockFileName));
}

TEST_F(AzureDatastoreFactoryTest, ALeftoverThatCannotBeCommittedStaysUnlessItsBlobExists) {
  const auto batch = QorCloudTest::MakeBatch({4000});
  QorDataStructs::QorDatastoreId id;
  {
    auto factory = Factory();
    id = LeaveUncommitted(*factory, batch);
  }
  ASSERT_EQ(Mirrors().size(), 1u);
  // The path is kept because the mirror is put back under the same name later. The copy lies
  // outside the mirrors' folder, where the starts in between neither count nor commit it.
  const auto mirror = Mirrors().front();
  const auto kept = directory_.Path() / "kept";
  std::filesystem::copy_file(mirror, kept);

  // A refused request keeps the file, and its number is not given out again.
  auto refusing = std::make_shared<RefusingTransport>(QorCore::FormatDatastoreName(id));
  {
    // A leftover that cannot be committed does not stop the start: the constructor returns
    // normally and the file waits for a later one.
    auto factory = Factory(refusing);
    EXPECT_EQ(Mirrors().size(), 1u);
    EXPECT_GE(factory->CurrentDatastoreNumber(), uint32_t{id.DatastoreNumber});
  }
  // The next start commits it.
  {
    auto factory = Factory();
    EXPECT_TRUE(Mirrors().empty());
    ExpectRecordsReadBack(*factory->OpenReadableDatastore(id.ToUInt64(), {}), batch);
  }
  // A mirror of a datastore committed before the crash is stale: removed.
  std::filesystem::copy_file(kept, mirror);
  {
    // The blob exists by now, so the mirror is deleted without a second commit being needed, and
    // the records in storage still read back unchanged.
    auto factory = Factory();
    EXPECT_TRUE(Mirrors().empty());
    ExpectRecordsReadBack(*factory->OpenReadableDatastore(id.ToUInt64(), {}), batch);
  }
}

// The service holds the blocks of a datastore not committed yet but knows no
// blob by its name: a commit that loses its connection is a storage failure
// to try again, not a datastore that does not exist.
TEST_F(AzureDatastoreFactoryTest, ACommitThatLosesItsConnectionIsAStorageFailureAndCanBeTriedAgain) {
  const auto batch = QorCloudTest::MakeBatch({3000, 1000});
  auto breaking = std::make_shared<BreakingTransport>();
  auto factory = Factory(breaking);
  auto active = factory->CreateActiveDatastore(1, {});
  auto& normal = dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*active);
  ASSERT_EQ(QorCloudTest::WriteBatch(normal, batch).errorCode, 0u);

  // Armed after the write, so the uploads of the records pass and the failure falls on the block
  // list that Commit sends.
  breaking->armed = true;
  try {
    active->Commit();
    ADD_FAILURE() << "the commit succeeded";
  } catch (const QorCore::DatastoreException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorAzureStorageError) << e.what();
  }
  // The datastore must still count as uncommitted, or the second Commit below would have nothing
  // to do. The cleared flag shows that the planned failure was the one met.
  EXPECT_FALSE(active->IsCommitted());
  EXPECT_FALSE(breaking->armed);
  active->Commit();
  ExpectRecordsReadBack(*factory->OpenReadableDatastore(active->GetDatastoreId().ToUInt64(), {}), batch);
}

TEST_F(AzureDatastoreFactoryTest, NumbersAreNeverReusedNorWrapped) {
  {
    auto factory = Factory();
    auto first = factory->CreateActiveDatastore(1, {});
    auto second = factory->CreateActiveDatastore(2, {});
    EXPECT_EQ(second->GetDatastoreId().RecordTypeFlags, 2);
    first->Commit();
    second->Commit();
    // Compaction deleted the newest before a crash: no blob and no mirror
    // carries number 2 any more.
    ASSERT_TRUE(client_->DeleteBlob(container_, QorCore::FormatDatastoreName(second->GetDatastoreId())));
  }
  {
    auto factory = Factory();
    // The container shows just number 1, but 2 was stored when the second datastore was created.
    // Numbering goes on from the larger, which gives 3.
    EXPECT_EQ(uint32_t{factory->CreateActiveDatastore(1, {})->GetDatastoreId().DatastoreNumber}, 3u);
  }

  // The largest number is 0xFFFFFF. The next would be 0x1000000, so creation has to fail instead
  // of starting over at a number already used.
  services_.InstanceInfoProvider->PersistDatastoreId(0, AzureDatastoreFactory::MaxDatastoreNumber);
  services_.InstanceInfoProvider->SetCleanShutdown();
  auto factory = Factory();
  try {
    factory->CreateActiveDatastore(1, {});
    ADD_FAILURE() << "number 0x1000000 was handed out";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
  }
  // A refused creation leaves the counter where it was, so further attempts are refused in the
  // same way.
  EXPECT_EQ(factory->CurrentDatastoreNumber(), AzureDatastoreFactory::MaxDatastoreNumber);
  EXPECT_THROW(factory->CreateActiveDatastore(4, {}), QorMisc::InvalidOperationException);
}

TEST_F(AzureDatastoreFactoryTest, EveryBlobIsVisitedAndCountedAndCleanupResetsTheNumber) {
  auto factory = Factory();
  auto active = factory->CreateActiveDatastore(1, {});
  auto& normal = dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*active);
  ASSERT_EQ(QorCloudTest::WriteBatch(normal, QorCloudTest::MakeBatch({10000})).errorCode, 0u);
  active->Commit();
  PutBlob("notes.txt");

  std::vector<uint64_t> seen;
  factory->ForEachDatastore([&](const QorDataStructs::QorDatastoreId& id) { seen.push_back(id.ToUInt64()); });
  // Blobs may be visited in any order, so the ids are sorted. The blob whose name is no datastore
  // name is reported as id 0 and therefore comes first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, active->GetDatastoreId().ToUInt64()}));

  uint64_t total = 0;
  for (const auto& name : client_->ListBlobs(container_)) total += client_->GetProperties(container_, name).Size;
  EXPECT_EQ(factory->CalculateUsedSpace(), total);
  // More than the 10000 bytes of the record and the 512 of the other blob together, so both are in
  // the sum, along with what the datastore stores around its record.
  EXPECT_GT(total, 10000u + 512u);

  factory->CleanupRemoteResources();
  // Back to 0, which a later start treats as no stored number.
  EXPECT_EQ(services_.InstanceInfoProvider->ReadDatastoreId(0), 0u);
  EXPECT_THROW(factory->CalculateUsedSpace(), std::exception) << "the container is gone";
}

// The mirrors' folder may be shared (the metadata cache's files, an
// operator's copy): only a file named as a mirror is a leftover. Any other is
// left alone, is no sign of a crash, and never reaches the cloud, even when
// its name reads as id 0 and an account 0 is configured.
TEST_F(AzureDatastoreFactoryTest, OnlyFilesNamedAsMirrorsAreLeftovers) {
  // Account 0 is added so that a file whose name reads as id 0 would find an account to be
  // uploaded to. Without it, such an upload would fail for lack of an account and the test would
  // prove nothing.
  services_.StorageAccountProvider =
      std::make_shared<QorCloudPluginTest::EmulatorAccounts>(connection_, std::set<uint8_t>{0, 1, 2}, 1);
  const auto batch = QorCloudTest::MakeBatch({3000});
  QorDataStructs::QorDatastoreId left;
  {
    auto factory = Factory();
    left = LeaveUncommitted(*factory, batch);
    factory->SaveCurrentDatastoreNumbers();
  }
  const auto root = std::filesystem::path(configuration_.ActiveDatastoresStoragePath);
  // The last two come closest to a real mirror: one has a valid name with a suffix, the other a
  // valid name in a subfolder. The numbers 9, 7 and 8 are above the real 1, so taking one of them
  // for a leftover would show in the current number.
  const std::vector<std::filesystem::path> foreign = {
      root / "qor-ds-md-cache.bin",
      root / "datastores" / std::to_string(IdOf(1, 3, 9).ToUInt64()),
      root / "notes.txt",
      root / (QorCore::FormatDatastoreName(IdOf(1, 3, 7)) + ".copy"),
      root / "sub" / QorCore::FormatDatastoreName(IdOf(1, 3, 8)),
  };
  for (const auto& path : foreign) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "not a mirror";
  }

  // The first start commits the real leftover; the second finds only the
  // foreign files.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    // Marked clean in both rounds, so what sends a start to the blob list is a leftover. The first
    // round finds one and the second does not, hence the different messages expected below.
    services_.InstanceInfoProvider->SetCleanShutdown();
    QorTest::LogCapture log;
    auto factory = Factory();
    const auto records = log.Records();
    EXPECT_EQ(QorTest::LogCapture::Find(records, start == 0 ? FromBlobs : FromTable).size(), 1u);
    EXPECT_EQ(factory->CurrentDatastoreNumber(), 1u);
    // An exact list and not a search, so a foreign file uploaded under whatever name would fail
    // here.
    EXPECT_EQ(client_->ListBlobs(container_), std::vector<std::string>{QorCore::FormatDatastoreName(left)});
    ExpectRecordsReadBack(*factory->OpenReadableDatastore(left.ToUInt64(), {}), batch);
    for (const auto& path : foreign) {
      EXPECT_TRUE(std::filesystem::exists(path)) << path;
      // Only the folder's own files are looked at, so only they are named.
      if (path.parent_path() == root) {
        EXPECT_FALSE(QorTest::LogCapture::Find(records, path.filename().string()).empty()) << path;
      }
    }
    factory->SaveCurrentDatastoreNumbers();
  }
}
