// The take-over of a peer's ref-count logs (ProcessForeignRefCountLogsSync)
// against the apply journal the peer left: logs its ".applied" records name
// are deleted unread, a ".redo" record goes before its logs are applied as
// deltas (so that the peer, restarting with the same id, never writes stale
// absolute counts over what changed since), and a log the take-over applied
// but could not delete is recorded as applied in the peer's journal, so that
// neither a later take-over nor the peer applies it again. Whatever step of
// the take-over a crash cuts, no reference is lost; some may count twice.

#include "server/foundation/files/FileFactory.h"
#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"
#include "server/refcount/RefCountLogApplyJournal.h"
#include "server/refcount/tests/RefCountLogTestSupport.h"

#include "server/foundation/tests/support/FaultSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RefCountForeignLogsTestNames {

using namespace QorRefCountTest;
using QorDataStructs::QorNoError;

const boost::uuids::uuid kPeerSession = RefCountSessionId(0x51);

// Gives the peer's storage through a fault-injecting factory the test
// switches (a clean one by default).
class ForeignPeerFiles : public QorCore::IForeignRefCountLogsFactoryBuilder {
 public:
  std::unique_ptr<QorMisc::Filesystem::IFileFactory> Build(const QorCore::RefCountLogServiceConfig&) override {
    return std::make_unique<SwitchedLogFiles>(Files);
  }
  std::shared_ptr<QorTest::FaultInjectingFileFactory> Files = std::make_shared<QorTest::FaultInjectingFileFactory>();
};

// A peer instance's logs path below `root` and its apply journal, written as
// the peer's own service writes them.
class ForeignPeer {
 public:
  ForeignPeer(LogServiceEnvironment& logs, const std::filesystem::path& root)
      : logs_(logs), path_(root / "peer" / "2"), journal_(path_.string()) {
    logs.UseForeignLogs(builder_);
  }

  // A log of the peer's session holding `entries`; its path.
  std::string Log(const QorDatastoreId& datastoreId, uint64_t sequenceNumber,
                  const std::vector<QorCore::RefCountLogEntry>& entries) const {
    const auto session = path_ / boost::uuids::to_string(kPeerSession);
    std::filesystem::create_directories(session);
    const auto path = session / LogName(datastoreId, sequenceNumber);
    QorTest::WriteWholeFile(path, LocalLogBytes(datastoreId.ToUInt64(), entries));
    return path.string();
  }
  // A record of the peer's journal: begun (".redo") or marked applied.
  void Record(const QorDatastoreId& datastoreId, const std::vector<std::string>& logs,
              const std::vector<std::pair<uint16_t, int32_t>>& counts, bool applied) {
    QorMisc::Filesystem::FileFactory files;
    QorCore::RefCountLogApplyRecord record;
    record.DatastoreId = datastoreId.ToUInt64();
    record.LogPaths = logs;
    record.Counts = counts;
    const std::string redo = journal_.BeginApply(files, record);
    if (applied) journal_.MarkApplied(files, redo);
  }

  QorCore::RefCountLogServiceConfig Config() const {
    QorCore::RefCountLogServiceConfig config;
    config.QueueSize = QorMisc::ExecutionQueueSize{0, 11};
    config.LogsPath = path_.string();
    config.LocationType = QorCore::RefCountLogServiceConfig::ltPageBlobs;
    return config;
  }
  void TakeOver() { logs_.service->ProcessForeignRefCountLogsSync(Config()); }

  // The peer comes back with the same instance id: its own service replays
  // what is left below its logs path.
  void Restart() {
    QorCore::RefCountLogServiceConfig own = Config();
    own.QueueSize = QorMisc::ExecutionQueueSize{4, QorMisc::WriteRefCountLogs};
    own.LocationType = QorCore::RefCountLogServiceConfig::ltFilesystem;
    QorCore::RefCountLogService service(own, logs_.Wiring(), std::chrono::hours(1));
    service.ProcessLeftoverRefCountLogs();
  }

  // Regular files below the peer's logs path, relative to it.
  std::vector<std::string> Files() const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(path_)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(path_).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::shared_ptr<QorTest::FaultInjectingFileFactory>& StorageFiles() { return builder_->Files; }

 private:
  LogServiceEnvironment& logs_;
  const std::filesystem::path path_;
  QorCore::RefCountLogApplyJournal journal_;
  std::shared_ptr<ForeignPeerFiles> builder_ = std::make_shared<ForeignPeerFiles>();
};

// The peer left one log under each kind of record, and one unrecorded log.
// Record 1's log (+1) is under the record, record 2's (+1) is not recorded.
struct JournalCase {
  const char* name;
  // Record 1's count when the peer died (1 before its log).
  int32_t onDisk;
  enum { Redo, Applied } record;
  // Record 1's count after the take-over: once applied 2; a begun apply whose
  // count was written counts its log twice (a leak, never a loss).
  int32_t afterTakeOver;
};
const std::vector<JournalCase> kJournalCases = {
    {"begun, no count written", 1, JournalCase::Redo, 2},
    {"begun, count written", 2, JournalCase::Redo, 3},
    {"marked applied, log not deleted", 2, JournalCase::Applied, 2},
};

TEST(RefCountForeignLogsTest, ATakeOverHonoursThePeersJournalAndThePeersRestartLosesNoLaterChange) {
  for (const JournalCase& c : kJournalCases) {
    SCOPED_TRACE(c.name);
    LogServiceEnvironment logs;
    const auto datastore = logs.env.Store(40, {c.onDisk, 1});
    ForeignPeer peer(logs, logs.directory.Path());
    const std::string recorded = peer.Log(datastore, 0, {LogEntryOf(RecordOf(40, 1), 1)});
    peer.Record(datastore, {recorded}, {{1, 2}}, c.record == JournalCase::Applied);
    peer.Log(datastore, 1, {LogEntryOf(RecordOf(40, 2), 1)});

    peer.TakeOver();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(40, 1)), c.afterTakeOver);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(40, 2)), 2);
    EXPECT_TRUE(peer.Files().empty()) << peer.Files().front();

    // Another instance changes the counts; then the peer comes back.
    ASSERT_EQ(logs.env.Increment({RecordOf(40, 1), RecordOf(40, 2)}, nullptr, true),
              std::vector<QorErrorCodes>(2, QorNoError));
    peer.Restart();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(40, 1)), c.afterTakeOver + 1);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(40, 2)), 3);
    // A second take-over finds nothing to do.
    peer.TakeOver();
    EXPECT_EQ(logs.env.StoredCount(RecordOf(40, 1)), c.afterTakeOver + 1);
    EXPECT_EQ(logs.ZombieCode(datastore), 0u);
  }
}

// A log the take-over applied but could not delete fails the take-over and
// is recorded as applied: neither the next take-over nor the peer's restart
// applies it again.
TEST(RefCountForeignLogsTest, ALogTheTakeOverCouldNotDeleteFailsItAndIsNotAppliedAgain) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the peer restarts" : "taken over again");
    LogServiceEnvironment logs;
    const auto datastore = logs.env.Store(41, {1});
    ForeignPeer peer(logs, logs.directory.Path());
    peer.Log(datastore, 0, {LogEntryOf(RecordOf(41, 1), 1)});
    peer.StorageFiles()->InjectFault({QorTest::FileFault::Remove, "/" + std::to_string(datastore.ToUInt64()) + "-"});

    EXPECT_ANY_THROW(peer.TakeOver());
    EXPECT_EQ(logs.env.StoredCount(RecordOf(41, 1)), 2);
    if (restart) {
      peer.Restart();
    } else {
      peer.TakeOver();
    }
    EXPECT_EQ(logs.env.StoredCount(RecordOf(41, 1)), 2);
    EXPECT_TRUE(peer.Files().empty()) << peer.Files().front();
  }
}

// A record of the peer's that names a file outside its logs path is no
// record of the peer's: the take-over deletes nothing for it.
TEST(RefCountForeignLogsTest, ARecordNamingAFileOutsideThePeersLogsPathDeletesNothing) {
  LogServiceEnvironment logs;
  const auto datastore = logs.env.Store(43, {2});
  ForeignPeer peer(logs, logs.directory.Path());
  const auto elsewhere = logs.directory / "elsewhere";
  QorTest::WriteWholeFile(elsewhere, "kept");
  const std::string escaping = (logs.directory / "peer" / "2" / ".." / "escaping").string();
  std::filesystem::create_directories(logs.directory / "peer" / "2");
  QorTest::WriteWholeFile(logs.directory / "peer" / "escaping", "kept");
  peer.Record(datastore, {elsewhere.string()}, {{1, 2}}, true);
  peer.Record(datastore, {escaping}, {{1, 2}}, true);

  peer.TakeOver();
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(logs.directory / "peer" / "escaping"));
  EXPECT_EQ(peer.Files().size(), 2u);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(43, 1)), 2);
}

// The peer's storage as a storage account of its own presents it: the peer's
// logs path is there; any other path names nothing (a removal finds nothing
// to remove, other calls fail). Remembers every path outside the peer's.
class PeerAccountFiles : public QorMisc::Filesystem::FileFactory {
 public:
  using WriteSessionId = QorMisc::Filesystem::WriteSessionId;

  explicit PeerAccountFiles(std::string root) : root_(std::move(root)) {}

  void RemoveFile(const std::string& path, const WriteSessionId& session) override {
    if (Outside(path)) return;
    FileFactory::RemoveFile(path, session);
  }
  bool FileExists(const std::string& path, const WriteSessionId& session) override {
    return !Outside(path) && FileFactory::FileExists(path, session);
  }
  void Rename(const std::string& sourcePath, const std::string& targetPath, const WriteSessionId& session) override {
    if (Outside(sourcePath) || Outside(targetPath)) throw QorMisc::FilesystemException("no such blob: " + sourcePath);
    FileFactory::Rename(sourcePath, targetPath, session);
  }
  void SyncDirectory(const std::string& directory, const WriteSessionId& session) override {
    if (Outside(directory)) throw QorMisc::FilesystemException("no such directory: " + directory);
    FileFactory::SyncDirectory(directory, session);
  }

  std::vector<std::string> OutsidePaths() {
    std::lock_guard lock(mutex_);
    return outside_;
  }

 private:
  bool Outside(const std::string& path) {
    if (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/')
      return false;
    std::lock_guard lock(mutex_);
    outside_.push_back(path);
    return true;
  }

  const std::string root_;
  std::mutex mutex_;
  std::vector<std::string> outside_;
};

// A take-over whose peer's log is damaged makes its datastore a zombie; an
// apply of this instance's own to that datastore, begun but whose counts were
// never written (and whose record could not be removed then), is then
// finished on this instance's storage: its record goes, so that no later
// start writes its stale counts over the zombie's.
TEST(RefCountForeignLogsTest, ATakeOverFinishesItsOwnAppliesToANewZombieOnItsOwnStorage) {
  const boost::uuids::uuid ownSession = RefCountSessionId(0x52);
  LogServiceEnvironment logs;
  const auto datastore = logs.env.Store(44, {1});
  const uint64_t id = datastore.ToUInt64();
  ForeignPeer peer(logs, logs.directory.Path());
  logs.service->ProcessLeftoverRefCountLogs();
  ASSERT_EQ(logs.Log(ownSession, {RecordOf(44, 1)}), std::vector<QorErrorCodes>{QorNoError});
  logs.env.compaction.factory->SetBeforeOperation([id](const std::string& name, uint64_t datastoreId) {
    if (name == "UpdateRecordsMetadata" && datastoreId == id) {
      throw QorMisc::QorException(QorDataStructs::QorAzureStorageError, "the storage cannot be reached");
    }
  });
  logs.files->InjectFault({QorTest::FileFault::Remove, ".redo", 0, 1});
  EXPECT_ANY_THROW(logs.service->FlushRefCountLogs(ownSession, true));
  logs.env.compaction.factory->SetBeforeOperation(nullptr);
  const auto begun = logs.LogFiles();
  ASSERT_TRUE(std::any_of(begun.begin(), begun.end(), [](const std::string& file) {
    return file.rfind("applied/", 0) == 0 && file.find(".redo") != std::string::npos;
  }));

  // Named for datastore 44, holding datastore 45's header.
  const std::string damaged = peer.Log(datastore, 0, {});
  QorTest::WriteWholeFile(damaged, LocalLogBytes(45, {LogEntryOf(RecordOf(44, 1), 1)}));
  const auto account = std::make_shared<PeerAccountFiles>(peer.Config().LogsPath);
  peer.StorageFiles() = std::make_shared<QorTest::FaultInjectingFileFactory>(account);
  peer.TakeOver();
  EXPECT_EQ(logs.ZombieCode(datastore), uint64_t{QorDataStructs::QorRefCountLogFileCorrupted});
  EXPECT_EQ(account->OutsidePaths(), std::vector<std::string>{});
  for (const std::string& file : logs.LogFiles()) EXPECT_NE(file.rfind("applied/", 0), 0u) << file;

  logs.CrashAndRestart();
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(44, 1)), 1);
}

// Each file call of the take-over fails once and the taker dies right after;
// another instance takes the peer over through a clean factory, a reference
// changes, and the peer comes back (or the peer comes back first). Record 1's log lies under a begun apply
// that wrote nothing, record 2's under one marked applied (its count
// written), record 3's is not recorded. No reference is lost and nothing is
// left on the peer's storage; counting twice is the only harm a cut may do.
TEST(RefCountForeignLogsTest, ACutTakeOverLosesNoReferenceWhateverFileCallFails) {
  std::unique_ptr<LogServiceEnvironment> logs;
  std::unique_ptr<ForeignPeer> peer;
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path& directory) {
    peer.reset();
    logs = std::make_unique<LogServiceEnvironment>();
    const auto datastore = logs->env.Store(42, {1, 2, 1});
    peer = std::make_unique<ForeignPeer>(*logs, directory);
    const std::string begun = peer->Log(datastore, 0, {LogEntryOf(RecordOf(42, 1), 1)});
    peer->Record(datastore, {begun}, {{1, 2}}, false);
    const std::string applied = peer->Log(datastore, 1, {LogEntryOf(RecordOf(42, 2), 1)});
    peer->Record(datastore, {applied}, {{2, 2}}, true);
    peer->Log(datastore, 2, {LogEntryOf(RecordOf(42, 3), 1)});
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path&, const QorTest::SweepStep&) {
    peer->StorageFiles() = files;
    peer->TakeOver();
  };
  sweep.Check = [&](const std::filesystem::path&, const QorTest::SweepStep& step, bool threw) {
    peer->StorageFiles() = std::make_shared<QorTest::FaultInjectingFileFactory>();
    const auto change = [&] {
      ASSERT_EQ(logs->env.Increment({RecordOf(42, 1), RecordOf(42, 2), RecordOf(42, 3)}, nullptr, true),
                std::vector<QorErrorCodes>(3, QorNoError));
    };
    // Every other round the peer comes back before anyone takes it over
    // again. After a take-over that reported success, a change made before
    // that must last; after a failed one, a begun record the cut left may
    // still be there, and a change before the restart would be lost to it as
    // without any take-over: not this test's.
    if (step.N % 2 == 0) {
      logs->Restart();
      ASSERT_NO_THROW(peer->TakeOver());
      change();
      peer->Restart();
    } else if (!threw) {
      change();
      peer->Restart();
    } else {
      peer->Restart();
      change();
    }
    // Once applied: 2 each, and 3 after the change.
    for (uint16_t index = 1; index <= 3; ++index) {
      EXPECT_GE(logs->env.StoredCount(RecordOf(42, index)), 3) << index << " " << QorTest::Describe(step);
    }
    if (!step.Fired) {
      for (uint16_t index = 1; index <= 3; ++index) EXPECT_EQ(logs->env.StoredCount(RecordOf(42, index)), 3);
    }
    EXPECT_TRUE(peer->Files().empty()) << peer->Files().front() << " " << QorTest::Describe(step);
  };
  EXPECT_GT(QorTest::SweepFaults(sweep), 0u);
  peer.reset();
  logs.reset();
}

// A peer's log whose entries are written to the counts save one that the
// count refuses (damaged: it would take the count below 0): what was written
// stands, so the log is done with; kept for a later take-over, its other
// entries would count again at every one.
TEST(RefCountForeignLogsTest, AnEntryTheCountRefusesHasNoTakeOverApplyTheOthersAgain) {
  LogServiceEnvironment logs;
  const auto datastore = logs.env.Store(46, {1, 1});
  ForeignPeer peer(logs, logs.directory.Path());
  peer.Log(datastore, 0, {LogEntryOf(RecordOf(46, 1), 1), LogEntryOf(RecordOf(46, 2), -5)});

  for (int takeOver = 0; takeOver < 2; ++takeOver) {
    try {
      peer.TakeOver();
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(logs.env.StoredCount(RecordOf(46, 1)), 2);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(46, 2)), 1);
  EXPECT_EQ(logs.ZombieCode(datastore), 0u);
  EXPECT_EQ(peer.Files(), std::vector<std::string>{});
  EXPECT_NO_THROW(peer.TakeOver());
  EXPECT_EQ(logs.env.StoredCount(RecordOf(46, 1)), 2);
}

}  // namespace RefCountForeignLogsTestNames
