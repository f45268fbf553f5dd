// The ref-count log service while the storage fails: a reference change that
// was acknowledged is applied once the storage answers again, never dropped,
// never applied twice. Logs whose apply fails stay pending (not set aside, no
// zombie), the finalizing flush says so, their datastore is not stopped for
// compaction meanwhile, and the next pass, flush, stop or start applies them;
// an apply whose counts were written but not recorded as applied is finished
// without applying them again; a peer's logs stay on its storage. A begun
// apply that another instance's take-over of these logs ended, or whose
// datastore is gone, leaves nothing pending.

#include "server/foundation/files/FileFactory.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"
#include "server/refcount/RefCountLogApplyJournal.h"
#include "server/refcount/tests/RefCountLogTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace RefCountLogOutageTest {

using namespace QorRefCountTest;
using QorDataStructs::QorAzureStorageError;
using QorDataStructs::QorNoError;
using QorRemoteCommon::OverNetworkStructures::ClientId;
using std::chrono::milliseconds;

const boost::uuids::uuid kOutageSessionA = RefCountSessionId(0x41);
const boost::uuids::uuid kOutageSessionB = RefCountSessionId(0x42);

ClientId OutageClient() {
  ClientId client;
  client.ServiceId = 1;
  return client;
}

// The code a call fails with; 0 when it returns.
template <typename Call>
uint64_t OutageFailureOf(Call&& call) {
  try {
    call();
  } catch (const QorMisc::QorException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

// The log files below the logs path, without the apply journal's records.
std::vector<std::string> OutageSessionLogs(const LogServiceEnvironment& logs) {
  std::vector<std::string> files;
  for (const auto& file : logs.LogFiles()) {
    if (file.rfind("applied/", 0) != 0) files.push_back(file);
  }
  return files;
}

// Makes every change of the listed datastores fail as an unreachable cloud
// storage does, while `away` is set (with `Once`, only the first change).
struct StorageAway {
  StorageAway(LogServiceEnvironment& logs, std::vector<uint64_t> datastores, const char* operation)
      : logs_(logs), datastores_(std::move(datastores)) {
    logs.env.compaction.factory->SetBeforeOperation([this, operation](const std::string& name, uint64_t id) {
      if (!Away.load() || name != operation) return;
      if (std::find(datastores_.begin(), datastores_.end(), id) == datastores_.end()) return;
      if (Once.load()) Away = false;
      throw QorMisc::QorException(QorAzureStorageError, "the storage cannot be reached");
    });
  }
  ~StorageAway() { logs_.env.compaction.factory->SetBeforeOperation(nullptr); }
  StorageAway(const StorageAway&) = delete;
  StorageAway& operator=(const StorageAway&) = delete;
  std::atomic<bool> Away{true};
  std::atomic<bool> Once{false};

 private:
  LogServiceEnvironment& logs_;
  std::vector<uint64_t> datastores_;
};

// A lock client of its own (single-instance mode) with a hook that runs on
// the releasing thread once a datastore's write lock is released (then
// disarmed): what another caller waiting for that lock would do first.
class ReleaseHookedLocks : public QorCore::QorResourceLock::QorResourceLockServiceClient {
 public:
  explicit ReleaseHookedLocks(QorMisc::IInstanceInfoProvider& instances)
      : QorResourceLockServiceClient(QorCore::QorResourceLock::QorResourceLockServiceClientServices{&instances}, 1,
                                     nullptr) {
    SwitchToSingleInstanceMode();
  }
  std::function<void(uint64_t)> AfterWriteUnlock;
  std::atomic<bool> Armed{false};

  void UnlockDatastoreWrite(const uint64_t& id, const QorCore::QorResourceLock::OperationId& operation,
                            uint32_t requester) override {
    QorResourceLockServiceClient::UnlockDatastoreWrite(id, operation, requester);
    if (Armed.exchange(false) && AfterWriteUnlock) AfterWriteUnlock(id);
  }
};

// Has the inline service and the log service of `logs` take their locks
// through `locks` (which outlives them).
void TakeLocksThrough(LogServiceEnvironment& logs, QorCore::QorResourceLock::IQorResourceLockServiceClient& locks) {
  logs.service.reset();
  RefCountEnvironment& env = logs.env;
  const QorCore::CompactionServices compaction = env.compaction.Wiring(*env.configuration);
  // Its queues go before the new service's are made.
  env.service.reset();
  env.service = std::make_shared<QorCore::RefCountInlineProcessingService>(
      QorMisc::ExecutionQueueSize{4, QorMisc::InlineLogProcessingMain},
      QorMisc::ExecutionQueueSize{8, QorMisc::InlineLogProcessingDsIo},
      QorCore::RefCountInlineServices{QorCore::CompactionServices{.Configuration = compaction.Configuration,
                                                                  .Locks = locks,
                                                                  .Peers = compaction.Peers,
                                                                  .Datastores = compaction.Datastores,
                                                                  .MetadataCache = compaction.MetadataCache,
                                                                  .Registry = compaction.Registry,
                                                                  .Compressor = compaction.Compressor,
                                                                  .Stats = compaction.Stats},
                                      *env.sessions, env.compaction.workItems, *env.compaction.dedupeCache,
                                      *env.compaction.queue});
  logs.UseLocks(locks);
}

TEST(RefCountLogOutageTest, LogsWhoseApplyTheStorageFailsStayPendingUntilAPassAppliesThemOnce) {
  LogServiceEnvironment logs(milliseconds(50));
  const auto ten = logs.env.Store(10, {1});
  logs.env.Store(11, {1});
  EXPECT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1), RecordOf(11, 1)}),
            (std::vector<QorErrorCodes>{QorNoError, QorNoError}));
  const auto pendingFile = [&] {
    for (const auto& file : logs.LogFiles()) {
      if (QorCore::RefCountLogFileName::ExpectedDatastoreId(file) == ten.ToUInt64()) return file;
    }
    return std::string();
  }();
  ASSERT_FALSE(pendingFile.empty());
  StorageAway storage(logs, {ten.ToUInt64()}, "OpenMutableDatastore");

  // The finalizing flush reports the storage's code; the other datastore's
  // entries count, the failed ones stay as they were written.
  EXPECT_EQ(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, true); }), QorAzureStorageError);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(11, 1)), 2);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
  EXPECT_EQ(logs.LogFiles(), std::vector<std::string>{pendingFile});
  // Compacting it now could erase what the log raises.
  EXPECT_EQ(OutageFailureOf([&] { logs.service->StopRefCountLogs(ten.ToUInt64(), OutageClient(), 0); }),
            QorAzureStorageError);
  // Another session goes on logging meanwhile.
  EXPECT_EQ(logs.Log(kOutageSessionB, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});

  storage.Away = false;
  logs.service->StartRefCountLogsProcessing();
  EXPECT_TRUE(QorTest::Eventually([&] { return logs.LogFiles().empty(); }));
  logs.service->StopRefCountLogsProcessing();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(11, 1)), 2);
  // Nothing is left to the flush that failed, and its session goes.
  logs.service->FlushRefCountLogs(kOutageSessionA, true);
  EXPECT_FALSE(std::filesystem::exists(logs.SessionDirectory(kOutageSessionA)));
  EXPECT_TRUE(logs.service->StopRefCountLogs(ten.ToUInt64(), OutageClient(), 0));
  logs.service->ResumeRefCountLogs(ten.ToUInt64(), OutageClient());
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
}

// A failure that lasts (damaged metadata) makes the datastore a zombie before
// its logs are set aside; while the mark or the rename fails, they stay
// pending and the next run tries again.
TEST(RefCountLogOutageTest, LogsAreSetAsideOnlyOnceTheirDatastoreIsAZombie) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const uint64_t id = ten.ToUInt64();
  EXPECT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  const auto written = logs.LogFiles();
  ASSERT_EQ(written.size(), 1u);
  std::atomic<int> marks{0};
  logs.env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastoreId) {
    if (datastoreId != id) return;
    if (operation == "UpdateRecordsMetadata") {
      throw QorMisc::QorException(QorDataStructs::QorDatastoreCorrupted, "damaged");
    }
    if (operation == "MakeZombie" && marks.fetch_add(1) == 0) {
      throw QorMisc::QorException(QorAzureStorageError, "the storage cannot be reached");
    }
  });

  // The mark fails: nothing is set aside.
  EXPECT_EQ(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); }),
            QorDataStructs::QorDatastoreCorrupted);
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
  EXPECT_EQ(OutageSessionLogs(logs), written);
  // The mark is made, the rename fails: still pending.
  logs.files->InjectFault({QorTest::FileFault::Rename, ".failed", 0, 1});
  EXPECT_EQ(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); }),
            QorDataStructs::QorDatastoreCorrupted);
  EXPECT_EQ(logs.ZombieCode(ten), uint64_t{QorDataStructs::QorDatastoreCorrupted});
  EXPECT_EQ(OutageSessionLogs(logs), written);
  // Now the zombie refuses the entries and the file is set aside for good.
  EXPECT_EQ(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, true); }), 0u);
  // Nothing of the failed applies is left to be finished.
  EXPECT_EQ(logs.LogFiles(), std::vector<std::string>{written[0] + ".failed"});
  EXPECT_EQ(logs.ZombieCode(ten), uint64_t{QorDataStructs::QorDatastoreCorrupted});
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
}

// Leftover logs that the start cannot apply (a datastore the storage fails,
// a log it cannot read) are registered and applied by a later pass.
TEST(RefCountLogOutageTest, LeftoverLogsTheStartCannotApplyAreAppliedByALaterPass) {
  LogServiceEnvironment logs(milliseconds(50));
  const auto ten = logs.env.Store(10, {1, 1});
  const auto eleven = logs.env.Store(11, {1});
  const std::string a = boost::uuids::to_string(kOutageSessionA) + "/";
  const std::string b = boost::uuids::to_string(kOutageSessionB) + "/";
  logs.Leave(a + LogName(ten, 0), LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 1)}));
  logs.Leave(b + LogName(ten, 1), LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 2), 2)}));
  logs.Leave(b + LogName(eleven, 2), LocalLogBytes(eleven.ToUInt64(), {LogEntryOf(RecordOf(11, 1), 1)}));
  StorageAway storage(logs, {ten.ToUInt64()}, "OpenMutableDatastore");
  // One log cannot even be opened at start.
  logs.files->InjectFault({QorTest::FileFault::Open, LogName(eleven, 2), 0, 1});

  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(11, 1)), 1);
  EXPECT_EQ(logs.LogFiles(),
            (std::vector<std::string>{a + LogName(ten, 0), b + LogName(ten, 1), b + LogName(eleven, 2)}));
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
  EXPECT_EQ(logs.ZombieCode(eleven), 0u);
  EXPECT_NE(OutageFailureOf([&] { logs.service->StopRefCountLogs(ten.ToUInt64(), OutageClient(), 0); }), 0u);

  storage.Away = false;
  logs.service->StartRefCountLogsProcessing();
  EXPECT_TRUE(QorTest::Eventually([&] { return logs.LogFiles().empty(); }));
  logs.service->StopRefCountLogsProcessing();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 2)), 3);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(11, 1)), 2);
  // A shutdown's replay finds nothing more to apply.
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 2)), 3);
}

// The counts are written, but the apply record cannot be marked applied: the
// counts go back, the logs stay and their entries count once, and until they
// are applied the datastore is not stopped for compaction.
TEST(RefCountLogOutageTest, CountsWrittenButNotRecordedAsAppliedAreNeverAppliedTwice) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const uint64_t id = ten.ToUInt64();
  EXPECT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  logs.files->InjectFault({QorTest::FileFault::Rename, ".applied", 0, 2});

  EXPECT_NE(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); }), 0u);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
  EXPECT_NE(OutageFailureOf([&] { logs.service->StopRefCountLogs(id, OutageClient(), 0); }), 0u);
  // A new batch is applied once the earlier apply is finished.
  EXPECT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  logs.service->FlushRefCountLogs(kOutageSessionA, true);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_TRUE(logs.service->StopRefCountLogs(id, OutageClient(), 0));
  logs.service->ResumeRefCountLogs(id, OutageClient());
  EXPECT_TRUE(logs.LogFiles().empty());
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
}

// The counts of an apply are written but its end fails (the datastore's sync,
// or marking the record applied): the counts from before the apply go back,
// into the metadata cache too, and the logs stay to be applied again, once.
// Neither the written counts nor a cache copy older than what the datastore
// holds may be where the next change, inline or from a log, starts from.
TEST(RefCountLogOutageTest, AnApplyWhoseEndFailsLeavesNoOlderCountsForTheNextChange) {
  for (const bool syncFails : {true, false}) {
    SCOPED_TRACE(syncFails ? "the datastore's sync fails" : "marking the record applied fails");
    LogServiceEnvironment logs;
    const auto ten = logs.env.Store(10, {1});
    const uint64_t id = ten.ToUInt64();
    // An inline change puts the datastore's metadata into the cache.
    ASSERT_EQ(logs.env.Increment({RecordOf(10, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
    ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    std::optional<StorageAway> storage;
    if (syncFails) {
      storage.emplace(logs, std::vector<uint64_t>{id}, "SyncDatastoreChanges");
      storage->Once = true;
    } else {
      logs.files->InjectFault({QorTest::FileFault::Rename, ".applied", 0, 1});
    }

    OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); });
    ASSERT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
    storage.reset();

    ASSERT_EQ(logs.env.Increment({RecordOf(10, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
    ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    logs.service->FlushRefCountLogs(kOutageSessionA, true);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 5);
    EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
    logs.CrashAndRestart();
    logs.service->ProcessLeftoverRefCountLogs();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 5);
  }
}

// The same failed end, then an inline change once the datastore's lock is
// gone, then a crash: the start must not write the apply's recorded counts
// over that change, and the logs' entries count once.
TEST(RefCountLogOutageTest, AnApplyWhoseEndFailsLeavesNoRecordToWriteOverLaterChanges) {
  enum class Cause { DatastoreSync, Rename, RenameSync };
  for (const Cause cause : {Cause::DatastoreSync, Cause::Rename, Cause::RenameSync}) {
    SCOPED_TRACE(cause == Cause::DatastoreSync ? "the datastore's sync fails"
                 : cause == Cause::Rename      ? "marking the record applied fails"
                                               : "the record is renamed applied, its directory sync fails");
    LogServiceEnvironment logs;
    const auto ten = logs.env.Store(10, {1});
    const uint64_t id = ten.ToUInt64();
    ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    std::optional<StorageAway> storage;
    if (cause == Cause::DatastoreSync) {
      storage.emplace(logs, std::vector<uint64_t>{id}, "SyncDatastoreChanges");
      storage->Once = true;
    } else if (cause == Cause::Rename) {
      logs.files->InjectFault({QorTest::FileFault::Rename, ".applied", 0, 1});
    } else {
      // The journal's directory is synced once as the record is begun.
      logs.files->InjectFault({QorTest::FileFault::SyncDirectory, "/applied", 1, 1});
    }
    EXPECT_NE(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); }), 0u);
    storage.reset();

    ASSERT_EQ(logs.env.Increment({RecordOf(10, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
    logs.CrashAndRestart();
    logs.service->ProcessLeftoverRefCountLogs();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
    EXPECT_EQ(logs.ZombieCode(ten), 0u);
    EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
  }
}

// The record was renamed applied but its directory sync failed, so the
// written counts go back under the datastore's lock. The power may go at any
// step of that (modelled by the step that fails next and a zombie mark that
// never lands), with the rename to ".applied" on the disk or undone, or no
// crash comes and a later pass goes on. Whatever name the start or the pass
// finds the record under, and whatever counts beside it, the logs' entries
// count once: a record named applied beside the old counts would have its
// logs deleted unapplied.
TEST(RefCountLogOutageTest, ACrashAfterTheCountsWentBackKeepsTheLogsOfARecordRenamedApplied) {
  using QorTest::FileFault;
  struct Cut {
    const char* name;
    // Beyond the failed sync after the rename to ".applied".
    std::vector<QorTest::FaultRule> faults;
    bool putBackFails;  // the write of the old counts
  };
  const std::vector<Cut> cuts = {
      {"the record is not renamed back", {{FileFault::Rename, ".applied to ", 0, 1}}, false},
      {"the rename back is not synced", {{FileFault::SyncDirectory, "/applied", 0, 1}}, false},
      {"the old counts are not written", {}, true},
      {"the counts went back, the record is not removed", {{FileFault::Remove, "/applied/", 0, 1}}, false},
      {"the record is removed, not synced", {{FileFault::SyncDirectory, "/applied", 1, 1}}, false},
      {"no step fails", {}, false},
  };
  for (const Cut& cut : cuts) {
    for (const bool renameLasted : {true, false}) {
      for (const bool crash : {true, false}) {
        SCOPED_TRACE(std::string(cut.name) + (renameLasted ? ", names last at once" : ", names last once synced") +
                     (crash ? ", then a crash" : ", then a later pass"));
        LogServiceEnvironment logs;
        if (!renameLasted) {
          logs.UseFiles(std::make_shared<QorTest::FaultInjectingFileFactory>(
              std::make_shared<QorMisc::Filesystem::FileFactory>(), QorTest::DirectoryEntries::DurableAfterSync));
        }
        const auto ten = logs.env.Store(10, {1});
        const uint64_t id = ten.ToUInt64();
        ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
        // The journal's directory is synced once as the record is begun.
        logs.files->InjectFault({FileFault::SyncDirectory, "/applied", 1, 1});
        for (const QorTest::FaultRule& fault : cut.faults) logs.files->InjectFault(fault);
        std::atomic<int> writes{0};
        logs.env.compaction.factory->SetBeforeOperation([&, id](const std::string& operation, uint64_t datastore) {
          if (datastore != id) return;
          if (operation == "MakeZombie" ||
              (operation == "UpdateRecordsMetadata" && writes.fetch_add(1) == 1 && cut.putBackFails)) {
            throw QorMisc::QorException(QorAzureStorageError, "the storage cannot be reached");
          }
        });
        OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); });
        logs.env.compaction.factory->SetBeforeOperation(nullptr);
        ASSERT_EQ(logs.files->FailedCalls().size(), 1 + cut.faults.size());
        ASSERT_EQ(logs.ZombieCode(ten), 0u);

        if (crash) {
          logs.CrashAndRestart();
          logs.service->ProcessLeftoverRefCountLogs();
        } else {
          EXPECT_EQ(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, true); }), 0u);
          logs.service->ProcessLeftoverRefCountLogs();
        }
        EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
        EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
        logs.CrashAndRestart();
        logs.service->ProcessLeftoverRefCountLogs();
        EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
      }
    }
  }
}

// An apply's end failed and so did putting its old counts back: the
// datastore becomes a zombie, holding some mix of the old and the written
// counts (here the old ones, whose sync failed). Its record, ".redo", names
// the written counts. A later pass must not finish the apply as written,
// which would delete the logs over the old counts; it writes the record's
// counts again, as a start does (a zombie takes no other change meanwhile).
TEST(RefCountLogOutageTest, AnApplyWhoseCountsCouldNotBePutBackIsNotFinishedAsWritten) {
  for (const bool journalSyncFails : {false, true}) {
    for (const bool crash : {false, true}) {
      SCOPED_TRACE(std::string(journalSyncFails ? "the record's rename is not synced" : "the datastore's sync fails") +
                   (crash ? ", then a crash" : ", then a later pass"));
      LogServiceEnvironment logs;
      const auto ten = logs.env.Store(10, {1});
      const uint64_t id = ten.ToUInt64();
      ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
      // The journal's directory is synced once as the record is begun.
      if (journalSyncFails) logs.files->InjectFault({QorTest::FileFault::SyncDirectory, "/applied", 1, 1});
      std::atomic<int> syncs{0};
      logs.env.compaction.factory->SetBeforeOperation([&, id](const std::string& operation, uint64_t datastore) {
        // The end's sync, then the put-back's.
        if (datastore == id && operation == "SyncDatastoreChanges" && (syncs.fetch_add(1) == 1 || !journalSyncFails)) {
          throw QorMisc::QorException(QorAzureStorageError, "the storage cannot be reached");
        }
      });
      OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); });
      logs.env.compaction.factory->SetBeforeOperation(nullptr);
      ASSERT_EQ(syncs.load(), 2);
      ASSERT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
      ASSERT_NE(logs.ZombieCode(ten), 0u);

      if (crash) logs.CrashAndRestart();
      logs.service->ProcessLeftoverRefCountLogs();
      EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
      EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
      logs.CrashAndRestart();
      logs.service->ProcessLeftoverRefCountLogs();
      EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
    }
  }
}

// An apply's end failed and its written counts could not all be put back, or
// its record could not be readied for the put-back: the datastore becomes a
// zombie, and the record's counts, absolute, are written again later (or
// stand). Another caller waiting for the datastore's lock gets it as soon as
// the apply lets go: its change must either be refused (a zombie already) or
// count, never be written over by the record's counts, in this run or at a
// start after a crash.
TEST(RefCountLogOutageTest, AChangeRightAfterAFailedPutBackIsRefusedOrCounts) {
  using QorTest::FileFault;
  struct Case {
    const char* name;
    std::vector<QorTest::FaultRule> faults;
    bool putBackSyncFails;
  };
  const std::vector<Case> cases = {
      {"the end's and the put-back's datastore syncs fail", {}, true},
      // The journal's directory is synced once as the record is begun.
      {"the record is renamed applied, not synced, and not renamed back",
       {{FileFault::SyncDirectory, "/applied", 1, 1}, {FileFault::Rename, ".applied to ", 0, 1}},
       false},
  };
  for (const Case& test : cases) {
    for (const bool crash : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (crash ? ", then a crash" : ", then a later pass"));
      LogServiceEnvironment logs;
      logs.UseFiles(std::make_shared<QorTest::FaultInjectingFileFactory>(
          std::make_shared<QorMisc::Filesystem::FileFactory>(), QorTest::DirectoryEntries::DurableAfterSync));
      ReleaseHookedLocks locks(logs.env.compaction.instanceRegistry);
      TakeLocksThrough(logs, locks);
      // The services end before the lock client they use.
      const QorMisc::OnScopeExit ends([&] {
        logs.service.reset();
        logs.env.service.reset();
      });
      const auto ten = logs.env.Store(10, {1});
      const uint64_t id = ten.ToUInt64();
      ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
      for (const QorTest::FaultRule& fault : test.faults) logs.files->InjectFault(fault);
      // Without file faults, the end's datastore sync fails, then the put-back's.
      std::atomic<int> syncs{0};
      logs.env.compaction.factory->SetBeforeOperation([&, id](const std::string& operation, uint64_t datastore) {
        if (datastore != id || operation != "SyncDatastoreChanges") return;
        if (test.faults.empty() && (syncs.fetch_add(1) == 0 || test.putBackSyncFails)) {
          throw QorMisc::QorException(QorAzureStorageError, "the storage cannot be reached");
        }
      });
      std::optional<QorErrorCodes> other;
      locks.AfterWriteUnlock = [&](uint64_t) {
        logs.env.compaction.factory->SetBeforeOperation(nullptr);
        other = logs.env.Increment({RecordOf(10, 1)}, nullptr, true).at(0);
      };
      locks.Armed = true;
      OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); });
      ASSERT_TRUE(other.has_value());
      ASSERT_NE(logs.ZombieCode(ten), 0u);
      const int32_t due = *other == QorNoError ? 3 : 2;

      if (crash) logs.CrashAndRestart();
      logs.service->ProcessLeftoverRefCountLogs();
      EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), due);
      EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
      logs.CrashAndRestart();
      logs.service->ProcessLeftoverRefCountLogs();
      EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), due);
    }
  }
}

// A start wrote a begun apply's recorded counts again, but could not mark the
// record applied. Those counts are absolute: finishing the apply later must
// not write them once more over whatever changed the counts meanwhile (an
// inline change here, another instance's in multi-instance mode).
TEST(RefCountLogOutageTest, RecordedCountsAStartWroteAreNotWrittenAgainOverLaterChanges) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "finished by the shutdown's replay" : "finished by a stop for compaction");
    LogServiceEnvironment logs;
    const auto ten = logs.env.Store(10, {1});
    const uint64_t id = ten.ToUInt64();
    ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    const auto written = logs.LogFiles();
    ASSERT_EQ(written.size(), 1u);
    QorCore::RefCountLogApplyJournal journal(logs.LogsPath().string());
    QorCore::RefCountLogApplyRecord record;
    record.DatastoreId = id;
    record.LogPaths = {(logs.LogsPath() / written[0]).string()};
    record.Counts = {{1, 2}};
    journal.BeginApply(*logs.files, record);
    logs.CrashAndRestart();

    logs.files->InjectFault({QorTest::FileFault::Rename, ".applied", 0, 1});
    logs.service->ProcessLeftoverRefCountLogs();
    ASSERT_EQ(logs.files->FailedCalls().size(), 1u);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
    ASSERT_EQ(logs.env.Increment({RecordOf(10, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);

    if (shutdown) {
      logs.service->ProcessLeftoverRefCountLogs();
    } else {
      EXPECT_TRUE(logs.service->StopRefCountLogs(id, OutageClient(), 0));
      logs.service->ResumeRefCountLogs(id, OutageClient());
    }
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
    EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
    logs.CrashAndRestart();
    logs.service->ProcessLeftoverRefCountLogs();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  }
}

// The start's listing cannot tell the type of an apply record (its stat
// fails). Its logs are in the counts already (an applied record), or may be
// (a begun one whose counts were written): a start that went on without it
// would apply them again. It stops instead, with the logs left, and the next
// start finishes the record; a stray name it cannot tell stops nothing.
TEST(RefCountLogOutageTest, AStartThatCannotTellAnApplyRecordIsAFileAppliesNoLogMeanwhile) {
  struct Case {
    const char* Name;
    const char* Unknown;
    bool Applied;
    bool Stops;
  };
  const Case cases[] = {
      {"an applied record", ".applied", true, true},
      {"a begun record whose counts were written", ".redo", false, true},
      {"a stray name beside a begun record", "stray", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LogServiceEnvironment logs;
    const auto ten = logs.env.Store(10, {1});
    const uint64_t id = ten.ToUInt64();
    ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    const auto written = logs.LogFiles();
    ASSERT_EQ(written.size(), 1u);
    // The apply wrote the log's counts before the crash.
    ASSERT_EQ(logs.env.Increment({RecordOf(10, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
    QorCore::RefCountLogApplyJournal journal(logs.LogsPath().string());
    QorCore::RefCountLogApplyRecord record;
    record.DatastoreId = id;
    record.LogPaths = {(logs.LogsPath() / written[0]).string()};
    if (c.Applied) {
      journal.RecordApplied(*logs.files, record);
    } else {
      record.Counts = {{1, 2}};
      journal.BeginApply(*logs.files, record);
    }
    logs.Leave("applied/stray", "x");
    logs.CrashAndRestart();

    logs.files->InjectFault({QorTest::FileFault::Status, c.Unknown, 0, 0});
    if (c.Stops) {
      EXPECT_ANY_THROW(logs.service->ProcessLeftoverRefCountLogs());
      EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
      EXPECT_EQ(OutageSessionLogs(logs), written);
      logs.files->ClearFaults();
    }
    logs.service->ProcessLeftoverRefCountLogs();
    logs.files->ClearFaults();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
    EXPECT_EQ(logs.LogFiles(), std::vector<std::string>{"applied/stray"});
    logs.CrashAndRestart();
    logs.service->ProcessLeftoverRefCountLogs();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  }
}

// The start's listing cannot tell the type of a leftover log (its stat
// fails): the log is neither applied nor known, so its datastore may hold
// counts below what its logs give. No datastore is stopped for compaction
// until a later run lists it and applies it, once.
TEST(RefCountLogOutageTest, ALeftoverLogTheStartCannotTellAFileKeepsCompactionOff) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const uint64_t id = ten.ToUInt64();
  const std::string a = boost::uuids::to_string(kOutageSessionA) + "/";
  logs.Leave(a + LogName(ten, 0), LocalLogBytes(id, {LogEntryOf(RecordOf(10, 1), 1)}));
  logs.files->InjectFault({QorTest::FileFault::Status, LogName(ten, 0), 0, 0});
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_NE(OutageFailureOf([&] { logs.service->StopRefCountLogs(id, OutageClient(), 0); }), 0u);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);

  logs.files->ClearFaults();
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  EXPECT_TRUE(logs.service->StopRefCountLogs(id, OutageClient(), 0));
  logs.service->ResumeRefCountLogs(id, OutageClient());
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
}

// A start wrote a begun apply's recorded counts again, but their sync
// failed: written all the same, they stand. The metadata cache, holding the
// counts from before the apply, must not have the next change start from
// them, and finishing the apply later must not write the absolute counts
// once more over the changes made meanwhile.
TEST(RefCountLogOutageTest, RecordedCountsAStartCouldNotSyncAreNotWrittenAgainOverLaterChanges) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "finished by the shutdown's replay" : "finished by a stop for compaction");
    LogServiceEnvironment logs;
    const auto ten = logs.env.Store(10, {1});
    const uint64_t id = ten.ToUInt64();
    // An inline change puts the datastore's metadata into the cache.
    ASSERT_EQ(logs.env.Increment({RecordOf(10, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
    ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    const auto written = logs.LogFiles();
    ASSERT_EQ(written.size(), 1u);
    QorCore::RefCountLogApplyJournal journal(logs.LogsPath().string());
    QorCore::RefCountLogApplyRecord record;
    record.DatastoreId = id;
    record.LogPaths = {(logs.LogsPath() / written[0]).string()};
    record.Counts = {{1, 3}};
    journal.BeginApply(*logs.files, record);
    logs.CrashAndRestart();

    {
      StorageAway storage(logs, {id}, "SyncDatastoreChanges");
      logs.service->ProcessLeftoverRefCountLogs();
    }
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
    ASSERT_EQ(logs.env.Increment({RecordOf(10, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 4);

    if (shutdown) {
      logs.service->ProcessLeftoverRefCountLogs();
    } else {
      EXPECT_TRUE(logs.service->StopRefCountLogs(id, OutageClient(), 0));
      logs.service->ResumeRefCountLogs(id, OutageClient());
    }
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 4);
    EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
    logs.CrashAndRestart();
    logs.service->ProcessLeftoverRefCountLogs();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 4);
  }
}

// The record was renamed applied but the directory sync after it failed: the
// counts go back and the record goes under either name, so the next pass
// applies the logs once, the datastore's later logs with them, and it can be
// stopped for compaction again without a restart.
TEST(RefCountLogOutageTest, AnApplyRecordRenamedButNotSyncedIsFinishedByTheNextPass) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const uint64_t id = ten.ToUInt64();
  EXPECT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  // The journal's directory is synced once when the record is begun, then
  // after its rename to ".applied".
  logs.files->InjectFault({QorTest::FileFault::SyncDirectory, "/applied", 1, 1});

  EXPECT_NE(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); }), 0u);
  ASSERT_EQ(logs.files->FailedCalls().size(), 1u);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
  EXPECT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  logs.service->FlushRefCountLogs(kOutageSessionA, true);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_TRUE(logs.service->StopRefCountLogs(id, OutageClient(), 0));
  logs.service->ResumeRefCountLogs(id, OutageClient());
  EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
}

// The record of an apply was renamed into place but the directory sync after
// it failed, so the apply stopped before its counts: the record must not
// outlive the apply, or the shutdown's replay would write its counts (taken
// before the logs were applied) over every change made since.
TEST(RefCountLogOutageTest, ABegunRecordWhoseSyncFailedWritesNoCountsLater) {
  LogServiceEnvironment logs;
  const uint64_t id = logs.env.Store(10, {1}).ToUInt64();
  EXPECT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  logs.files->InjectFault({QorTest::FileFault::SyncDirectory, "/applied", 0, 1});

  EXPECT_NE(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, true); }), 0u);
  ASSERT_EQ(logs.files->FailedCalls().size(), 1u);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
  logs.service->FlushRefCountLogs(kOutageSessionA, true);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
  EXPECT_TRUE(logs.service->StopRefCountLogs(id, OutageClient(), 0));
  logs.service->ResumeRefCountLogs(id, OutageClient());
  // Another instance's change since.
  ASSERT_EQ(logs.env.Increment({RecordOf(10, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);

  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
  logs.CrashAndRestart();
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
}

// The counts were never written although the apply record was: the record
// goes before the next apply, which applies the entries once; after a crash
// in between, the next start applies them once as well.
TEST(RefCountLogOutageTest, AnApplyWhoseCountsWereNeverWrittenIsAppliedOnceLater) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash before the retry" : "retried by the next flush");
    LogServiceEnvironment logs;
    const auto ten = logs.env.Store(10, {1});
    EXPECT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    {
      StorageAway storage(logs, {ten.ToUInt64()}, "UpdateRecordsMetadata");
      EXPECT_EQ(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, true); }), QorAzureStorageError);
      EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
      storage.Away = false;
    }
    if (crash) {
      logs.CrashAndRestart();
      logs.service->ProcessLeftoverRefCountLogs();
    } else {
      logs.service->FlushRefCountLogs(kOutageSessionA, true);
    }
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
    EXPECT_TRUE(logs.LogFiles().empty());
    logs.service->ProcessLeftoverRefCountLogs();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  }
}

// An apply recorded its counts but wrote none of them. Once the datastore's
// lock is gone, other changes follow; the record must not outlive the failed
// apply on disk, or the next start would write its counts (taken before
// those changes) over them.
TEST(RefCountLogOutageTest, AFailedApplyLeavesNoRecordForAStartToWriteOverLaterChanges) {
  struct Case {
    const char* name;
    bool decrement;
    int32_t expected;  // 2, the log's 1 and the inline change
  };
  for (const Case& change : {Case{"an inline decrement", true, 2}, Case{"an inline increment", false, 4}}) {
    SCOPED_TRACE(change.name);
    LogServiceEnvironment logs;
    // A removed name lasts once its directory is synced.
    logs.UseFiles(std::make_shared<QorTest::FaultInjectingFileFactory>(
        std::make_shared<QorMisc::Filesystem::FileFactory>(), QorTest::DirectoryEntries::DurableAfterSync));
    const auto ten = logs.env.Store(10, {2});
    ASSERT_EQ(logs.Log(kOutageSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    {
      StorageAway storage(logs, {ten.ToUInt64()}, "UpdateRecordsMetadata");
      EXPECT_EQ(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionA, false); }),
                QorAzureStorageError);
    }
    ASSERT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
    const std::vector<QorErrorCodes> changed =
        change.decrement ? logs.env.Decrement({RecordOf(10, 1)}) : logs.env.Increment({RecordOf(10, 1)}, nullptr, true);
    ASSERT_EQ(changed, std::vector<QorErrorCodes>{QorNoError});

    logs.CrashAndRestart();
    logs.service->ProcessLeftoverRefCountLogs();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), change.expected);
    EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
  }
}

class LocalPeerLogs : public QorCore::IForeignRefCountLogsFactoryBuilder {
 public:
  std::unique_ptr<QorMisc::Filesystem::IFileFactory> Build(const QorCore::RefCountLogServiceConfig&) override {
    return std::make_unique<QorMisc::Filesystem::FileFactory>();
  }
};

// A peer's logs that cannot be applied stay where they are and the replay
// fails, so that the peer is taken over again later.
TEST(RefCountLogOutageTest, APeersLogsThatCannotBeAppliedStayOnItsStorage) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const auto peer = logs.directory / "peer" / "2";
  const auto session = peer / boost::uuids::to_string(kOutageSessionB);
  std::filesystem::create_directories(session);
  QorTest::WriteWholeFile(session / LogName(ten, 0), LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 2)}));
  logs.UseForeignLogs(std::make_shared<LocalPeerLogs>());
  QorCore::RefCountLogServiceConfig config;
  config.QueueSize = QorMisc::ExecutionQueueSize{0, 11};
  config.LogsPath = peer.string();
  config.LocationType = QorCore::RefCountLogServiceConfig::ltPageBlobs;
  StorageAway storage(logs, {ten.ToUInt64()}, "OpenMutableDatastore");

  EXPECT_EQ(OutageFailureOf([&] { logs.service->ProcessForeignRefCountLogsSync(config); }), QorAzureStorageError);
  EXPECT_TRUE(std::filesystem::exists(session / LogName(ten, 0)));
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
  storage.Away = false;
  logs.service->ProcessForeignRefCountLogsSync(config);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_FALSE(std::filesystem::exists(session / LogName(ten, 0)));
}

// Another instance takes this one's logs over, as it does when it took this
// instance for gone while the lock server cut it off: through a service of
// its own, with this instance's logs path as the peer's.
void TakeOverThisInstancesLogs(LogServiceEnvironment& logs) {
  LocalPeerLogs peerFiles;
  QorMisc::Filesystem::FileFactory takerFiles;
  QorCore::RefCountLogServiceConfig takerConfig = logs.Config();
  takerConfig.LogsPath = (logs.directory / "logs" / "2").string();
  QorCore::RefCountLogService taker(takerConfig, LogServicesOf(logs.env, takerFiles, *logs.reading, &peerFiles),
                                    std::chrono::hours(1));
  QorCore::RefCountLogServiceConfig peer;
  peer.QueueSize = QorMisc::ExecutionQueueSize{0, 11};
  peer.LogsPath = logs.LogsPath().string();
  peer.LocationType = QorCore::RefCountLogServiceConfig::ltPageBlobs;
  taker.ProcessForeignRefCountLogsSync(peer);
}

// What a crash left of an apply to datastore 10 that had begun: its log
// (+1 to record 1) and its record (count 2, the stored count being 1).
void LeaveBegunApply(LogServiceEnvironment& logs, const QorDatastoreId& datastore) {
  const auto log = logs.Leave(boost::uuids::to_string(kOutageSessionA) + "/" + LogName(datastore, 0),
                              LocalLogBytes(datastore.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 1)}));
  QorCore::RefCountLogApplyJournal journal(logs.LogsPath().string());
  QorCore::RefCountLogApplyRecord record;
  record.DatastoreId = datastore.ToUInt64();
  record.LogPaths = {log.string()};
  record.Counts = {{1, 2}};
  journal.BeginApply(*logs.files, record);
  logs.CrashAndRestart();
}

// The start could not finish a begun apply, and before a later pass did,
// another instance took the logs over: it removed the record and applied
// the logs as deltas. The record's counts went stale with that: they must
// not be written over what changed since, and the datastore goes on (its
// logs applied, compacted) without another restart.
struct RemovedRecordCase {
  const char* name;
  // What became of the start's attempt to finish the apply.
  enum { WroteCountsMarkFailed, StorageFailed, RecordRemovedFirst } start;
  // Record 1's count when the start ended.
  int32_t afterStart;
  // Record 1's count once the take-over applied the log: counted twice when
  // the start had written it already (a leak, never a loss).
  int32_t afterTakeOver;
};
const std::vector<RemovedRecordCase> kRemovedRecordCases = {
    {"the start wrote the counts, the mark failed", RemovedRecordCase::WroteCountsMarkFailed, 2, 3},
    {"the start could not write the counts", RemovedRecordCase::StorageFailed, 1, 2},
    {"the take-over removed the record while the start waited for the datastore", RemovedRecordCase::RecordRemovedFirst,
     1, 2},
};

TEST(RefCountLogOutageTest, ABegunApplyWhoseRecordATakeOverRemovedNeitherWritesItsCountsNorBlocksTheDatastore) {
  for (const RemovedRecordCase& c : kRemovedRecordCases) {
    SCOPED_TRACE(c.name);
    LogServiceEnvironment logs;
    const auto ten = logs.env.Store(10, {1});
    const uint64_t id = ten.ToUInt64();
    LeaveBegunApply(logs, ten);
    if (c.start == RemovedRecordCase::RecordRemovedFirst) {
      const auto journal = logs.LogsPath() / QorCore::RefCountLogApplyJournal::DirectoryName;
      logs.env.compaction.factory->SetBeforeOperation([journal, id](const std::string& operation, uint64_t datastore) {
        if (operation != "OpenMutableDatastore" || datastore != id) return;
        for (const auto& entry : std::filesystem::directory_iterator(journal)) std::filesystem::remove(entry.path());
      });
      logs.service->ProcessLeftoverRefCountLogs();
      logs.env.compaction.factory->SetBeforeOperation(nullptr);
    } else {
      StorageAway storage(logs, {id}, "OpenMutableDatastore");
      storage.Away = c.start == RemovedRecordCase::StorageFailed;
      if (!storage.Away) logs.files->InjectFault({QorTest::FileFault::Rename, ".applied", 0, 1});
      logs.service->ProcessLeftoverRefCountLogs();
    }
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), c.afterStart);

    TakeOverThisInstancesLogs(logs);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), c.afterTakeOver);
    EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
    // Another instance's change since the take-over.
    ASSERT_EQ(logs.env.Increment({RecordOf(10, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});

    EXPECT_EQ(OutageFailureOf([&] {
                EXPECT_TRUE(logs.service->StopRefCountLogs(id, OutageClient(), 0));
                logs.service->ResumeRefCountLogs(id, OutageClient());
              }),
              0u);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), c.afterTakeOver + 1);
    EXPECT_EQ(logs.Log(kOutageSessionB, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    EXPECT_EQ(OutageFailureOf([&] { logs.service->FlushRefCountLogs(kOutageSessionB, true); }), 0u);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), c.afterTakeOver + 2);
    EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
    logs.CrashAndRestart();
    logs.service->ProcessLeftoverRefCountLogs();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), c.afterTakeOver + 2);
  }
}

// The take-over removed the record but has not applied the log yet (it is
// still running, or failed and left it): the counts lack the log's entries,
// so the datastore is not compacted, and nothing of the record is written,
// until the log is gone.
TEST(RefCountLogOutageTest, ADatastoreWaitsForTheLogsOfARemovedRecordUntilTheTakeOverAppliedThem) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const uint64_t id = ten.ToUInt64();
  LeaveBegunApply(logs, ten);
  {
    StorageAway storage(logs, {id}, "OpenMutableDatastore");
    logs.service->ProcessLeftoverRefCountLogs();
  }
  for (const auto& entry :
       std::filesystem::directory_iterator(logs.LogsPath() / QorCore::RefCountLogApplyJournal::DirectoryName)) {
    std::filesystem::remove(entry.path());
  }

  EXPECT_NE(OutageFailureOf([&] { logs.service->StopRefCountLogs(id, OutageClient(), 0); }), 0u);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
  // Nor does the shutdown's replay apply the log itself.
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
  EXPECT_EQ(OutageSessionLogs(logs).size(), 1u);

  TakeOverThisInstancesLogs(logs);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  EXPECT_TRUE(logs.service->StopRefCountLogs(id, OutageClient(), 0));
  logs.service->ResumeRefCountLogs(id, OutageClient());
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
}

// A begun apply whose datastore no longer exists has nothing to write: the
// first pass that finds it gone deletes its logs and its record, whether
// the start found the datastore there (and the storage failed) or gone (and
// the mark failed).
TEST(RefCountLogOutageTest, ABegunApplyWhoseDatastoreIsGoneEndsAtTheNextPass) {
  for (const bool storageFailedAtStart : {true, false}) {
    SCOPED_TRACE(storageFailedAtStart ? "the storage failed at start" : "the mark failed at start");
    LogServiceEnvironment logs;
    const auto ten = DatastoreOf(10);
    LeaveBegunApply(logs, ten);
    {
      StorageAway storage(logs, {ten.ToUInt64()}, "OpenMutableDatastore");
      storage.Away = storageFailedAtStart;
      if (!storageFailedAtStart) logs.files->InjectFault({QorTest::FileFault::Rename, ".applied", 0, 1});
      logs.service->ProcessLeftoverRefCountLogs();
    }
    EXPECT_FALSE(logs.LogFiles().empty());

    logs.service->ProcessLeftoverRefCountLogs();
    EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
  }
}

}  // namespace RefCountLogOutageTest
