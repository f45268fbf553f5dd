#include "server/foundation/tests/FakeClock.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/tests/PipelineTestServices.h"
#include "tests/fakes/ParkedOperation.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace QorPipelineRetirementTest {

using namespace QorPipelineTest;
using QorDataStructs::QorRecordRawMetadata;
using RawResult = QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorRecordRawMetadata>;

constexpr int64_t kMs = QorTest::FakeClock::kMs;

PipelineServicesOptions RetirementOptions(uint64_t maxSessions, uint64_t idleMilliseconds,
                                          QorMisc::IMonotonicClock* clock = nullptr) {
  PipelineServicesOptions options;
  options.SessionLimits.MaxSessions = maxSessions;
  options.SessionLimits.IdleMilliseconds = idleMilliseconds;
  options.SessionClock = clock;
  return options;
}

class WriteSessionRetirementTest : public ::testing::Test {
 protected:
  explicit WriteSessionRetirementTest(const PipelineServicesOptions& options = RetirementOptions(4, 0))
      : services_(options) {}

  // One record of `size` bytes whose content follows `content`, written under
  // `session` through the whole record path.
  QorRecordId WriteOne(PipelineServices& services, const QorRemoteCommon::WriteSession& session, uint32_t content,
                       uint32_t size = 100) {
    RecordBatch batch;
    batch.Add(content, size);
    std::vector<QorRecordId> ids;
    std::vector<QorErrorCodes> errors;
    EXPECT_EQ(services.Write(session, batch, ids, errors), QorDataStructs::QorNoError);
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? QorRecordId{} : ids[0];
  }

  // The record's bytes, read back through the reading service.
  std::vector<uint8_t> ReadBack(PipelineServices& services, const QorRemoteCommon::WriteSession& session,
                                QorRecordId id, uint32_t size = 100) {
    std::vector<uint8_t> buffer(size, 0xEE);
    const std::vector<QorRecordId> ids = {id};
    auto item = services.Services.ExecutionQueueItemsFactory->CreateReadRecordsData(ids.data(), 1, buffer.data(),
                                                                                    size, session);
    auto result = services.Reading->ReadRecordsData(item);
    EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
    return buffer;
  }

  std::vector<QorRecordId> Pending(PipelineServices& services, const QorRemoteCommon::WriteSession& session,
                                   uint32_t content) {
    std::vector<QorRecordId> found(1);
    services.Pending->FindRecordIds({RecordBatch::KeyOf(content)}, found, QorMisc::ToBoostUuid(session.Id));
    return found;
  }

  PipelineServices services_;
};

// Sessions that never finalize: past the bound of four, each new session
// first retires the least recently used one. What the set keeps (sessions,
// active datastores, pending keys) stays within the bound; every retired
// session's datastore is committed with its keys in the dedupe cache, the
// records read back byte-exact, and a retired session writes and finalizes
// again as a new one would.
TEST_F(WriteSessionRetirementTest, NewSessionsPastTheBoundRetireTheLeastRecentlyUsed) {
  constexpr uint8_t kSessions = 24;
  std::vector<QorRecordId> ids;
  for (uint8_t number = 1; number <= kSessions; ++number) {
    ids.push_back(WriteOne(services_, SessionNumber(number), number));
    EXPECT_LE(services_.Sessions->GetLiveSessionsCount(), 4u);
    EXPECT_LE(services_.Sessions->Index().Size(), 4u);
  }
  EXPECT_EQ(services_.Sessions->GetRetiredCount(), kSessions - 4u);

  for (uint8_t number = 1; number <= kSessions; ++number) {
    const uint64_t datastoreId = ids[number - 1].GetDatastoreId().ToUInt64();
    const bool retired = number <= kSessions - 4;
    EXPECT_EQ(services_.Factory->Exists(datastoreId), retired) << "session " << int(number);
    EXPECT_EQ(services_.MetadataCache->Has(datastoreId), retired);
    // A retired session's keys left the pending cache for the dedupe cache.
    EXPECT_EQ(Pending(services_, SessionNumber(number), number)[0].IsEmpty(), retired);
    EXPECT_EQ(ReadBack(services_, SessionNumber(number), ids[number - 1]), RecordBatch::BytesOf(number, 100));
  }
  EXPECT_EQ(services_.DedupeCache->KnownCount(), kSessions - 4u);
  EXPECT_EQ(services_.Counter(QorMisc::StatisticsCounter::DatastoresCreated), kSessions - 4u);
  EXPECT_EQ(services_.Registry->Names().size(), kSessions - 4u);

  // The first session comes back: its old record is found in the dedupe
  // cache, a new one goes to a new datastore, and its finalizing flush
  // commits it.
  std::vector<QorRecordId> again;
  std::vector<QorErrorCodes> errors;
  RecordBatch batch;
  batch.Add(1, 100);
  batch.Add(1000, 100);
  ASSERT_EQ(services_.Write(SessionNumber(1), batch, again, errors), QorDataStructs::QorNoError);
  EXPECT_EQ(again[0], ids[0]);
  EXPECT_NE(again[1].GetDatastoreId(), ids[0].GetDatastoreId());
  EXPECT_NO_THROW(services_.Writing->Flush(SessionNumber(1), true));
  EXPECT_TRUE(services_.Factory->Exists(again[1].GetDatastoreId().ToUInt64()));
  EXPECT_EQ(ReadBack(services_, SessionNumber(1), again[1]), RecordBatch::BytesOf(1000, 100));
  EXPECT_LE(services_.Sessions->GetLiveSessionsCount(), 4u);

  // Sessions that only flush (they never write) count as well.
  for (uint8_t number = 100; number < 120; ++number) services_.Writing->Flush(SessionNumber(number), false);
  EXPECT_LE(services_.Sessions->GetLiveSessionsCount(), 4u);
}

// A session in use is never retired: a new session past the bound then goes
// beyond it rather than wait (nobody is locked out), and the excess goes
// once the periodic work finds a session unused.
TEST_F(WriteSessionRetirementTest, SessionsInUseAreNeverRetiredAndNobodyWaitsForRoom) {
  PipelineServices services(RetirementOptions(1, 0));
  QorRecordId firstId;
  QorRecordId second;
  {
    QorTest::ParkedOperation parked(*services.Factory, "WriteRecords");
    auto first = std::async(std::launch::async, [&] { return WriteOne(services, SessionNumber(1), 1); });
    parked.WaitUntilEntered();

    second = WriteOne(services, SessionNumber(2), 2);
    EXPECT_EQ(services.Sessions->GetLiveSessionsCount(), 2u);
    EXPECT_EQ(services.Sessions->GetRetiredCount(), 0u);
    parked.Release();
    firstId = first.get();
  }

  services.Sessions->RetireSessions();
  EXPECT_EQ(services.Sessions->GetLiveSessionsCount(), 1u);
  EXPECT_EQ(ReadBack(services, SessionNumber(1), firstId), RecordBatch::BytesOf(1, 100));
  EXPECT_EQ(ReadBack(services, SessionNumber(2), second), RecordBatch::BytesOf(2, 100));
}

// Sessions unused for the idle time are retired by the periodic work; one
// used meanwhile stays with its datastore open.
TEST_F(WriteSessionRetirementTest, IdleSessionsAreRetiredByThePeriodicWork) {
  QorTest::FakeClock clock;
  PipelineServices services(RetirementOptions(0, 1000, &clock));
  const QorRecordId first = WriteOne(services, SessionNumber(1), 1);
  const QorRecordId second = WriteOne(services, SessionNumber(2), 2);
  clock.Advance(600 * kMs);
  WriteOne(services, SessionNumber(2), 3);
  clock.Advance(600 * kMs);
  services.Sessions->SampleSessionsUsage();

  EXPECT_TRUE(services.Factory->Exists(first.GetDatastoreId().ToUInt64()));
  EXPECT_FALSE(services.Factory->Exists(second.GetDatastoreId().ToUInt64()));
  EXPECT_EQ(services.Sessions->GetLiveSessionsCount(), 1u);
  EXPECT_EQ(services.Sessions->FindActiveDatastore(first.GetDatastoreId()), nullptr);
  EXPECT_NE(services.Sessions->FindActiveDatastore(second.GetDatastoreId()), nullptr);

  clock.Advance(1000 * kMs);
  services.Sessions->SampleSessionsUsage();
  EXPECT_EQ(services.Sessions->GetLiveSessionsCount(), 0u);
  EXPECT_TRUE(services.Factory->Exists(second.GetDatastoreId().ToUInt64()));
  EXPECT_EQ(services.Sessions->Index().Size(), 0u);
}

// Sessions that only read or delete never enter the set, so no retirement
// takes their statistics: the periodic work drops them once nothing has
// touched them for the idle time. Those of a session the set keeps stay until
// its own retirement, however long they go untouched.
TEST_F(WriteSessionRetirementTest, StatisticsOfSessionsOnlyReadingOrDeletingGoOnceIdle) {
  QorTest::FakeClock clock;
  PipelineServices services(RetirementOptions(0, 1000, &clock));
  QorMisc::IWriteSessionStatService& statistics = *services.Statistics.GetWriteSessionStatService();
  const auto readBytes = [&](uint8_t number) {
    return uint64_t{statistics.GetWriteSessionStats(QorMisc::ToBoostUuid(SessionNumber(number).Id)).ReadBytes};
  };
  const auto read = [&](uint8_t number, uint32_t bytes) {
    // What a datastore's read reports for its session.
    statistics.UpdateWriteSessionStats(QorMisc::ToBoostUuid(SessionNumber(number).Id),
                                       [bytes](QorDataStructs::WriteSessionStats& stats) { stats.ReadBytes += bytes; });
  };
  WriteOne(services, SessionNumber(1), 1);
  read(1, 7);
  read(2, 5);
  read(3, 9);
  clock.Advance(600 * kMs);
  services.Writing->Flush(SessionNumber(1), false);  // kept in use, statistics untouched
  read(3, 1);
  clock.Advance(600 * kMs);
  services.Sessions->SampleSessionsUsage();

  EXPECT_EQ(readBytes(2), 0u);
  EXPECT_EQ(readBytes(3), 10u);
  EXPECT_EQ(readBytes(1), 7u);
  EXPECT_EQ(services.Sessions->GetLiveSessionsCount(), 1u);

  clock.Advance(1000 * kMs);
  services.Sessions->SampleSessionsUsage();
  EXPECT_EQ(services.Sessions->GetLiveSessionsCount(), 0u);
  EXPECT_EQ(readBytes(1), 0u);
  EXPECT_EQ(readBytes(3), 0u);
}

// A write under a session that is being retired waits for the retirement,
// then runs on the session started again: the retired datastore is
// committed, the new record goes to a new one, and both read back.
TEST_F(WriteSessionRetirementTest, AWriteRacingTheRetirementOfItsSessionWaitsAndStartsItAgain) {
  QorTest::FakeClock clock;
  PipelineServices services(RetirementOptions(0, 1000, &clock));
  const QorRecordId before = WriteOne(services, SessionNumber(1), 1);
  clock.Advance(2000 * kMs);

  QorTest::SyncPoints points;
  points.Hold("WriteSessionHolder::Retiring");
  points.Arm("WriteSessionHolder::WaitsForRetirement");
  auto retirement = std::async(std::launch::async, [&] { services.Sessions->RetireSessions(); });
  ASSERT_TRUE(points.WaitUntilReached("WriteSessionHolder::Retiring"));
  auto write = std::async(std::launch::async, [&] { return WriteOne(services, SessionNumber(1), 2); });
  ASSERT_TRUE(points.WaitUntilReached("WriteSessionHolder::WaitsForRetirement"));
  EXPECT_FALSE(services.Factory->Exists(before.GetDatastoreId().ToUInt64()));
  points.Release("WriteSessionHolder::Retiring");
  retirement.get();
  const QorRecordId after = write.get();

  EXPECT_TRUE(services.Factory->Exists(before.GetDatastoreId().ToUInt64()));
  EXPECT_NE(after.GetDatastoreId(), before.GetDatastoreId());
  EXPECT_NE(services.Sessions->FindActiveDatastore(after.GetDatastoreId()), nullptr);
  EXPECT_EQ(services.Sessions->GetRetiredCount(), 1u);
  EXPECT_EQ(ReadBack(services, SessionNumber(1), before), RecordBatch::BytesOf(1, 100));
  EXPECT_EQ(ReadBack(services, SessionNumber(1), after), RecordBatch::BytesOf(2, 100));
  EXPECT_NO_THROW(services.Writing->Flush(SessionNumber(1), true));
  EXPECT_TRUE(services.Factory->Exists(after.GetDatastoreId().ToUInt64()));
}

// A retirement whose commit fails keeps the session and its datastore idle
// (its pending keys go, as after any failed flush): nothing is lost, the new
// session goes past the bound instead of waiting, and a later retirement
// commits the datastore.
TEST_F(WriteSessionRetirementTest, ARetirementThatCannotCommitKeepsTheSession) {
  PipelineServices services(RetirementOptions(1, 0));
  const QorRecordId first = WriteOne(services, SessionNumber(1), 1);
  services.Factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
    if (operation == "Commit") throw QorMisc::FilesystemException("disk gone");
  });
  const QorRecordId second = WriteOne(services, SessionNumber(2), 2);
  EXPECT_FALSE(services.Factory->Exists(first.GetDatastoreId().ToUInt64()));
  EXPECT_EQ(services.Sessions->GetLiveSessionsCount(), 2u);
  EXPECT_NE(services.Sessions->FindActiveDatastore(first.GetDatastoreId()), nullptr);
  services.Factory->SetBeforeOperation(nullptr);

  services.Sessions->RetireSessions();
  EXPECT_EQ(services.Sessions->GetLiveSessionsCount(), 1u);
  EXPECT_TRUE(services.Factory->Exists(first.GetDatastoreId().ToUInt64()));
  EXPECT_EQ(ReadBack(services, SessionNumber(1), first), RecordBatch::BytesOf(1, 100));
  EXPECT_EQ(ReadBack(services, SessionNumber(2), second), RecordBatch::BytesOf(2, 100));
}

}  // namespace QorPipelineRetirementTest
