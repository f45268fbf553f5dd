// The orderly shutdown of a real in-process server, as far as the work that
// still runs during it depends on the services it uses.

#include "qor/QorRecordMetadata.h"
#include "server/api/server/QorServer.h"
#include "server/api/server/ServiceContext.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/coordination/handles/DatastoreReadOnlyLock.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/pipeline/writing/ActiveDatastoreHolder.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

namespace ServerShutdownTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

const QorRemoteCommon::WriteSession kShutdownSession =
    QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 2}});

// What MatchKeys answers for one key: the id and the code.
std::pair<QorRecordId, QorErrorCodes> MatchOne(QorApi::IStorageApi& server, const QorDataStructs::QorRecordKey& key) {
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(server.MatchKeys(&key, ids, 1, kShutdownSession, errors), 0u);
  if (ids.size() != 1 || errors.size() != 1) {
    ADD_FAILURE() << "MatchKeys answered " << ids.size() << " ids and " << errors.size() << " codes";
    return {QorDataStructs::gEmptyRecordId, QorDataStructs::QorGenericError};
  }
  return {ids.front(), errors.front()};
}

// A deferred compaction that the shutdown lets finish erases records, and the
// keys of those records leave the dedupe cache before the cache persists for
// the last time: a key left in the file would name a record that no longer
// exists after the restart.
TEST(ServerShutdownTest, ACompactionFinishedAtShutdownRemovesItsKeysFromThePersistedCache) {
  ServerDirectory directory([](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetDeferredDatastoreCompactionEnabled(true);
  });
  const ProcessedBatch batch = MakeProcessedRecords({41, 42}, 4096);
  QorRecordId released = QorDataStructs::gEmptyRecordId;
  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    std::vector<QorRecordId> ids;
    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(
        server->WriteRawRecords(kShutdownSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids, batch.Count(),
                                static_cast<uint32_t>(batch.Data.size()), 1, errors, batch.RecordSize),
        0u);
    ASSERT_EQ(ids.size(), 2u);
    QorDataStructs::WriteSessionStats statistics;
    ASSERT_EQ(server->Flush(kShutdownSession, statistics, 1), 0u);
    released = ids[0];
    ASSERT_EQ(MatchOne(*server.Get(), batch.Keys[0]).first, released);

    // The datastore is queued for compaction once its record is released; its
    // compaction waits until the shutdown stops the deferred compaction, which
    // lets a compaction under way finish.
    QorTest::SyncPoints points;
    points.Hold("DeferredCompactionService::Compacting");
    points.Arm("DeferredCompactionService::Stopping");
    ASSERT_EQ(server->DeleteRecords(&released, 1, kShutdownSession, errors), 0u);
    ASSERT_EQ(errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
    ASSERT_TRUE(points.WaitUntilReached("DeferredCompactionService::Compacting"));
    std::thread stopping([&server] { server.Stop(); });
    const bool stopReached = points.WaitUntilReached("DeferredCompactionService::Stopping");
    points.Release("DeferredCompactionService::Compacting");
    stopping.join();
    ASSERT_TRUE(stopReached);
  }

  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  // The compaction did erase the record during the shutdown...
  std::vector<QorDataStructs::QorRecordRawMetadata> raw;
  std::vector<QorErrorCodes> errors;
  server->ReadMetadata(&released, raw, 1, kShutdownSession, errors);
  ASSERT_EQ(errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoRecord});
  // ...and the cache that was loaded again no longer knows its key.
  const auto [id, code] = MatchOne(*server.Get(), batch.Keys[0]);
  EXPECT_EQ(code, QorDataStructs::QorNoRecord);
  EXPECT_TRUE(id.IsEmpty()) << id.Record;
  // The other record of the datastore keeps its key.
  EXPECT_EQ(MatchOne(*server.Get(), batch.Keys[1]).second, QorDataStructs::QorNoError);
}

// Where a session's records wait in an idle datastore, and a reader of it
// that keeps the datastore's commit from taking its write lock.
struct HeldSession {
  QorRemoteCommon::WriteSession Session;
  std::vector<QorRecordId> Written;
  std::weak_ptr<QorCore::IActiveDatastoreHolder> Holder;
  std::unique_ptr<QorCore::QorResourceLock::DatastoreReadOnlyLock> Reader;

  size_t IdleCount() const {
    const auto holder = Holder.lock();
    if (!holder) return 0;
    return dynamic_cast<QorCore::ActiveDatastoreHolder<QorDataStructs::QorRecordMetadata>&>(*holder).GetIdleCount();
  }
};

void WriteAndHold(QorApi::IStorageApi& api, const ProcessedBatch& batch, HeldSession& held) {
  auto& services = dynamic_cast<QorServer::QorServer&>(api).GetServices();
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(api.WriteRawRecords(held.Session, batch.Data.data(), batch.Metadata.data(), nullptr, held.Written,
                                batch.Count(), static_cast<uint32_t>(batch.Data.size()), 1, errors, batch.RecordSize),
            0u);
  ASSERT_EQ(held.Written.size(), batch.Count());
  const auto holder = services.WriteSessionHolder->GetDatastoreHolder(held.Session, false, nullptr);
  held.Holder = holder;
  QorDataStructs::QorDatastoreId datastoreId = held.Written[0].GetDatastoreId();
  auto datastore = holder->GetActiveDatastore(datastoreId.ToUInt64());
  if (!datastore) {
    datastoreId.RecordTypeFlags = 0;
    datastore = holder->GetActiveDatastore(datastoreId.ToUInt64());
  }
  ASSERT_NE(datastore, nullptr);
  ASSERT_EQ(held.IdleCount(), 1u);
  held.Reader = std::make_unique<QorCore::QorResourceLock::DatastoreReadOnlyLock>(
      *services.ResourceLockClient, datastore->GetDatastoreId().ToUInt64(), 1);
  held.Reader->lock();
}

// The shutdown flushes every session without their flush lockers, while the
// scheduler may still retire idle sessions. A retirement that takes a
// session's datastore off the idle list while the flush of every session is
// busy with another session must be waited for: else that flush finds
// nothing of the session to commit, drops its holder while the retirement
// still commits through it, and the shutdown stops the dedupe cache before
// the retired records' keys reach it.
TEST(ServerShutdownTest, TheFlushOfEverySessionWaitsForARetirementUnderWay) {
  ServerDirectory directory(
      [](QorMisc::XmlServiceConfiguration& configuration) { configuration.SetWriteSessionIdleSeconds(1); });
  const std::vector<ProcessedBatch> batches = {MakeProcessedRecords({61, 62}, 4096),
                                               MakeProcessedRecords({63, 64}, 4096)};
  std::vector<HeldSession> held(2);
  held[0].Session =
      QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 3}});
  held[1].Session =
      QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 4}});
  {
    QorTest::SyncPoints points;
    points.Arm("WriteSessionHolder::Retiring");
    points.Arm("WriteSessionHolder::WaitsForRetirement");
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    auto& sessions = *dynamic_cast<QorServer::QorServer&>(*server.Get()).GetServices().WriteSessionHolder;
    for (size_t i = 0; i < held.size(); ++i) WriteAndHold(*server.Get(), batches[i], held[i]);
    // Counted uses keep both sessions from retirement until this test lets
    // one go.
    std::vector<std::optional<QorCore::WriteSessionHolder::SessionUse>> uses;
    for (auto& session : held) uses.emplace_back(sessions.UseSession(session.Session, false));

    std::thread stopping([&server] { server.Stop(); });
    // The flush of every session waits for the first one it took on.
    ASSERT_TRUE(QorTest::Eventually([&] { return held[0].IdleCount() == 0 || held[1].IdleCount() == 0; },
                                    std::chrono::minutes(2)));
    const size_t flushed = held[0].IdleCount() == 0 ? 0 : 1;
    const size_t retired = 1 - flushed;
    // The other one is retired meanwhile: its datastore leaves the idle list
    // and its commit waits for the reader.
    uses[retired].reset();
    ASSERT_TRUE(points.WaitUntilReached("WriteSessionHolder::Retiring", 1, std::chrono::minutes(2)));
    ASSERT_TRUE(QorTest::Eventually([&] { return held[retired].IdleCount() == 0; }));
    held[flushed].Reader->unlock();
    uses[flushed].reset();

    // The flush goes on to the session under retirement.
    const bool reached = QorTest::Eventually(
        [&] { return points.Hits("WriteSessionHolder::WaitsForRetirement") >= 1 || held[retired].Holder.expired(); },
        std::chrono::minutes(2));
    EXPECT_TRUE(reached);
    EXPECT_FALSE(held[retired].Holder.expired())
        << "the shutdown dropped the session while its retirement committed through it";
    held[retired].Reader->unlock();
    stopping.join();
  }

  // Both sessions' records are durable, and their keys reached the cache
  // that was persisted.
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  for (size_t s = 0; s < held.size(); ++s) {
    for (size_t i = 0; i < held[s].Written.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "session " << s << " record " << i);
      const auto [id, code] = MatchOne(*server.Get(), batches[s].Keys[i]);
      EXPECT_EQ(code, QorDataStructs::QorNoError);
      EXPECT_EQ(id.Record, held[s].Written[i].Record);
    }
  }
}

// Renames the directories of the datastore files below `root` away, so that
// a commit of those datastores fails on the sync of its files' directory
// entries, and back.
class DatastoreDirectoriesAway {
 public:
  explicit DatastoreDirectoriesAway(const std::filesystem::path& root) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      // The running server's lock files say nothing of where datastores lie
      // (and a folder holding one may hold datastore folders below it).
      if (!entry.is_regular_file() || QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path())) continue;
      const auto parent = entry.path().parent_path();
      if (std::find(directories_.begin(), directories_.end(), parent) == directories_.end()) {
        directories_.push_back(parent);
      }
    }
    for (const auto& directory : directories_) std::filesystem::rename(directory, Away(directory));
  }
  void Return() {
    for (const auto& directory : directories_) std::filesystem::rename(Away(directory), directory);
    directories_.clear();
  }
  ~DatastoreDirectoriesAway() { Return(); }
  size_t Count() const { return directories_.size(); }

 private:
  static std::filesystem::path Away(const std::filesystem::path& directory) { return directory.string() + ".away"; }
  std::vector<std::filesystem::path> directories_;
};

// A session whose flush at shutdown failed still holds its records in idle
// datastores. Once the storage recovers before the shutdown ends, those
// records are committed all the same; their keys must then reach the dedupe
// cache that persists, not a stopped one (or none at all), else they never
// dedupe again.
TEST(ServerShutdownTest, RecordsOfASessionWhoseShutdownFlushFailedKeepTheirKeys) {
  ServerDirectory directory([](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetDeferredDatastoreCompactionEnabled(true);
  });
  const ProcessedBatch before = MakeProcessedRecords({83, 84}, 4096);
  const ProcessedBatch batch = MakeProcessedRecords({81, 82}, 4096);
  HeldSession held;
  held.Session =
      QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 5}});
  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    std::vector<QorErrorCodes> errors;
    // Records flushed before give the dedupe cache something to persist.
    std::vector<QorRecordId> earlier;
    ASSERT_EQ(server->WriteRawRecords(kShutdownSession, before.Data.data(), before.Metadata.data(), nullptr, earlier,
                                      before.Count(), static_cast<uint32_t>(before.Data.size()), 1, errors,
                                      before.RecordSize),
              0u);
    QorDataStructs::WriteSessionStats statistics;
    ASSERT_EQ(server->Flush(kShutdownSession, statistics, 1), 0u);
    ASSERT_EQ(
        server->WriteRawRecords(held.Session, batch.Data.data(), batch.Metadata.data(), nullptr, held.Written,
                                batch.Count(), static_cast<uint32_t>(batch.Data.size()), 1, errors, batch.RecordSize),
        0u);
    ASSERT_EQ(held.Written.size(), batch.Count());

    QorTest::SyncPoints points;
    points.Hold("DeferredCompactionService::Stopping");
    DatastoreDirectoriesAway away(directory.Root() / "datastores");
    ASSERT_GT(away.Count(), 0u);
    std::thread stopping([&server] { server.Stop(); });
    // Past the flush of every session, which failed for this one.
    const bool reached = points.WaitUntilReached("DeferredCompactionService::Stopping", 1, std::chrono::minutes(2));
    away.Return();
    points.Release("DeferredCompactionService::Stopping");
    stopping.join();
    ASSERT_TRUE(reached);
    EXPECT_NE(directory.Logs().find("Failed to flush session"), std::string::npos);
  }

  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  for (size_t i = 0; i < held.Written.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "record " << i);
    const auto [id, code] = MatchOne(*server.Get(), batch.Keys[i]);
    EXPECT_EQ(code, QorDataStructs::QorNoError);
    EXPECT_EQ(id.Record, held.Written[i].Record);
  }
}

}  // namespace ServerShutdownTestNames
