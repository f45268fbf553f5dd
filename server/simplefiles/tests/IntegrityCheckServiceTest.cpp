// The integrity check over in-memory datastores: the background datastore
// check with its progress record, its starts and its end, and the snapshot
// check of the registry's objects.
#include "server/compaction/tests/CompactionTestSupport.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/simplefiles/integrity/IntegrityCheckException.h"
#include "server/simplefiles/integrity/IntegrityCheckService.h"
#include "server/simplefiles/registry/FileSystemObjectsRegistrySQLite.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "server/foundation/sqlite/SqLiteException.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace IntegrityCheckServiceTestNames {

using QorCore::FileSystemObject;
using QorCore::FileSystemObjectType;
using QorCore::IntegrityCheckProgress;
using QorCore::IntegrityCheckResult;
using QorTest::LogCapture;
using QorTest::NormalDatastoreId;
using testing::HasSubstr;

// Build hands the address of this description to each compressor it makes. At namespace scope the
// description outlives them all.
const Compression::AlgorithmDescription IntegrityZstd{Compression::caZStd, 0};

// A registry that answers a fixed list of objects.
class ListedRegistry : public QorCore::IFileSystemObjectsRegistryInternal {
 public:
  void AddObject(const QorCore::IFileSystemObject& object) override {
    // The argument belongs to the caller, so the list keeps an object of its own made from name,
    // time and type. Insertion order is kept and duplicates are not folded, which lets a test
    // predict both the object count and the order of the reported failures.
    objects_.push_back(std::make_shared<FileSystemObject>(object.GetName(), object.GetTime(), object.GetType()));
  }
  void RemoveObject(const QorCore::IFileSystemObject&) override {}
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetAllObjects() override { return objects_; }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetDatastores() override { return {}; }
  // Finds nothing even for a datastore that was added. What this registry holds can be reached
  // through GetAllObjects alone.
  std::shared_ptr<QorCore::IFileSystemObject> FindDatastore(const uint64_t&) override { return nullptr; }
  void Flush() override {}
  void Stop() override {}

 private:
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> objects_;
};

// The registry the service is given, passing every call to the one in use:
// a test replaces the registry under a running service through Use. Use is
// called only while no run is under way.
class SwitchedRegistry : public QorCore::IFileSystemObjectsRegistryInternal {
 public:
  // The pointer is swapped without a lock, while a run reads it from another thread. That is why
  // the swap has to wait until no run is under way. The replaced registry lives on if the test
  // still holds it, as the fixture does through registry_.
  void Use(std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> registry) { current_ = std::move(registry); }

  void AddObject(const QorCore::IFileSystemObject& object) override { current_->AddObject(object); }
  void RemoveObject(const QorCore::IFileSystemObject& object) override { current_->RemoveObject(object); }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetAllObjects() override {
    return current_->GetAllObjects();
  }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetDatastores() override {
    return current_->GetDatastores();
  }
  std::shared_ptr<QorCore::IFileSystemObject> FindDatastore(const uint64_t& id) override {
    return current_->FindDatastore(id);
  }
  void Flush() override { current_->Flush(); }
  void Stop() override { current_->Stop(); }

 private:
  // Null until the first Use, and the forwarding methods do not check for it. Build calls Use
  // before it creates the service.
  std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> current_;
};

// Passes every call to `inner` but fails each datastore lookup, as a registry
// whose database went bad under the run does.
class LookupFailingRegistry : public QorCore::IFileSystemObjectsRegistryInternal {
 public:
  explicit LookupFailingRegistry(std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> inner)
      : inner_(std::move(inner)) {}

  void AddObject(const QorCore::IFileSystemObject& object) override { inner_->AddObject(object); }
  void RemoveObject(const QorCore::IFileSystemObject& object) override { inner_->RemoveObject(object); }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetAllObjects() override { return inner_->GetAllObjects(); }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetDatastores() override { return inner_->GetDatastores(); }
  std::shared_ptr<QorCore::IFileSystemObject> FindDatastore(const uint64_t&) override {
    // The exception leaves from inside the run's task rather than from the start call, so the
    // failure can reach a test through the progress. The call name given here is the text the test
    // later looks for in the reported error.
    throw QorMisc::SqLiteException("sqlite3_step", nullptr);
  }
  void Flush() override { inner_->Flush(); }
  void Stop() override { inner_->Stop(); }

 private:
  std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> inner_;
};

// The services the integrity check works through, owned by the test. A
// service ends before what it uses: Reset ends them in reverse order.
struct IntegrityTestServices {
  std::shared_ptr<QorMisc::IServiceConfigurationProvider> ConfigurationProvider;
  std::shared_ptr<QorMisc::IInstanceInfoProvider> InstanceInfoProvider;
  std::shared_ptr<QorCore::QorResourceLock::QorResourceLockServiceClient> ResourceLockClient;
  std::shared_ptr<QorCore::IDatastoreFactory> DatastoreFactory;
  std::shared_ptr<QorCore::IDataCompressor> DataCompressor;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> SimpleFilesFileFactory;
  std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> FileSystemObjectsRegistry;

  // Works after an explicit Reset too, since resetting an empty shared_ptr does nothing.
  ~IntegrityTestServices() { Reset(); }
  // Drops this struct's references in the reverse of the declaration order. An object that the
  // fixture also holds, through factory_, compressor_ or registry_, lives on until that pointer is
  // replaced or destroyed.
  void Reset() {
    FileSystemObjectsRegistry.reset();
    SimpleFilesFileFactory.reset();
    DataCompressor.reset();
    DatastoreFactory.reset();
    // Has to go before InstanceInfoProvider, because the client was built with a raw pointer to
    // that provider and does not keep it alive.
    ResourceLockClient.reset();
    InstanceInfoProvider.reset();
    ConfigurationProvider.reset();
  }
};

class IntegrityCheckTest : public testing::Test {
 protected:
  // The pool is acquired before a test body can start a run, and the destructor gives it back
  // after the service is gone.
  IntegrityCheckTest() { QorMisc::Concurrency::AcquireGlobalThreadPool(4); }
  ~IntegrityCheckTest() override {
    // The service holds plain references to the other services, and its destruction waits for a
    // run still under way. Releasing the services or the pool first would pull them away from that
    // run.
    service_.reset();
    services_.Reset();
    QorMisc::Concurrency::ReleaseGlobalThreadPool();
  }

  // Sets up a complete service with empty storage and an empty registry. The type goes into the
  // configuration and nowhere else: a SQLite registry is created and passed in for type 0 as well,
  // so a test can show that its rows are then ignored.
  void Build(uint32_t registryType) {
    // The service of an earlier build goes before the services it was given.
    service_.reset();
    // The services of an earlier build go in reverse order too.
    services_.Reset();
    // For type 1 the text becomes {"fileSystemObjectsRegistryType":1}.
    auto configuration = std::make_shared<QorMisc::JsonServiceConfigurationProvider>(
        0, ("{\"fileSystemObjectsRegistryType\":" + std::to_string(registryType) + "}").c_str());
    configuration->Reload();
    services_.ConfigurationProvider = configuration;
    services_.InstanceInfoProvider = std::make_shared<QorMisc::SingleNodeInstanceInfoProvider>(1, ":memory:");
    services_.ResourceLockClient = std::make_shared<QorCore::QorResourceLock::QorResourceLockServiceClient>(
        QorCore::QorResourceLock::QorResourceLockServiceClientServices{services_.InstanceInfoProvider.get()}, 8,
        nullptr);
    services_.ResourceLockClient->SwitchToSingleInstanceMode();
    // Kept under its concrete type as well, because the tests need the fake's own calls to corrupt
    // data and to hook operations. Being new for each build, it carries over no datastores from an
    // earlier case.
    factory_ = std::make_shared<QorTest::FakeDatastoreFactory>();
    services_.DatastoreFactory = factory_;
    compressor_ = std::make_shared<QorCore::DataCompressor>(&IntegrityZstd);
    services_.DataCompressor = compressor_;
    services_.SimpleFilesFileFactory = std::make_shared<QorMisc::Filesystem::FileFactory>();
    // A registry of its own per build: a test may build several times.
    registryPath_ = (directory_ / ("registry" + std::to_string(++builds_) + ".db")).string();
    registry_ = std::make_shared<QorCore::FileSystemObjectsRegistrySQLite>(registryPath_);
    services_.FileSystemObjectsRegistry = registry_;
    // The service is bound to the switch and not to registry_, so the switch must point at this
    // build's registry before the service exists.
    registryInUse_->Use(registry_);
    // All of these are references, so the service owns none of them. They must stay alive until
    // service_ is reset.
    service_ = std::make_unique<QorCore::IntegrityCheckService>(
        QorCore::IntegrityCheckServiceConfig{},
        QorCore::IntegrityCheckServices{.Configuration = *services_.ConfigurationProvider,
                                        .ObjectsRegistry = *registryInUse_,
                                        .Datastores = *factory_,
                                        .Locks = *services_.ResourceLockClient,
                                        .Compressor = *compressor_,
                                        .SimpleFilesFiles = *services_.SimpleFilesFileFactory});
  }

  // Stores datastore `number` (two records) and lists it in the registry.
  uint64_t Store(uint32_t number, bool listed = true) {
    QorTest::StoreDatastore(*factory_, *compressor_, number, {1, 1});
    // Without the listing the datastore exists in storage but has no registry row, which is the
    // state the unconfigured and snapshot tests start from.
    if (listed) List(number);
    return NormalDatastoreId(number);
  }
  // Adds the row and nothing else. Called for a number that was never stored, it produces a lost
  // datastore: the registry names it and the storage does not have it.
  uint64_t List(uint32_t number) {
    // The row's name is the datastore id in decimal. A run has to turn that name back into a
    // number, and a name that does not convert makes the run fail.
    registry_->AddObject(
        FileSystemObject(std::to_string(NormalDatastoreId(number)), 0, FileSystemObjectType::Datastore));
    return NormalDatastoreId(number);
  }
  // Damages the data of record 2 and leaves the metadata as it was, so the datastore can still be
  // found and opened but its content no longer matches. The datastore must have been stored first.
  void Corrupt(uint32_t number) {
    const uint64_t id = NormalDatastoreId(number);
    const auto metadata = factory_->ReadStoredMetadata(id);
    const uint32_t offset = metadata->RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().DataOffset;
    std::lock_guard lock(factory_->Storage().Mutex);
    // Flipping a bit with XOR changes the byte whatever it held: 0x28 becomes 0x68, for example.
    // The length stays the same. A second call for the same number would undo the damage.
    factory_->Storage().Datastores[id].Data[offset + 1] ^= 0x40;
  }

  // The summary once the run's task has ended.
  IntegrityCheckProgress::Summary AwaitRun() {
    // Meant for runs expected to finish. Once a run has failed, the service throws here instead of
    // returning its progress, so tests of failing runs take the record beforehand or poll for the
    // exception.
    const auto progress = service_->GetIntegrityCheckProgress();
    // Waits for the end of the task and not for Finished, since a run can end unfinished. If the
    // wait times out, the expectation fails but the summary of the running check is still
    // returned.
    EXPECT_TRUE(QorTest::Eventually([&] { return progress->TaskEnded(); }));
    return progress->GetSummary();
  }

  // Declared first and so destroyed last, after the registries whose database files lie in it.
  QorTest::TempDirectory directory_;
  int builds_ = 0;
  // Kept so that a test can open the same database again after it has stopped the registry, and
  // find the rows still there.
  std::string registryPath_;
  IntegrityTestServices services_;
  std::shared_ptr<QorTest::FakeDatastoreFactory> factory_;
  std::shared_ptr<QorCore::DataCompressor> compressor_;
  std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> registry_;
  // One switch serves the fixture for its whole life, across several builds. Build points it at
  // the new registry each time.
  std::shared_ptr<SwitchedRegistry> registryInUse_ = std::make_shared<SwitchedRegistry>();
  std::unique_ptr<QorCore::IntegrityCheckService> service_;
};

TEST_F(IntegrityCheckTest, ProgressBeforeAnyStartIsRefused) {
  Build(1);
  try {
    service_->GetIntegrityCheckProgress();
    FAIL() << "no exception";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    EXPECT_THAT(e.what(), HasSubstr("Integrity check has not been started"));
  }
}

TEST_F(IntegrityCheckTest, ResultsNameCorruptedAndLostDatastores) {
  struct Case {
    const char* name;
    bool corrupt;
    bool lose;
    int32_t flags;
  };
  for (const Case& c : {Case{"all valid", false, false, 0}, Case{"one corrupted, one lost", true, true, 3}}) {
    SCOPED_TRACE(c.name);
    Build(1);
    const uint64_t valid = Store(1);
    const uint64_t corrupted = Store(2);
    if (c.corrupt) Corrupt(2);
    const uint64_t lost = c.lose ? List(3) : 0;
    service_->StartDatastoresIntegrityCheck();
    const auto summary = AwaitRun();
    // A lost datastore counts towards both the total and the checked number: two stored plus one
    // merely listed gives 3.
    const uint64_t total = c.lose ? 3 : 2;
    EXPECT_EQ(summary.Total, total);
    EXPECT_EQ(summary.Checked, total);
    EXPECT_TRUE(summary.Finished);
    EXPECT_EQ(summary.ResultFlags, c.flags);
    // The results hold problems only. The valid datastore must not appear, and when all are valid
    // the map must be empty.
    std::map<uint64_t, IntegrityCheckResult> expected;
    if (c.corrupt) expected[corrupted] = IntegrityCheckResult::DatastoreCorrupted;
    if (c.lose) expected[lost] = IntegrityCheckResult::DatastoreMissing;
    EXPECT_EQ(service_->GetIntegrityCheckProgress()->GetResults(), expected);
    (void)valid;

    // A new start after a finished run begins from zero.
    const auto first = service_->GetIntegrityCheckProgress();
    service_->StartDatastoresIntegrityCheck();
    EXPECT_NE(service_->GetIntegrityCheckProgress(), first);
    // The second run has to find the same problems again by itself, because its record starts out
    // empty.
    EXPECT_EQ(AwaitRun().ResultFlags, c.flags);
    service_.reset();
    services_.Reset();
  }
}

TEST_F(IntegrityCheckTest, WithoutRegistryRowsEveryStoredDatastoreIsCheckedOnce) {
  // Type 1 with an empty registry must behave like type 0: both fall back to the datastores found
  // in storage and log that the registry is not configured.
  for (const uint32_t registryType : {0u, 1u}) {
    SCOPED_TRACE(registryType);
    Build(registryType);
    Store(1, false);
    const uint64_t unreadable = Store(2, false);
    // With type 0 the registry's rows do not count, neither to visit nor to
    // call a datastore lost.
    if (registryType == 0) List(9);
    // The datastore is still listed by the storage but fails when it is opened, as if it had
    // vanished between the listing and the visit. The id is captured by value, so the hook does
    // not depend on this loop iteration's variables.
    factory_->SetBeforeOperation([unreadable](const std::string& operation, uint64_t id) {
      if (operation == "OpenProtectedDatastore" && id == unreadable) throw QorMisc::FilesystemException("gone");
    });
    // Created before the start, so that it also catches what the start itself logs.
    LogCapture log;
    service_->StartDatastoresIntegrityCheck();
    const auto summary = AwaitRun();
    const auto records = log.Records();
    EXPECT_EQ(LogCapture::Find(records, "File system objects registry is not configured").size(), 1u);
    EXPECT_EQ(summary.Total, 2u);
    // The unreadable datastore counts as visited. With no registry to say that it ought to exist,
    // it is logged and leaves the flags at 0.
    EXPECT_EQ(summary.Checked, 2u);
    EXPECT_TRUE(summary.Finished);
    EXPECT_EQ(summary.ResultFlags, 0);
    EXPECT_EQ(LogCapture::Find(records, "Datastore " + std::to_string(unreadable) +
                                            " does not exist. However file system objects registry is not "
                                            "configured")
                  .size(),
              1u);
    service_.reset();
    services_.Reset();
  }
}

TEST_F(IntegrityCheckTest, AStartDuringARunChangesNothingAndEndedRunsGiveWay) {
  Build(1);
  for (uint32_t number = 1; number <= 3; ++number) Store(number);
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Holds the run at its first open until the test sets the flag. The hook refers to locals of
  // this test, so each run that can reach it has to end before the test returns.
  factory_->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (operation != "OpenProtectedDatastore") return;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  });
  service_->StartDatastoresIntegrityCheck();
  const auto running = service_->GetIntegrityCheckProgress();
  // The first run is held at the gate and cannot have finished, so this start certainly meets a
  // run under way. It must neither throw nor replace the progress record.
  service_->StartDatastoresIntegrityCheck();
  EXPECT_EQ(service_->GetIntegrityCheckProgress(), running);
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  EXPECT_TRUE(AwaitRun().Finished);

  // A run whose datastore name is no number ends unfinished; the next start
  // replaces it. Its record is taken while the run is held, as it reads as a
  // failure once the run has ended.
  registry_->AddObject(FileSystemObject("not a number", 0, FileSystemObjectType::Datastore));
  {
    // Closes the gate again. Without it the run could fail before the next lines fetch its record,
    // and the fetch itself would then throw.
    std::lock_guard lock(mutex);
    open = false;
  }
  service_->StartDatastoresIntegrityCheck();
  const auto failedRun = service_->GetIntegrityCheckProgress();
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // AwaitRun cannot be used here, because asking the service for the progress of a failed run
  // throws. The record taken earlier can still be read.
  EXPECT_TRUE(QorTest::Eventually([&] { return failedRun->TaskEnded(); }));
  const auto failed = failedRun->GetSummary();
  EXPECT_FALSE(failed.Finished);
  // The three proper datastores are checked in spite of the bad name, which is not counted itself.
  EXPECT_EQ(failed.Checked, 3u);
  EXPECT_NE(failedRun->GetFailure(), nullptr);
  registry_->RemoveObject(FileSystemObject("not a number", 0, FileSystemObjectType::Datastore));
  service_->StartDatastoresIntegrityCheck();
  EXPECT_TRUE(AwaitRun().Finished);

  // So does a start that failed: the registry refused the list.
  registry_->Stop();
  EXPECT_THROW(service_->StartDatastoresIntegrityCheck(), QorMisc::QorException);
  // Opens a new registry on the same database file. The stopped one stays in registry_, but its
  // three rows are read through the new one, hence the total of 3 below.
  registryInUse_->Use(std::make_shared<QorCore::FileSystemObjectsRegistrySQLite>(registryPath_));
  service_->StartDatastoresIntegrityCheck();
  const auto restarted = AwaitRun();
  EXPECT_TRUE(restarted.Finished);
  EXPECT_EQ(restarted.Total, 3u);
}

// A run that cannot visit every datastore must not read as running for ever:
// whoever polls the progress, as the clients do until it says finished, gets
// the failure's code instead.
TEST_F(IntegrityCheckTest, ARunThatEndsUnfinishedReportsItsFailure) {
  struct Case {
    const char* name;
    // The cases are defined before the first Build, when registry_ is still null. The lambdas
    // capture by reference and so use the registry of the build that is current when they are
    // called.
    std::function<void()> spoil;
    std::function<void()> heal;
    bool startFails;
    QorDataStructs::QorErrorCodes code;
    const char* text;
  };
  const FileSystemObject notANumber("not a number", 0, FileSystemObjectType::Datastore);
  const Case cases[] = {
      {"a datastore name that is no number", [&] { registry_->AddObject(notANumber); },
       [&] { registry_->RemoveObject(notANumber); }, false, QorDataStructs::QorStdError,
       "Integrity check ended unfinished"},
      {"the registry fails to look a lost datastore up",
       [&] {
         // A row without a stored datastore makes the run ask the registry about it, and that
         // lookup is what fails.
         List(7);
         registryInUse_->Use(std::make_shared<LookupFailingRegistry>(registry_));
       },
       [&] { registryInUse_->Use(registry_); }, false, QorDataStructs::QorSQLiteError, "sqlite3_step"},
      {"the registry refuses the start", [&] { registry_->Stop(); },
       [&] { registryInUse_->Use(std::make_shared<QorCore::FileSystemObjectsRegistrySQLite>(registryPath_)); }, true,
       QorDataStructs::QorInvalidOperation, "Cannot operate since stop has been requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(1);
    Store(1);
    Store(2);
    // Comes after the datastores are stored, as a stopped registry could no longer take their
    // rows.
    c.spoil();
    if (c.startFails) {
      // The caller gets the exception, and the failed start must also be left behind as the
      // reported state for those who only poll.
      EXPECT_THROW(service_->StartDatastoresIntegrityCheck(), QorMisc::QorException);
    } else {
      service_->StartDatastoresIntegrityCheck();
    }
    std::optional<QorDataStructs::QorErrorCodes> code;
    std::string text;
    // Polling ends on either outcome, a finished run or an exception. The code stays empty in the
    // first case, which is how the assertions below tell the two apart.
    const bool ended = QorTest::Eventually([&] {
      try {
        return service_->GetIntegrityCheckProgress()->GetSummary().Finished;
      } catch (const QorMisc::QorException& e) {
        code = e.GetErrorCode();
        text = e.what();
        return true;
      }
    });
    ASSERT_TRUE(ended) << "the progress still reads as running";
    ASSERT_TRUE(code.has_value()) << "the run reads as finished";
    EXPECT_EQ(*code, c.code);
    EXPECT_THAT(text, HasSubstr(c.text));
    // It stays reported until a new start replaces the run.
    EXPECT_THROW(service_->GetIntegrityCheckProgress(), QorMisc::QorException);
    c.heal();
    service_->StartDatastoresIntegrityCheck();
    EXPECT_TRUE(AwaitRun().Finished);
    service_.reset();
    services_.Reset();
  }
}

TEST_F(IntegrityCheckTest, DestroyingTheServiceStopsTheRunAndWaitsForIt) {
  Build(1);
  // Well above the four threads of the pool, so a run that is stopped early leaves some datastores
  // unopened.
  constexpr uint32_t kDatastores = 20;
  for (uint32_t number = 1; number <= kDatastores; ++number) Store(number);
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  uint32_t opens = 0;
  factory_->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (operation != "OpenProtectedDatastore") return;
    std::unique_lock lock(mutex);
    ++opens;
    // The test and the held opens wait on the same condition variable, so all waiters are woken
    // and each checks its own condition.
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  });
  service_->StartDatastoresIntegrityCheck();
  const auto progress = service_->GetIntegrityCheckProgress();
  {
    std::unique_lock lock(mutex);
    // Destruction must meet a run that is really at work. Before the first open it might stop a
    // task that had not begun to visit anything.
    changed.wait(lock, [&] { return opens > 0; });
  }
  // Whether the run has ended is looked at the moment the destruction
  // returns. The run stays held for a while first, so that a destruction that
  // did not wait returns while it is still held: nothing signals "still
  // waiting", so the pause can only let that fault slip by on a slow machine,
  // never fail a correct build.
  auto destroyed = std::async(std::launch::async, [&] {
    service_.reset();
    // Readable after the service is gone, because the test shares ownership of the progress
    // record.
    return progress->TaskEnded();
  });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  EXPECT_TRUE(destroyed.get()) << "the destruction returned before the run ended";
  EXPECT_TRUE(progress->TaskEnded());
  EXPECT_FALSE(progress->GetSummary().Finished);
  EXPECT_NE(progress->GetFailure(), nullptr) << "the stopped run reads as running";
  std::lock_guard lock(mutex);
  // Fewer opens than datastores shows that the run was cut short and did not simply go through to
  // its end while the destruction waited.
  EXPECT_LT(opens, kDatastores);
}

TEST_F(IntegrityCheckTest, TheSnapshotCheckReportsEveryMissingObjectAtOnce) {
  Build(1);
  auto listed = std::make_shared<ListedRegistry>();
  // Replaces the registry of the build with one whose order and content the test fixes completely,
  // including an object of an unknown type.
  registryInUse_->Use(listed);
  // These 21 datastores and the four objects added below make 25, enough for progress messages at
  // 10 and at 20.
  for (uint32_t number = 1; number <= 21; ++number) {
    Store(number, false);
    listed->AddObject(FileSystemObject(std::to_string(NormalDatastoreId(number)), 0, FileSystemObjectType::Datastore));
  }
  const std::string present = (directory_ / "present").string();
  QorTest::WriteWholeFile(present, "p");
  const std::string absent = (directory_ / "absent").string();
  const std::string lost = std::to_string(NormalDatastoreId(99));
  listed->AddObject(FileSystemObject(present, 0, FileSystemObjectType::SimpleFile));
  // An object of unknown type is logged and passed over. It counts among the 25 but must not
  // appear in the list of missing objects.
  listed->AddObject(FileSystemObject("whatever", 0, static_cast<FileSystemObjectType>(3)));
  listed->AddObject(FileSystemObject(lost, 0, FileSystemObjectType::Datastore));
  listed->AddObject(FileSystemObject(absent, 0, FileSystemObjectType::SimpleFile));

  LogCapture log;
  try {
    service_->CheckFileSystemSnapshot();
    FAIL() << "no exception";
  } catch (const QorMisc::IntegrityCheckException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFileSystemSnapshotInvalid);
    // Both losses have to be in one exception, in listing order: the check goes on after the first
    // missing object and throws at the end.
    EXPECT_THAT(e.what(), HasSubstr("FS object " + lost + " of type 1 does not exist\nFS object " + absent +
                                    " of type 2 does not exist\n"));
  }
  const auto records = log.Records();
  // Exactly two progress messages, so none is written for the full 25.
  EXPECT_EQ(LogCapture::Find(records, " file system objects checked").size(), 2u);
  EXPECT_EQ(LogCapture::Find(records, "10 of 25 file system objects checked").size(), 1u);
  EXPECT_EQ(LogCapture::Find(records, "20 of 25 file system objects checked").size(), 1u);
  EXPECT_EQ(LogCapture::Find(records, "Integrity check is not implemented for unknown object type").size(), 1u);
  EXPECT_EQ(LogCapture::Find(records, "Failed to open datastore " + lost).size(), 1u);

  // Without a configured registry there is nothing to hold the storage to.
  auto* provider = dynamic_cast<QorMisc::JsonServiceConfigurationProvider*>(services_.ConfigurationProvider.get());
  ASSERT_NE(provider, nullptr);
  provider->SetJsonConfiguration("{\"fileSystemObjectsRegistryType\":0}");
  provider->Reload();
  LogCapture quiet;
  // The lost datastore and the absent file are still listed, yet nothing may be thrown now. An
  // exception here would fail the test.
  service_->CheckFileSystemSnapshot();
  EXPECT_EQ(quiet.Find("File system objects registry is not configured").size(), 1u);
}

}  // namespace IntegrityCheckServiceTestNames
