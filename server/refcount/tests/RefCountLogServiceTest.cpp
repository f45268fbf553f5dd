// The ref-count log service: batches logged per session and datastore and
// applied by session flushes, the background thread, stops of a datastore,
// leftover and foreign replays; damaged, stray and failed files; failed
// appends.

#include "tests/support/LogCapture.h"
#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"
#include "server/refcount/RefCountLogFileName.h"
#include "server/refcount/RefCountLogsFileWriter.h"
#include "server/refcount/tests/RefCountLogTestSupport.h"
#include "tests/fakes/ParkedOperation.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <set>
#include <thread>

namespace RefCountLogServiceTest {

using namespace QorRefCountTest;
using QorDataStructs::QorNoError;
using QorDataStructs::QorNoRecord;
using QorRemoteCommon::OverNetworkStructures::ClientId;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const boost::uuids::uuid kSessionA = RefCountSessionId(1);
const boost::uuids::uuid kSessionB = RefCountSessionId(2);

ClientId ClientOf(uint8_t serviceId) {
  ClientId client;
  client.ServiceId = serviceId;
  return client;
}

// The sequence number of a log file's relative path ("<session>/<ds>-<n>").
uint64_t SequenceOf(const std::string& relativePath) {
  uint64_t datastoreId = 0;
  uint64_t sequenceNumber = 0;
  EXPECT_TRUE(QorCore::RefCountLogFileName::Parse(relativePath, datastoreId, sequenceNumber)) << relativePath;
  return sequenceNumber;
}

TEST(RefCountLogServiceTest, TheServiceMakesItsLogsPathAndPausesTwentySecondsByDefault) {
  LogServiceEnvironment logs;
  EXPECT_TRUE(std::filesystem::is_directory(logs.LogsPath()));
  EXPECT_EQ(QorCore::RefCountLogService::DefaultProcessingInterval, milliseconds(20000));
  const QorCore::RefCountLogService byDefault(logs.Config(), logs.Wiring());
  EXPECT_EQ(byDefault.GetProcessingInterval(), milliseconds(20000));
}

TEST(RefCountLogServiceTest, ABatchIsCheckedLoggedPerSessionAndDatastoreAndAppliedWhenTheSessionEnds) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1, 1, 1});
  const auto eleven = logs.env.Store(11, {1});
  // A key that contradicts the stored one of record 3.
  QorRecordKey collidingKey = logs.env.Stored(RecordOf(10, 3)).Key;
  collidingKey.Bytes[5] ^= 0xFF;
  const std::vector<QorRecordId> ids = {RecordOf(10, 1), RecordOf(11, 1), QorDataStructs::gEmptyRecordId,
                                        RecordOf(10, 9), RecordOf(10, 3),  RecordOf(12, 1),
                                        RecordOf(10, 1)};
  // The write path passes each record's own key; records that are not
  // stored get any.
  std::vector<QorRecordKey> keys;
  for (const QorRecordId& id : ids) {
    const bool stored = id == RecordOf(10, 1) || id == RecordOf(11, 1);
    keys.push_back(id == RecordOf(10, 3) ? collidingKey : stored ? logs.env.Stored(id).Key : QorRecordKey{});
  }
  const uint64_t collisionsBefore = logs.env.compaction.Counter(QorMisc::StatisticsCounter::HashCollisions);

  EXPECT_EQ(logs.Log(kSessionA, ids, keys),
            (std::vector<QorErrorCodes>{QorNoError, QorNoError, QorNoRecord, QorNoRecord, QorDataStructs::QorBadKey,
                                        QorDataStructs::QorDatastoreDoesNotExist, QorNoError}));
  EXPECT_EQ(logs.env.compaction.Counter(QorMisc::StatisticsCounter::HashCollisions), collisionsBefore + 1);
  // One file per datastore that had something to log, nothing applied yet.
  const auto files = logs.LogFiles();
  ASSERT_EQ(files.size(), 2u);
  const std::string session = boost::uuids::to_string(kSessionA) + "/";
  std::set<uint64_t> datastores;
  for (const auto& file : files) {
    EXPECT_EQ(file.rfind(session, 0), 0u) << file;
    datastores.insert(QorCore::RefCountLogFileName::ExpectedDatastoreId(file));
  }
  EXPECT_EQ(datastores, (std::set<uint64_t>{ten.ToUInt64(), eleven.ToUInt64()}));
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);

  // Another session's file for the same datastore lies apart, under a
  // number no other file has.
  EXPECT_EQ(logs.Log(kSessionB, {RecordOf(10, 2)}), std::vector<QorErrorCodes>{QorNoError});
  const auto all = logs.LogFiles();
  ASSERT_EQ(all.size(), 3u);
  std::set<uint64_t> numbers;
  for (const auto& file : all) numbers.insert(SequenceOf(file));
  EXPECT_EQ(numbers.size(), 3u);

  // Keys are all or none.
  EXPECT_THROW(
      logs.Log(kSessionA, {RecordOf(10, 1), RecordOf(10, 2), RecordOf(10, 3)}, {QorRecordKey{}, QorRecordKey{}}),
      AssertionFailedException);

  logs.service->FlushRefCountLogs(kSessionA, true);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 3)), 1);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(11, 1)), 2);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 2)), 1);
  EXPECT_FALSE(std::filesystem::exists(logs.SessionDirectory(kSessionA)));
  EXPECT_EQ(logs.LogFiles().size(), 1u);
  EXPECT_EQ(logs.ZombieCode(eleven), 0u);
}

TEST(RefCountLogServiceTest, TwoFilesOfOneSessionAndDatastoreAreAppliedAsOneListAndBothDeleted) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1, 1});
  // The first batch holds its file until the second has written another.
  std::promise<void> firstArrived;
  std::promise<void> letFirstGo;
  std::atomic<int> reads{0};
  logs.reading->Hook = [&](uint64_t) {
    if (reads.fetch_add(1) != 0) return;
    firstArrived.set_value();
    letFirstGo.get_future().wait();
  };
  auto first = std::async(std::launch::async, [&] { return logs.Log(kSessionA, {RecordOf(10, 1)}); });
  firstArrived.get_future().wait();
  EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 2)}), std::vector<QorErrorCodes>{QorNoError});
  letFirstGo.set_value();
  EXPECT_EQ(first.get(), std::vector<QorErrorCodes>{QorNoError});
  ASSERT_EQ(logs.LogFiles().size(), 2u);

  std::atomic<int> opened{0};
  logs.env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastoreId) {
    if (operation == "OpenMutableDatastore" && datastoreId == ten.ToUInt64()) ++opened;
  });
  logs.service->FlushRefCountLogs(kSessionA, false);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 2)), 2);
  EXPECT_TRUE(logs.LogFiles().empty());
  // Not finished: the session keeps its directory.
  EXPECT_TRUE(std::filesystem::is_directory(logs.SessionDirectory(kSessionA)));
}

TEST(RefCountLogServiceTest, TheProcessingThreadAppliesLogsAfterItsPauseAndNotAfterItWasStopped) {
  const milliseconds pause(300);
  LogServiceEnvironment logs(pause);
  logs.env.Store(10, {1});
  // Stopping a thread that never ran does nothing, twice too.
  logs.service->StopRefCountLogsProcessing();
  logs.service->StopRefCountLogsProcessing();

  LogServiceEnvironment running(pause);
  running.env.Store(10, {1});
  EXPECT_EQ(running.Log(kSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  const auto started = steady_clock::now();
  running.service->StartRefCountLogsProcessing();
  EXPECT_TRUE(QorTest::Eventually([&] { return running.LogFiles().empty(); }));
  EXPECT_GE(steady_clock::now() - started, pause);
  EXPECT_EQ(running.env.StoredCount(RecordOf(10, 1)), 2);

  // Once stopped, a new start runs a thread that ends at once.
  running.service->StopRefCountLogsProcessing();
  running.service->StartRefCountLogsProcessing();
  EXPECT_EQ(running.Log(kSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  // What is checked is that nothing happens for three periods: the time must
  // pass.
  std::this_thread::sleep_for(pause * 3);
  EXPECT_EQ(running.LogFiles().size(), 1u);
  running.service->StopRefCountLogsProcessing();
}

TEST(RefCountLogServiceTest, LeftoverLogsOfTwoSessionsAreAppliedAndTheLogsPathEndsEmpty) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1, 1});
  const auto eleven = logs.env.Store(11, {1});
  const std::string a = boost::uuids::to_string(kSessionA) + "/";
  const std::string b = boost::uuids::to_string(kSessionB) + "/";
  logs.Leave(a + LogName(ten, 0), LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 1),
                                                                   LogEntryOf(RecordOf(10, 2), 2)}));
  logs.Leave(b + LogName(ten, 3), LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 1)}));
  // A crash cut the last append short: the whole entry before it counts.
  logs.Leave(b + LogName(eleven, 4),
             LocalLogBytes(eleven.ToUInt64(), {LogEntryOf(RecordOf(11, 1), 3)}) +
                 LocalLogBytes(0, {LogEntryOf(RecordOf(11, 1), 5)}).substr(24, 7));
  // A file created just before a crash, with nothing in it.
  logs.Leave(b + LogName(eleven, 5), "");

  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 2)), 3);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(11, 1)), 4);
  EXPECT_TRUE(std::filesystem::is_directory(logs.LogsPath()));
  EXPECT_EQ(logs.EntriesBelowLogsPath(), 0u);
}

TEST(RefCountLogServiceTest, ALeftoverFileOfAnotherDatastoreIsSetAsideOnceAndItsDatastoreBecomesAZombie) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const auto eleven = logs.env.Store(11, {1});
  const std::string a = boost::uuids::to_string(kSessionA) + "/";
  logs.Leave(a + LogName(ten, 0), LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 1)}));
  // Named for datastore 11, holding datastore 10's header.
  logs.Leave(a + LogName(eleven, 1), LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 1)}));

  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  EXPECT_EQ(logs.LogFiles(), std::vector<std::string>{a + LogName(eleven, 1) + ".failed"});
  EXPECT_EQ(logs.ZombieCode(eleven), uint64_t{QorDataStructs::QorRefCountLogFileCorrupted});
  EXPECT_EQ(logs.ZombieCode(ten), 0u);

  // The next replay leaves the set-aside file alone.
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.LogFiles(), std::vector<std::string>{a + LogName(eleven, 1) + ".failed"});
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);

  // New files are numbered past every name left on disk.
  EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  const auto files = logs.LogFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_GE(SequenceOf(files[0]), 2u);
}

TEST(RefCountLogServiceTest, StrayFilesNeitherHangNorStopTheReplay) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const std::string a = boost::uuids::to_string(kSessionA) + "/";
  logs.Leave(a + LogName(ten, 0), LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 1)}));
  const std::vector<std::string> strays = {a + "notes.txt", "junk/" + LogName(ten, 5), LogName(ten, 6),
                                           a + LogName(ten, 7) + ".tmp"};
  for (const auto& stray : strays) logs.Leave(stray, LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 9)}));

  QorTest::LogCapture capture;
  auto replay = std::async(std::launch::async, [&] { logs.service->ProcessLeftoverRefCountLogs(); });
  ASSERT_EQ(replay.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  replay.get();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  std::vector<std::string> left = strays;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(logs.LogFiles(), left);
  EXPECT_EQ(QorTest::LogCapture::Find(capture.Records(), "is not a ref-count log in a session directory").size(),
            strays.size());
}

TEST(RefCountLogServiceTest, ADatastoreWhoseEntriesFailKeepsItsFilesAndBecomesAZombie) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const auto eleven = logs.env.Store(11, {1});
  const std::string a = boost::uuids::to_string(kSessionA) + "/";
  // A record that is no longer stored leaves nothing to apply: the rest of
  // the file counts and the file goes.
  logs.Leave(a + LogName(ten, 0),
             LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 1), LogEntryOf(RecordOf(10, 9), 1)}));
  logs.Leave(a + LogName(eleven, 1), LocalLogBytes(eleven.ToUInt64(), {LogEntryOf(RecordOf(11, 1), 1)}));
  // The change of datastore 11 fails once; marking it a zombie then works.
  std::atomic<int> failures{0};
  logs.env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastoreId) {
    if (operation == "OpenMutableDatastore" && datastoreId == eleven.ToUInt64() && failures.fetch_add(1) == 0) {
      throw QorMisc::QorException(QorDataStructs::QorDatastoreCorrupted, "damaged");
    }
  });

  QorTest::LogCapture capture;
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(11, 1)), 1);
  EXPECT_EQ(logs.LogFiles(), std::vector<std::string>{a + LogName(eleven, 1) + ".failed"});
  EXPECT_EQ(logs.ZombieCode(eleven), uint64_t{QorDataStructs::QorDatastoreCorrupted});
  EXPECT_EQ(
      QorTest::LogCapture::Find(capture.Records(), "Processing ref count for datastore " +
                                                       std::to_string(eleven.ToUInt64()) + " failed. Unique errors:\n")
          .size(),
      1u);
}

TEST(RefCountLogServiceTest, AStopWaitsForAnotherClientsStopAndResumeMustComeFromTheStopper) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1, 1});
  const uint64_t id = ten.ToUInt64();
  EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});

  // The stop applies the datastore's logs.
  ASSERT_TRUE(logs.service->StopRefCountLogs(id, ClientOf(1), 0));
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
  EXPECT_TRUE(logs.LogFiles().empty());

  const auto started = steady_clock::now();
  EXPECT_FALSE(logs.service->StopRefCountLogs(id, ClientOf(2), 100));
  EXPECT_GE(steady_clock::now() - started, milliseconds(100));

  // A batch of the stopped datastore waits for the resume: whether the
  // stopper had resumed is looked at the moment the batch returns. The pauses
  // give a batch that wrongly went on (at once, or at the resume of a client
  // that did not stop) the time to return first; nothing signals "still
  // waiting", so they can only let that fault slip by on a slow machine, never
  // fail a correct build.
  std::atomic<bool> stopperResumed{false};
  auto held = std::async(std::launch::async, [&] {
    auto codes = logs.Log(kSessionA, {RecordOf(10, 2)});
    EXPECT_TRUE(stopperResumed.load()) << "the batch went on before the stopper resumed";
    return codes;
  });
  EXPECT_EQ(held.wait_for(milliseconds(200)), std::future_status::timeout);

  QorTest::LogCapture capture;
  logs.service->ResumeRefCountLogs(id, ClientOf(2));
  EXPECT_EQ(held.wait_for(milliseconds(100)), std::future_status::timeout);
  // Without a time limit a stop waits for the resume of the one before.
  auto waiting = std::async(std::launch::async, [&] { return logs.service->StopRefCountLogs(id, ClientOf(2), 0); });
  stopperResumed = true;
  logs.service->ResumeRefCountLogs(id, ClientOf(1));
  EXPECT_TRUE(waiting.get());
  logs.service->ResumeRefCountLogs(id, ClientOf(2));
  EXPECT_EQ(held.get(), std::vector<QorErrorCodes>{QorNoError});
  logs.service->ResumeRefCountLogs(id, ClientOf(2));
  const auto records = capture.Records();
  EXPECT_EQ(QorTest::LogCapture::Find(
                records, "Ref-count logs have not been stopped for DS " + std::to_string(id) + " by client 2")
                .size(),
            1u);
  EXPECT_EQ(QorTest::LogCapture::Find(records,
                                      "Ref-count logs have not been stopped for DS " + std::to_string(id) + " at all")
                .size(),
            1u);
}

// The logs a crash left are known only once leftover processing has listed
// them: until it has applied them, a datastore whose count they raise must not
// be handed to compaction (a count of 0 there may be one a log still raises),
// neither before that processing begins nor while it runs (it forgets the
// registered files first and finds them again on disk).
TEST(RefCountLogServiceTest, NoStopIsGrantedBeforeTheLeftoverLogsAreApplied) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {0, 1});
  const uint64_t id = ten.ToUInt64();
  logs.Leave(boost::uuids::to_string(kSessionA) + "/" + LogName(ten, 0),
             LocalLogBytes(id, {LogEntryOf(RecordOf(10, 1), 1)}));
  // The start of a process whose predecessor crashed.
  logs.Restart();

  // The outcome of a stop, with the count it found: granted (then resumed),
  // not granted in time, or refused.
  const auto stop = [&](uint32_t waitMs) {
    try {
      if (!logs.service->StopRefCountLogs(id, ClientOf(1), waitMs)) return std::string("not yet");
    } catch (const QorMisc::QorException&) {
      return std::string("refused");
    }
    const int32_t count = logs.env.StoredCount(RecordOf(10, 1));
    logs.service->ResumeRefCountLogs(id, ClientOf(1));
    return "granted at count " + std::to_string(count);
  };
  const std::string beforeReplay = stop(100);
  EXPECT_FALSE(beforeReplay.starts_with("granted")) << beforeReplay;

  {
    QorTest::ParkedOperation parked(*logs.env.compaction.factory, "OpenMutableDatastore");
    auto leftovers = std::async(std::launch::async, [&] { logs.service->ProcessLeftoverRefCountLogs(); });
    parked.WaitUntilEntered();
    const std::string duringReplay = stop(100);
    EXPECT_FALSE(duringReplay.starts_with("granted")) << duringReplay;
    parked.Release();
    leftovers.get();
  }
  EXPECT_EQ(stop(0), "granted at count 1");
}

TEST(RefCountLogServiceTest, AFinalFlushRemovesAnEmptySessionDirectoryButKeepsOneWithAFailedFile) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  EXPECT_EQ(logs.Log(kSessionB, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
  const std::string kept = boost::uuids::to_string(kSessionB) + "/" + LogName(ten, 99) + ".failed";
  logs.Leave(kept, "anything");

  logs.service->FlushRefCountLogs(kSessionA, true);
  logs.service->FlushRefCountLogs(kSessionB, true);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_FALSE(std::filesystem::exists(logs.SessionDirectory(kSessionA)));
  EXPECT_EQ(logs.LogFiles(), std::vector<std::string>{kept});
}

// The disk failed or is full, not the datastore: the batch is answered with
// the disk's code and nothing of it counts, later batches are logged as before
// (into a new file: the torn one takes no more), and no zombie is left behind
// (a zombie would refuse its records for good over a passing condition).
TEST(RefCountLogServiceTest, AnAppendTheDiskFailsAnswersItsCodeAndLeavesNoZombie) {
  const struct {
    int error;
    QorErrorCodes code;
  } cases[] = {{EIO, QorDataStructs::QorFilesystemError}, {ENOSPC, QorDataStructs::QorNoFreeSpace}};
  for (const auto& [error, code] : cases) {
    SCOPED_TRACE(error);
    LogServiceEnvironment logs;
    const auto ten = logs.env.Store(10, {1, 1, 1});
    const std::string id = std::to_string(ten.ToUInt64());
    // The second append lands 5 bytes, then fails.
    logs.files->InjectFault({QorTest::FileFault::Write, "/" + id + "-", 1, 1, error, 5});
    EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
    EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 2)}), std::vector<QorErrorCodes>{code});
    EXPECT_EQ(logs.ZombieCode(ten), 0u);
    EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 3)}), std::vector<QorErrorCodes>{QorNoError});
    const auto files = logs.LogFiles();
    ASSERT_EQ(files.size(), 2u);

    // The torn file still reads: its whole entry, without the torn one.
    const auto torn = logs.LogsPath() / files[0];
    QorMisc::Filesystem::FileFactory local;
    auto file = local.OpenOrCreateFile(torn.string(), QorMisc::Filesystem::OpenMode::Read,
                                       QorMisc::Filesystem::CreateMode::OpenExisting, {});
    EXPECT_EQ(QorCore::RefCountLogsFileWriter().Read(*file, torn.string()),
              std::vector<QorCore::RefCountLogEntry>{LogEntryOf(RecordOf(10, 1), 1)});
    file.reset();

    logs.service->FlushRefCountLogs(kSessionA, true);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 2);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 2)), 1);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 3)), 2);
    EXPECT_EQ(logs.ZombieCode(ten), 0u);
    EXPECT_TRUE(logs.LogFiles().empty());
  }
}

// A log that is damaged where the next batch would go: the batch gets 77 and
// the datastore becomes a zombie. A mark that fails is tried again by the
// background passes, and until it is made the datastore is not stopped for
// compaction; the damaged file is set aside only once the datastore is one.
TEST(RefCountLogServiceTest, AnAppendToADamagedLogZombiesTheDatastoreAndAFailedMarkIsTriedAgain) {
  LogServiceEnvironment logs(milliseconds(50));
  const auto eleven = logs.env.Store(11, {1});
  const uint64_t id = eleven.ToUInt64();
  const std::string damaged = boost::uuids::to_string(kSessionA) + "/" + LogName(eleven, 0);
  // Where the session's first file of datastore 11 goes: not a whole entry.
  logs.Leave(damaged, std::string(38, 'x'));
  std::atomic<int> marks{0};
  logs.env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastoreId) {
    if (operation == "MakeZombie" && datastoreId == id && marks.fetch_add(1) < 2) {
      throw QorMisc::QorException(QorDataStructs::QorAzureStorageError, "the storage cannot be reached");
    }
  });

  EXPECT_EQ(logs.Log(kSessionA, {RecordOf(11, 1)}),
            std::vector<QorErrorCodes>{QorDataStructs::QorRefCountLogFileCorrupted});
  EXPECT_EQ(logs.ZombieCode(eleven), 0u);
  try {
    logs.service->StopRefCountLogs(id, ClientOf(1), 0);
    ADD_FAILURE() << "stopped for compaction before it is a zombie";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorRefCountLogFileCorrupted);
  }
  EXPECT_EQ(logs.LogFiles(), std::vector<std::string>{damaged});

  logs.service->StartRefCountLogsProcessing();
  EXPECT_TRUE(QorTest::Eventually([&] {
    return logs.ZombieCode(eleven) == QorDataStructs::QorRefCountLogFileCorrupted &&
           logs.LogFiles() == std::vector<std::string>{damaged + ".failed"};
  }));
  logs.service->StopRefCountLogsProcessing();
  EXPECT_TRUE(logs.service->StopRefCountLogs(id, ClientOf(1), 0));
  logs.service->ResumeRefCountLogs(id, ClientOf(1));
  EXPECT_EQ(logs.env.StoredCount(RecordOf(11, 1)), 1);
}

// Increments of a zombie's records are answered 59 per record, beside the
// other datastores' records of the batch, which are logged as usual.
TEST(RefCountLogServiceTest, IncrementsOfAZombiesRecordsAreRefusedWith59AndNotLogged) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1, 1});
  logs.env.Store(11, {1});
  logs.env.service->MakeZombieDatastore(ten, QorDataStructs::QorDatastoreCorrupted, kSessionA);
  ASSERT_EQ(logs.ZombieCode(ten), uint64_t{QorDataStructs::QorDatastoreCorrupted});

  EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 1), RecordOf(11, 1), RecordOf(10, 2)}),
            (std::vector<QorErrorCodes>{QorDataStructs::QorDatastoreZombie, QorNoError,
                                        QorDataStructs::QorDatastoreZombie}));
  const auto files = logs.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("/" + std::to_string(DatastoreOf(11).ToUInt64()) + "-"), std::string::npos) << files[0];

  logs.service->FlushRefCountLogs(kSessionA, true);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(11, 1)), 2);
  EXPECT_EQ(logs.ZombieCode(ten), uint64_t{QorDataStructs::QorDatastoreCorrupted});
}

// A logged increment with the record's key (the write path's match) is
// refused with 2 for a record marked corrupted, as inline counting refuses
// it, and nothing is logged for it; one without keys is logged.
TEST(RefCountLogServiceTest, KeyedIncrementsOfACorruptedRecordAreRefusedWith2AndNotLogged) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1, 1});
  const std::vector<QorRecordId> records{RecordOf(10, 1), RecordOf(10, 2)};
  const std::vector<QorRecordKey> keys{logs.env.Stored(records[0]).Key, logs.env.Stored(records[1]).Key};
  logs.env.service->MarkCorruptedRecords(ten, {records[0]}, kSessionA);
  ASSERT_TRUE(logs.env.Stored(records[0]).IsCorrupted());

  EXPECT_EQ(logs.Log(kSessionA, records, keys),
            (std::vector<QorErrorCodes>{QorDataStructs::QorRecordCorrupted, QorNoError}));
  logs.service->FlushRefCountLogs(kSessionA, true);
  EXPECT_EQ(logs.env.StoredCount(records[0]), 1);
  EXPECT_EQ(logs.env.StoredCount(records[1]), 2);

  EXPECT_EQ(logs.Log(kSessionB, {records[0]}), std::vector<QorErrorCodes>{QorNoError});
  logs.service->FlushRefCountLogs(kSessionB, true);
  EXPECT_EQ(logs.env.StoredCount(records[0]), 2);
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
}

TEST(RefCountLogServiceTest, ALogFileTheDiskCannotOpenAnswers14AndLeavesNoZombie) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  logs.files->InjectFault({QorTest::FileFault::Open, "/" + std::to_string(ten.ToUInt64()) + "-", 0, 1});
  EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 1), QorDataStructs::gEmptyRecordId}),
            (std::vector<QorErrorCodes>{QorDataStructs::QorFilesystemError, QorNoRecord}));
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
  EXPECT_TRUE(logs.LogFiles().empty());
  EXPECT_EQ(logs.Log(kSessionA, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});
}

// Gives a factory over a local directory as another instance's logs.
class LocalForeignLogs : public QorCore::IForeignRefCountLogsFactoryBuilder {
 public:
  std::unique_ptr<QorMisc::Filesystem::IFileFactory> Build(const QorCore::RefCountLogServiceConfig& config) override {
    Paths.push_back(config.LogsPath);
    return std::make_unique<QorMisc::Filesystem::FileFactory>();
  }
  std::vector<std::string> Paths;
};

TEST(RefCountLogServiceTest, AnotherInstancesLogsAreReplayedThroughThePlugInsFactory) {
  QorTest::LogCapture capture;
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1});
  const auto eleven = logs.env.Store(11, {1});
  const auto peer = logs.directory / "peer" / "2";
  const auto session = peer / boost::uuids::to_string(kSessionB);
  std::filesystem::create_directories(session);
  QorTest::WriteWholeFile(session / LogName(ten, 0), LocalLogBytes(ten.ToUInt64(), {LogEntryOf(RecordOf(10, 1), 2)}));
  QorTest::WriteWholeFile(session / LogName(eleven, 1), LocalLogBytes(ten.ToUInt64(), {}));

  QorCore::RefCountLogServiceConfig config;
  config.QueueSize = QorMisc::ExecutionQueueSize{0, 11};
  config.LogsPath = peer.string();
  config.LocationType = QorCore::RefCountLogServiceConfig::ltFilesystem;
  // An account key: whatever goes wrong, it must not reach the log.
  config.ConnectionString = "AccountName=peer;AccountKey=c2VjcmV0LWtleQ==";
  EXPECT_THROW(logs.service->ProcessForeignRefCountLogsSync(config), AssertionFailedException);

  // The local-file plug-in gives no builder: refused before any file.
  config.LocationType = QorCore::RefCountLogServiceConfig::ltPageBlobs;
  try {
    logs.service->ProcessForeignRefCountLogsSync(config);
    ADD_FAILURE() << "replayed without a factory";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
  }
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 1);

  auto builder = std::make_shared<LocalForeignLogs>();
  logs.UseForeignLogs(builder);
  logs.service->ProcessForeignRefCountLogsSync(config);
  EXPECT_EQ(builder->Paths, std::vector<std::string>{peer.string()});
  EXPECT_EQ(logs.env.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_FALSE(std::filesystem::exists(session / LogName(ten, 0)));
  EXPECT_TRUE(std::filesystem::exists(session / (LogName(eleven, 1) + ".failed")));
  EXPECT_EQ(logs.ZombieCode(eleven), uint64_t{QorDataStructs::QorRefCountLogFileCorrupted});
  const auto records = capture.Records();
  EXPECT_FALSE(QorTest::LogCapture::Find(records, "Processing foreign ref-count logs at path").empty());
  EXPECT_TRUE(QorTest::LogCapture::Find(records, "c2VjcmV0LWtleQ").empty());
}

}  // namespace RefCountLogServiceTest
