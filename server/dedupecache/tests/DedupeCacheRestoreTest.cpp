// What the built-in dedupe cache learns again after a start that was not
// clean: the keys of the datastores committed after its last persist (all of
// them when there is no usable cache file), read from the datastores'
// metadata, so that a crash costs no deduplication. The datastores live in
// the in-memory fake factory; a "crash" is a service destroyed without Stop.

#include "server/dedupecache/BuiltInDedupeCache.h"
#include "server/dedupecache/DedupeCacheServiceBuiltIn.h"
#include "server/dedupecache/LearnedDatastoreRecord.h"
#include "server/dedupecache/LearnedDatastoresJournal.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/dedupecache/tests/DedupeCacheServiceTestSupport.h"
#include "server/dedupecache/tests/DedupeCacheTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace DedupeCacheRestoreTests {

using QorCore::DedupeCacheServiceBuiltIn;
using QorCore::LearnedDatastoresJournal;
using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorRecordId;

constexpr DedupeCacheServiceBuiltIn::SizeFloor RestoreSizeFloor{3072, 3072 * 16};
constexpr uint64_t RestoreCacheSize = 3072 * 64;

// One stored record of a fake datastore: its key number and how it stands.
struct StoredKey {
  uint32_t Key = 0;
  int32_t RefCount = 1;
  bool Corrupted = false;
};

class DedupeCacheRestoreTest : public QorTest::DedupeCacheFileFixture {
 protected:
  void SetUp() override {
    DedupeCacheFileFixture::SetUp();
  }

  std::unique_ptr<DedupeCacheServiceBuiltIn> Make(
      uint64_t journalTrimBytes = DedupeCacheServiceBuiltIn::Configuration{}.JournalTrimBytes) {
    DedupeCacheServiceBuiltIn::Configuration configuration;
    configuration.CacheSize = RestoreCacheSize;
    configuration.CacheDirectory = directory_.Path().string();
    configuration.JournalTrimBytes = journalTrimBytes;
    return std::make_unique<DedupeCacheServiceBuiltIn>(
        QorMisc::ExecutionQueueSize{4, QorMisc::ExecutionQueueType::DedupeCache}, configuration,
        QorCore::BuiltInDedupeCacheServices{.Records = {.Pending = pending_,
                                                        .ActiveDatastores = finder_,
                                                        .Statistics = &statistics_.Service()},
                                            .Files = *cacheFiles_,
                                            .Datastores = *datastores_},
        RestoreSizeFloor);
  }

  static QorDatastoreId DatastoreNumbered(uint32_t number) {
    QorDatastoreId id;
    id.DatastoreNumber = number;
    id.RecordTypeFlags = 1;
    return id;
  }

  // Stores a committed datastore numbered `number` holding `keys` at indexes
  // 1, 2, ...; returns its id.
  QorDatastoreId Store(uint32_t number, const std::vector<StoredKey>& keys, bool zombie = false) {
    const QorDatastoreId id = DatastoreNumbered(number);
    QorDataStructs::DatastoreMetadata metadata;
    metadata.RecordType = 1;
    metadata.DatastoreId = id;
    if (zombie) metadata.Header.ZombieFlag = 1;
    for (size_t i = 0; i < keys.size(); ++i) {
      QorDataStructs::QorRecordMetadata api{};
      api.Key = QorTest::RecordKey(keys[i].Key);
      api.DataSize = 16;
      auto entry = QorDataStructs::QorRecordRawMetadata::FromApi(api, static_cast<uint16_t>(i + 1),
                                                                 static_cast<uint32_t>(i * 16));
      entry.RefCount = keys[i].RefCount;
      if (keys[i].Corrupted) entry.Flags = QorDataStructs::QorRecordRawMetadata::CorruptedFlag;
      metadata.RecordsStored.Put(entry);
    }
    datastores_->AddCommittedDatastore(metadata, std::vector<uint8_t>(keys.size() * 16));
    return id;
  }

  static std::vector<StoredKey> Live(uint32_t first, uint32_t count) {
    std::vector<StoredKey> keys;
    for (uint32_t key = first; key < first + count; ++key) keys.push_back({key});
    return keys;
  }

  // What the write path hands the cache when the datastore commits: its first
  // `count` records.
  void Commit(QorCore::IDedupeCacheService& service, const QorDatastoreId& datastore, uint32_t firstKey,
              uint32_t count) {
    std::vector<QorRecordId> ids;
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < count; ++i) {
      ids.push_back(QorRecordId::ForDatastore(datastore, static_cast<uint16_t>(i + 1)));
      keys.push_back(firstKey + i);
    }
    service.DoDedupeRecordsWork(items_.CreateDedupeRecords(&ids, QorTest::RecordKeys(keys)));
  }

  // How many keys of `first`..`first + count - 1` the cache answers with the
  // record they are stored as in `datastore`.
  uint32_t Found(QorCore::IDedupeCacheService& service, const QorDatastoreId& datastore, uint32_t first,
                 uint32_t count) {
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < count; ++i) keys.push_back(first + i);
    const auto recordKeys = QorTest::RecordKeys(keys);
    const auto result = service.DoAskExistingRecordsWork(
        items_.CreateAskRecordIds(recordKeys.data(), recordKeys.size(), QorTest::SessionNumber(1)));
    uint32_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
      found += result->Errors[i] == QorDataStructs::QorNoError &&
                       result->RecordIds[i] == QorRecordId::ForDatastore(datastore, static_cast<uint16_t>(i + 1))
                   ? 1
                   : 0;
    }
    return found;
  }

  static std::vector<std::string> RestoredLines(const std::vector<QorTest::LogCapture::Record>& records) {
    std::vector<std::string> lines;
    for (const auto& record : QorTest::LogCapture::Find(records, "Restored ")) lines.push_back(record.text);
    return lines;
  }

  std::string JournalFile() const { return PathOf(DedupeCacheServiceBuiltIn::JournalFileName); }

  std::shared_ptr<QorTest::FakeDatastoreFactory> datastores_ = std::make_shared<QorTest::FakeDatastoreFactory>();
  QorTest::TestStatistics statistics_;
  QorCore::PendingDedupeCache pending_;
  QorCore::ExecutionQueueItemsFactory items_;
  QorTest::FakeActiveDatastoreFinder finder_;
};

TEST_F(DedupeCacheRestoreTest, ACrashBeforeAnyPersistLearnsEveryStoredDatastoreAgain) {
  {
    // The datastores commit while the service runs, as the write path commits
    // them.
    auto service = Make();
    const auto first = Store(1, Live(0, 100));
    const auto second = Store(2, Live(100, 50));
    Commit(*service, first, 0, 100);
    Commit(*service, second, 100, 50);
    // Killed: no Stop, no persist.
  }
  EXPECT_FALSE(std::filesystem::exists(PathOf("qordedupecache.bin")));

  QorTest::LogCapture log;
  auto service = Make();
  const auto first = DatastoreNumbered(1);
  const auto second = DatastoreNumbered(2);
  EXPECT_EQ(Found(*service, first, 0, 100), 100u);
  EXPECT_EQ(Found(*service, second, 100, 50), 50u);
  EXPECT_EQ(RestoredLines(log.Records()),
            std::vector<std::string>{"Restored 150 dedupe cache keys from 2 datastores (every stored datastore: there "
                                     "was no usable persisted cache)"});
  service->Stop();
}

TEST_F(DedupeCacheRestoreTest, ACrashAfterAPersistLearnsOnlyTheDatastoresCommittedSince) {
  // Each datastore holds ten keys more than its commit hands the cache: they
  // are learned only when the whole datastore is read again.
  const auto before = DatastoreNumbered(1);
  const auto after = DatastoreNumbered(2);
  const auto later = DatastoreNumbered(3);
  {
    auto service = Make();
    Store(1, Live(0, 30));
    Store(2, Live(100, 30));
    Store(3, Live(200, 30));
    Commit(*service, before, 0, 20);
    service->PersistDedupeCache();
    Commit(*service, after, 100, 20);
    Commit(*service, later, 200, 20);
  }
  {
    QorTest::LogCapture log;
    auto service = Make();
    EXPECT_EQ(Found(*service, before, 0, 30), 20u);  // covered by the file, not read again
    EXPECT_EQ(Found(*service, after, 100, 30), 30u);
    EXPECT_EQ(Found(*service, later, 200, 30), 30u);
    EXPECT_EQ(RestoredLines(log.Records()),
              std::vector<std::string>{
                  "Restored 60 dedupe cache keys from 2 datastores committed after the last persist of the cache"});
    // A second crash before any persist of this run: the same datastores are
    // still uncovered, and their keys are learned again.
  }
  {
    QorTest::LogCapture log;
    auto service = Make();
    EXPECT_EQ(Found(*service, after, 100, 30), 30u);
    EXPECT_EQ(RestoredLines(log.Records()).size(), 1u);
    service->Stop();
  }
  // The clean stop persisted everything: no journal, nothing to restore.
  EXPECT_FALSE(std::filesystem::exists(JournalFile()));
  QorTest::LogCapture log;
  auto service = Make();
  EXPECT_EQ(Found(*service, later, 200, 30), 30u);
  EXPECT_TRUE(RestoredLines(log.Records()).empty());
  service->Stop();
}

TEST_F(DedupeCacheRestoreTest, DeadRecordsZombiesAndVanishedDatastoresAreNotLearned) {
  const auto mixed = DatastoreNumbered(1);
  const auto zombie = DatastoreNumbered(2);
  const auto vanished = DatastoreNumbered(3);
  {
    auto service = Make();
    Store(1, {{0, 1}, {1, 0}, {2, 1, true}, {3, 2}});
    Store(2, Live(10, 5), true);
    Store(3, Live(20, 5));
    Commit(*service, mixed, 0, 4);
    Commit(*service, zombie, 10, 5);
    Commit(*service, vanished, 20, 5);
    service->PersistDedupeCache();
  }
  // The cache file is damaged: every stored datastore is read again.
  std::string bytes = QorTest::ReadWholeFile(PathOf("qordedupecache.bin"));
  bytes[600] ^= 0x11;
  QorTest::WriteWholeFile(PathOf("qordedupecache.bin"), bytes);
  {
    std::lock_guard lock(datastores_->Storage().Mutex);
    datastores_->Storage().Datastores.erase(vanished.ToUInt64());
  }
  QorTest::LogCapture log;
  auto service = Make();
  // Key 0 and key 3 live; key 1 no longer referenced, key 2 corrupted.
  EXPECT_EQ(Found(*service, mixed, 0, 1), 1u);
  const auto keys = QorTest::RecordKeys({1, 2});
  const auto result =
      service->DoAskExistingRecordsWork(items_.CreateAskRecordIds(keys.data(), 2, QorTest::SessionNumber(1)));
  EXPECT_EQ(result->Errors, (std::vector<QorDataStructs::QorErrorCodes>(2, QorDataStructs::QorNoRecord)));
  EXPECT_EQ(Found(*service, zombie, 10, 5), 0u);
  EXPECT_EQ(RestoredLines(log.Records()),
            std::vector<std::string>{"Restored 2 dedupe cache keys from 2 datastores (every stored datastore: there "
                                     "was no usable persisted cache)"});
  service->Stop();
}

// A datastore whose metadata the start fails to read for a passing reason
// (a storage hiccup, not a datastore that is gone) still lacks its keys: no
// persist or clean stop of that run may let its journal record go. Once the
// storage answers again its keys are found, whether a later persist of the
// same run or the next start learns them.
TEST_F(DedupeCacheRestoreTest, ADatastoreTheStartFailedToReadIsLearnedOnceItsStorageAnswers) {
  struct Case {
    const char* name;
    bool cacheFileLoaded;   // else the start learns every stored datastore
    bool storageBackInRun;  // else only after a restart
    bool cleanStop;         // else killed after a persist
  };
  const Case cases[] = {
      {"journal record, clean stop", true, false, true},
      {"journal record, persist then kill", true, false, false},
      {"journal record, learned by a later persist", true, true, false},
      {"every datastore, clean stop", false, false, true},
      {"every datastore, learned by a later persist", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(directory_.Path());
    std::filesystem::create_directories(directory_.Path());
    datastores_ = std::make_shared<QorTest::FakeDatastoreFactory>();
    const auto before = DatastoreNumbered(1);
    const auto missed = DatastoreNumbered(2);
    {
      auto service = Make();
      Store(1, Live(0, 20));
      Store(2, Live(100, 30));
      Store(3, Live(200, 10));
      Commit(*service, before, 0, 20);
      service->PersistDedupeCache();
      Commit(*service, missed, 100, 20);
      // Killed: the journal names the datastore the file lacks.
    }
    if (!c.cacheFileLoaded) std::filesystem::remove(PathOf(DedupeCacheServiceBuiltIn::CacheFileName));
    std::atomic<bool> failing{true};
    datastores_->SetBeforeOperation([&](const std::string& operation, uint64_t datastoreId) {
      if (failing && operation == "ReadFullMetadata" && datastoreId == missed.ToUInt64()) {
        throw QorMisc::InvalidOperationException("The storage does not answer");
      }
    });
    {
      auto service = Make();
      EXPECT_EQ(Found(*service, missed, 100, 30), 0u);
      Commit(*service, DatastoreNumbered(3), 200, 10);  // something for the persists to write
      service->PersistDedupeCache();
      if (c.storageBackInRun) {
        failing = false;
        service->PersistDedupeCache();
        EXPECT_EQ(Found(*service, missed, 100, 30), 30u);
      }
      if (c.cleanStop) service->Stop();
    }
    failing = false;
    auto service = Make();
    EXPECT_EQ(Found(*service, missed, 100, 30), 30u);
    EXPECT_EQ(Found(*service, before, 0, 20), 20u);
    service->Stop();
    datastores_->SetBeforeOperation(nullptr);
  }
}

// A key the cache file still names an erased record by (its delete was lost
// with the crash) stands over the live record of the same data that a
// datastore committed after the persist offers again. The write that then
// stores the data once more must take the key over with its commit, or
// every later write of that data would store yet another copy.
TEST_F(DedupeCacheRestoreTest, TheNextCommitOfTheDataTakesAStaleRestoredKeyOver) {
  const auto erased = DatastoreNumbered(1);
  const auto live = DatastoreNumbered(2);
  const auto rewritten = DatastoreNumbered(3);
  {
    auto service = Make();
    Store(1, Live(0, 1));
    Commit(*service, erased, 0, 1);
    service->PersistDedupeCache();
    // Compaction erases the record and forgets its key; another copy of the
    // data commits; then the crash.
    {
      std::lock_guard lock(datastores_->Storage().Mutex);
      datastores_->Storage().Datastores.erase(erased.ToUInt64());
    }
    service->DoDeleteKeysWork(items_.CreateDeleteKeys({{QorTest::RecordKey(0), QorRecordId::ForDatastore(erased, 1)}}));
    Store(2, Live(0, 1));
    Commit(*service, live, 0, 1);
  }
  {
    auto service = Make();
    // The restore keeps the file's key (the erased record) over the journal's.
    EXPECT_EQ(Found(*service, erased, 0, 1) + Found(*service, live, 0, 1), 1u);
    // The erased record's reference fails, and the data is written again.
    Store(3, Live(0, 1));
    Commit(*service, rewritten, 0, 1);
    EXPECT_EQ(Found(*service, rewritten, 0, 1), 1u) << "the commit replaced the key";
    service->Stop();
  }
  auto service = Make();
  EXPECT_EQ(Found(*service, rewritten, 0, 1), 1u) << "and the persist of the stop kept it";
  service->Stop();
}

// A journal that cannot be read at a start makes that start learn every
// datastore again, but the file still covers only what it covered: the
// journal must stay for the start after the next crash, which would otherwise
// trust the file and never learn the datastores committed after its persist.
TEST_F(DedupeCacheRestoreTest, AJournalThatCouldNotBeReadIsKeptForTheStartAfterTheNextCrash) {
  const auto before = DatastoreNumbered(1);
  const auto after = DatastoreNumbered(2);
  {
    auto service = Make();
    Store(1, Live(0, 20));
    Store(2, Live(100, 20));
    Commit(*service, before, 0, 20);
    service->PersistDedupeCache();
    Commit(*service, after, 100, 20);
    // Killed.
  }
  {
    files_->InjectFault(
        {.operation = QorTest::FileFault::Read, .pathPart = DedupeCacheServiceBuiltIn::JournalFileName});
    QorTest::LogCapture log;
    auto service = Make();
    files_->ClearFaults();
    EXPECT_EQ(Found(*service, after, 100, 20), 20u);
    EXPECT_EQ(RestoredLines(log.Records()),
              std::vector<std::string>{"Restored 20 dedupe cache keys from 2 datastores (every stored datastore: "
                                       "there was no usable persisted cache)"});
    // Killed again before any persist.
  }
  auto service = Make();
  EXPECT_EQ(Found(*service, before, 0, 20), 20u);
  EXPECT_EQ(Found(*service, after, 100, 20), 20u) << "the datastore committed after the persist was forgotten";
  service->Stop();
}

// A start that could not read the cache file (a failing disk, not a damaged
// file) learns every datastore again, but the file stays where it was, and
// the start after a crash may read it: the datastores committed in between
// must not pass for covered by it, whatever generations that run used.
TEST_F(DedupeCacheRestoreTest, DatastoresCommittedInARunThatCouldNotReadTheCacheFileAreLearnedAfterTheNextCrash) {
  const auto covered = DatastoreNumbered(1);
  const auto unread = DatastoreNumbered(2);
  {
    auto service = Make();
    Store(1, Live(0, 20));
    Commit(*service, covered, 0, 20);
    service->PersistDedupeCache();
    service->Stop();
  }
  {
    files_->InjectFault({.operation = QorTest::FileFault::Read, .pathPart = DedupeCacheServiceBuiltIn::CacheFileName});
    auto service = Make();
    files_->ClearFaults();
    EXPECT_EQ(Found(*service, covered, 0, 20), 20u);
    Store(2, Live(100, 30));
    Commit(*service, unread, 100, 20);
    // Killed before any persist.
  }
  auto service = Make();
  EXPECT_EQ(Found(*service, covered, 0, 20), 20u);
  EXPECT_EQ(Found(*service, unread, 100, 30), 30u)
      << "the datastore committed while the cache file could not be read was forgotten";
  service->Stop();
}

// A start whose cut-back of the journal fails goes on; the datastores
// committed in that run must still be recorded, or a crash before its first
// persist forgets them for good: the file in place never held their keys.
TEST_F(DedupeCacheRestoreTest, DatastoresCommittedAfterAFailedCutBackAtStartAreLearnedAfterTheNextCrash) {
  const auto before = DatastoreNumbered(1);
  const auto after = DatastoreNumbered(2);
  const auto next = DatastoreNumbered(3);
  {
    auto service = Make();
    Store(1, Live(0, 30));
    Store(2, Live(100, 30));
    Commit(*service, before, 0, 20);
    service->PersistDedupeCache();
    Commit(*service, after, 100, 20);
    // Killed.
  }
  {
    files_->InjectFault({.operation = QorTest::FileFault::Rename, .pathPart = ".learned.tmp to "});
    QorTest::LogCapture log;
    auto service = Make();
    files_->ClearFaults();
    EXPECT_EQ(log.Find("Failed to cut back the learned datastores").size(), 1u);
    Store(3, Live(200, 30));
    Commit(*service, next, 200, 20);
    // Killed before any persist.
  }
  auto service = Make();
  EXPECT_EQ(Found(*service, after, 100, 30), 30u);
  EXPECT_EQ(Found(*service, next, 200, 30), 30u) << "the datastore committed after the failed cut-back was forgotten";
  service->Stop();
}

// A stop whose persist fails says so to its caller (the server's stop
// reports it); the journal stays, so the next start learns the
// keys the file lacks.
TEST_F(DedupeCacheRestoreTest, AStopWhosePersistFailsRaisesItAndKeepsTheJournal) {
  const auto datastore = DatastoreNumbered(1);
  {
    auto service = Make();
    Store(1, Live(0, 20));
    Commit(*service, datastore, 0, 20);
    files_->InjectFault({.operation = QorTest::FileFault::Open, .pathPart = DedupeCacheServiceBuiltIn::CacheFileName});
    EXPECT_ANY_THROW(service->Stop());
    files_->ClearFaults();
  }
  EXPECT_TRUE(std::filesystem::exists(JournalFile()));
  QorTest::LogCapture log;
  auto service = Make();
  EXPECT_EQ(Found(*service, datastore, 0, 20), 20u);
  EXPECT_EQ(RestoredLines(log.Records()).size(), 1u);
  service->Stop();
}

// A commit admitted just before the stop (the write path's last ones) may
// learn its keys after the stop's persist: they are not in the file, and the
// journal record of their datastore must survive the stop, or the start after
// a crash never learns them.
TEST_F(DedupeCacheRestoreTest, ACommitThatLandsAfterTheStopsPersistIsLearnedAfterTheNextCrash) {
  constexpr const char* kCommitAdmitted = "DedupeCacheServiceBuiltIn::CommitAdmitted";
  constexpr const char* kStopClears = "DedupeCacheServiceBuiltIn::StopClearsJournal";
  const auto covered = DatastoreNumbered(1);
  const auto late = DatastoreNumbered(2);
  {
    auto service = Make();
    Store(1, Live(0, 20));
    Store(2, Live(100, 30));
    Commit(*service, covered, 0, 20);
    QorTest::SyncPoints points;
    points.Hold(kCommitAdmitted);
    points.Hold(kStopClears);
    auto commit = std::async(std::launch::async, [&] { Commit(*service, late, 100, 20); });
    ASSERT_TRUE(points.WaitUntilReached(kCommitAdmitted));
    auto stop = std::async(std::launch::async, [&] { service->Stop(); });
    ASSERT_TRUE(points.WaitUntilReached(kStopClears));
    // The stop persisted and found nothing unsaved; the commit lands now.
    points.Release(kCommitAdmitted);
    commit.get();
    points.Release(kStopClears);
    stop.get();
    // Killed before any later persist.
  }
  QorTest::LogCapture log;
  auto service = Make();
  EXPECT_EQ(Found(*service, covered, 0, 20), 20u);
  EXPECT_EQ(Found(*service, late, 100, 30), 30u) << "the datastore committed after the stop's persist was forgotten";
  service->Stop();
}

// A server that runs for months persists many times and never stops: its
// journal must not keep the records every persist since covered, or it grows
// by a record per commit for as long as it runs (and a start after a crash
// reads all of it). Once it has grown to the threshold, a persist cuts it
// back to what the file lacks; below it, it is left alone.
TEST_F(DedupeCacheRestoreTest, PersistsCutTheJournalBackToTheDatastoresTheFileLacks) {
  constexpr uint64_t trimRecords = 4;
  // Read past the service, which holds the journal open (and locked).
  const auto journalRecords = [&] {
    std::vector<LearnedDatastoresJournal::Entry> entries;
    if (!std::filesystem::exists(JournalFile())) return entries;
    const std::string bytes = QorTest::ReadWholeFile(JournalFile());
    for (size_t offset = 0; offset + QorDataStructs::LearnedDatastoreRecord::Size <= bytes.size();
         offset += QorDataStructs::LearnedDatastoreRecord::Size) {
      const auto record =
          QorDataStructs::LearnedDatastoreRecord::ReadFrom(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
      if (record.IsValid()) entries.push_back({record.DatastoreId, record.Generation});
    }
    return entries;
  };
  {
    auto service = Make(trimRecords * QorDataStructs::LearnedDatastoreRecord::Size);
    size_t largest = 0;
    for (uint32_t round = 1; round <= 12; ++round) {
      SCOPED_TRACE(round);
      Store(round, Live(round * 100, 30));
      Commit(*service, DatastoreNumbered(round), round * 100, 20);
      service->PersistDedupeCache();
      const auto records = journalRecords();
      largest = std::max(largest, records.size());
      // Below the threshold the persist left the journal alone.
      if (round % trimRecords != 0) {
        EXPECT_EQ(records.size(), round % trimRecords);
      }
    }
    EXPECT_LT(largest, trimRecords) << "the journal kept records every persist covered";
    // Committed after the last persist: only the journal names it.
    Store(13, Live(1300, 30));
    Commit(*service, DatastoreNumbered(13), 1300, 20);
    // Killed.
  }
  QorTest::LogCapture log;
  auto service = Make();
  EXPECT_EQ(Found(*service, DatastoreNumbered(13), 1300, 30), 30u);
  EXPECT_EQ(Found(*service, DatastoreNumbered(12), 1200, 30), 20u) << "covered by the file, not read again";
  EXPECT_EQ(RestoredLines(log.Records()),
            std::vector<std::string>{
                "Restored 30 dedupe cache keys from 1 datastores committed after the last persist of the cache"});
  service->Stop();
}

// Commits go on while persists cut the journal back each time: a record
// dropped while the file lacks its datastore's keys (one appended in the
// generation a persist covers but after its snapshot), or one appended into
// a file being replaced, shows after the kill as a datastore whose keys are
// gone.
TEST_F(DedupeCacheRestoreTest, CommitsRacingPersistsThatCutTheJournalBackAreAllFoundAfterAKill) {
  constexpr uint32_t threads = 4;
  constexpr uint32_t perThread = 25;
  constexpr uint32_t keysEach = 3;
  const auto firstKey = [](uint32_t number) { return number * 100; };
  for (uint32_t number = 1; number <= threads * perThread; ++number) {
    Store(number, Live(firstKey(number), keysEach));
  }
  uint32_t persists = 0;
  {
    // Every persist that finds a record cuts the journal back.
    auto service = Make(QorDataStructs::LearnedDatastoreRecord::Size);
    std::atomic<uint32_t> committed{0};
    std::vector<std::thread> committers;
    for (uint32_t t = 0; t < threads; ++t) {
      committers.emplace_back([&, t] {
        for (uint32_t i = 1; i <= perThread; ++i) {
          const uint32_t number = t * perThread + i;
          Commit(*service, DatastoreNumbered(number), firstKey(number), keysEach);
          ++committed;
        }
      });
    }
    while (committed.load() < threads * perThread) {
      service->PersistDedupeCache();
      ++persists;
    }
    for (auto& committer : committers) committer.join();
    // Killed.
  }
  RecordProperty("persists", static_cast<int>(persists));
  auto service = Make();
  for (uint32_t number = 1; number <= threads * perThread; ++number) {
    EXPECT_EQ(Found(*service, DatastoreNumbered(number), firstKey(number), keysEach), keysEach) << number;
  }
  service->Stop();
}

// A persist renamed its file into place, but the name had not reached the
// disk when the process died. The start trusts the new file and cuts the
// journal back to what that file lacks; a power loss right after may bring
// the older file back, and the journal records it lacks must come back with
// it, or those datastores' keys are never learned again. (Both files live in
// one directory: the sync that makes the cut-back journal's name last makes
// the trusted file's name last too.)
TEST_F(DedupeCacheRestoreTest, APowerLossAfterAStartThatTrustedAnUnsyncedPersistLosesNoDatastore) {
  struct PowerLossCase {
    const char* Name;
    bool CommitAfterPersist;  // the start's cut-back keeps a record (else it removes the journal)
  };
  const PowerLossCase cases[] = {{"the start keeps a journal record", true}, {"the start keeps none", false}};
  for (const auto& powerLossCase : cases) {
    SCOPED_TRACE(powerLossCase.Name);
    for (const auto& entry : std::filesystem::directory_iterator(directory_.Path())) {
      std::filesystem::remove_all(entry.path());
    }
    datastores_ = std::make_shared<QorTest::FakeDatastoreFactory>();
    files_ = std::make_shared<QorTest::FaultInjectingFileFactory>(std::make_shared<QorMisc::Filesystem::FileFactory>(),
                                                                  QorTest::DirectoryEntries::DurableAfterSync);
    cacheFiles_ = files_;
    const auto covered = DatastoreNumbered(1);
    const auto learned = DatastoreNumbered(2);
    const auto later = DatastoreNumbered(3);
    {
      auto service = Make();
      Store(1, Live(0, 30));
      Store(2, Live(100, 30));
      Store(3, Live(200, 30));
      Commit(*service, covered, 0, 20);
      service->PersistDedupeCache();
      Commit(*service, learned, 100, 20);
      // The new file is renamed into place; its name never reaches the disk.
      files_->InjectFault({.operation = QorTest::FileFault::SyncDirectory});
      EXPECT_ANY_THROW(service->PersistDedupeCache());
      files_->ClearFaults();
      if (powerLossCase.CommitAfterPersist) Commit(*service, later, 200, 20);
      // Killed: the system keeps what the process handed it.
    }
    {
      auto service = Make();
      EXPECT_EQ(Found(*service, learned, 100, 20), 20u);
      // Killed again, and then the power fails.
    }
    files_->SimulateCrash();
    auto service = Make();
    EXPECT_EQ(Found(*service, covered, 0, 20), 20u);
    EXPECT_EQ(Found(*service, learned, 100, 20), 20u) << "a datastore the older file lacks was forgotten";
    if (powerLossCase.CommitAfterPersist) {
      EXPECT_EQ(Found(*service, later, 200, 20), 20u);
    }
    service->Stop();
  }
}

// A persist's file covers the generation its keys were put in; keys put after
// it begins belong to the next one, and a load continues after it.
TEST_F(DedupeCacheRestoreTest, APersistCoversTheGenerationItBeganIn) {
  QorCore::BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(RestoreCacheSize);
  const std::vector<QorDataStructs::Md5Key> keys{QorTest::SpreadKey(1)};
  const std::vector<QorRecordId> ids{QorTest::RecordIdFor(1)};
  uint64_t before = 0;
  cache.InsertOrReplace(keys, ids, [&](uint64_t generation) { before = generation; });
  EXPECT_EQ(before, 1u);
  cache.Persist(PathOf("cache.bin"));
  uint64_t after = 0;
  cache.InsertOrReplace(keys, ids, [&](uint64_t generation) { after = generation; });
  EXPECT_EQ(after, 2u);

  const std::string bytes = QorTest::ReadWholeFile(PathOf("cache.bin"));
  const auto header =
      QorDataStructs::BuiltInDedupeCacheFileHeader::ReadFrom(reinterpret_cast<const uint8_t*>(bytes.data()));
  const uint64_t covered = header.CoveredGeneration;
  EXPECT_EQ(covered, 1u);

  QorCore::BuiltInDedupeCache loaded(*cacheFiles_);
  loaded.Load(PathOf("cache.bin"));
  EXPECT_EQ(loaded.GetLoadedCoveredGeneration(), 1u);
  EXPECT_EQ(loaded.GetGeneration(), 2u);
}

TEST(LearnedDatastoreRecordTest, RecordsCheckThemselves) {
  const auto record = QorDataStructs::LearnedDatastoreRecord::Make(0x0102030405060708ull, 9);
  uint8_t bytes[QorDataStructs::LearnedDatastoreRecord::Size];
  record.WriteTo(bytes);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[8], 9);
  const auto back = QorDataStructs::LearnedDatastoreRecord::ReadFrom(bytes);
  EXPECT_TRUE(back.IsValid());
  const uint64_t datastoreId = back.DatastoreId;
  const uint64_t generation = back.Generation;
  EXPECT_EQ(datastoreId, 0x0102030405060708ull);
  EXPECT_EQ(generation, 9u);
  bytes[3] ^= 1;
  EXPECT_FALSE(QorDataStructs::LearnedDatastoreRecord::ReadFrom(bytes).IsValid());
  const uint8_t zeros[QorDataStructs::LearnedDatastoreRecord::Size] = {};
  EXPECT_FALSE(QorDataStructs::LearnedDatastoreRecord::ReadFrom(zeros).IsValid());
}

TEST(LearnedDatastoresJournalTest, AppendsReadBackPastATornTailAndRewritesKeepOnlyWhatIsGiven) {
  QorTest::TempDirectory directory;
  QorMisc::Filesystem::FileFactory files;
  const std::string path = (directory / "journal").string();
  // Read runs while no appender holds the file (start-up), so each step of
  // the test has a journal of its own.
  {
    LearnedDatastoresJournal journal(files, path);
    EXPECT_TRUE(journal.Read().empty());
    journal.Append({11, 12}, 1);
    journal.Append({13}, 2);
    journal.Sync();
  }
  {
    LearnedDatastoresJournal journal(files, path);
    EXPECT_EQ(journal.Read(), (std::vector<LearnedDatastoresJournal::Entry>{{11, 1}, {12, 1}, {13, 2}}));
    journal.Rewrite({{11, 1}});
  }
  // A torn record at the end: skipped, and the next append starts after it.
  QorTest::WriteWholeFile(path, QorTest::ReadWholeFile(path) + std::string(10, '\x7f'));
  {
    LearnedDatastoresJournal journal(files, path);
    EXPECT_EQ(journal.Read(), (std::vector<LearnedDatastoresJournal::Entry>{{11, 1}}));
    journal.Append({14}, 3);
  }
  {
    LearnedDatastoresJournal journal(files, path);
    EXPECT_EQ(journal.Read(), (std::vector<LearnedDatastoresJournal::Entry>{{11, 1}, {14, 3}}));
    journal.Rewrite({});
    EXPECT_FALSE(std::filesystem::exists(path));
    journal.Append({15}, 4);
    EXPECT_TRUE(std::filesystem::exists(path));
    journal.Clear(journal.GetLastMark());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace DedupeCacheRestoreTests
