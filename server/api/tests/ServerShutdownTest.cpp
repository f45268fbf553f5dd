// The orderly shutdown of a real in-process server, as far as the work that
// still runs during it depends on the services it uses.

#include "server/api/tests/ServerTestSupport.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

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

}  // namespace ServerShutdownTestNames
