// Ref-count logs across a power loss: batches logged by the service, then the
// fault-injecting factory's simulated crash (unsynced bytes dropped), then the
// leftover replay of a new service over the same logs path. Every increment
// the service acknowledged is applied once, nothing else changes, and a log
// that a failed append left damaged is set aside rather than read.

#include "server/refcount/tests/RefCountLogTestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace RefCountLogCrashTestNames {

using namespace QorRefCountTest;
using QorDataStructs::QorNoError;

const boost::uuids::uuid kCrashSessionA = RefCountSessionId(7);
const boost::uuids::uuid kCrashSessionB = RefCountSessionId(8);

TEST(RefCountLogCrashTest, AcknowledgedIncrementsAreAppliedOnceAfterAPowerLossAndADamagedLogIsSetAside) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1, 1, 1});
  const auto eleven = logs.env.Store(11, {1, 1});
  const auto twelve = logs.env.Store(12, {1, 1});

  // Two sessions, several appends to one file, both datastores in a batch.
  struct Batch {
    boost::uuids::uuid session;
    std::vector<QorRecordId> ids;
  };
  const std::vector<Batch> acknowledged = {
      {kCrashSessionA, {RecordOf(10, 1), RecordOf(11, 1)}},
      {kCrashSessionA, {RecordOf(10, 1), RecordOf(10, 3)}},
      {kCrashSessionB, {RecordOf(11, 2), RecordOf(10, 2)}},
      {kCrashSessionA, {RecordOf(10, 1)}},
  };
  std::map<uint64_t, int32_t> expected;
  for (uint32_t number : {10u, 11u, 12u}) {
    for (uint16_t index = 1; index <= (number == 10 ? 3 : 2); ++index) expected[RecordOf(number, index).Record] = 1;
  }
  for (const Batch& batch : acknowledged) {
    ASSERT_EQ(logs.Log(batch.session, batch.ids), std::vector<QorErrorCodes>(batch.ids.size(), QorNoError));
    for (const QorRecordId& id : batch.ids) ++expected[id.Record];
  }
  // The first append to datastore 12's log lands 5 bytes and fails: not
  // acknowledged, and the datastore becomes a zombie.
  logs.files->InjectFault({QorTest::FileFault::Write, "/" + std::to_string(twelve.ToUInt64()) + "-", 0, 1, EIO, 5});
  EXPECT_EQ(logs.Log(kCrashSessionB, {RecordOf(12, 1)}),
            std::vector<QorErrorCodes>{QorDataStructs::QorFilesystemError});

  logs.CrashAndRestart();
  logs.service->ProcessLeftoverRefCountLogs();

  for (const auto& [record, count] : expected) {
    EXPECT_EQ(logs.env.StoredCount(QorRecordId{record}), count) << std::hex << record;
  }
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
  EXPECT_EQ(logs.ZombieCode(eleven), 0u);
  // Still a zombie (the damaged log names its own code, 77).
  EXPECT_NE(logs.ZombieCode(twelve), 0u);
  // Only the damaged log stays, set aside for analysis.
  const auto left = logs.LogFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(boost::uuids::to_string(kCrashSessionB) + "/" + std::to_string(twelve.ToUInt64()) + "-", 0),
            0u)
      << left[0];
  EXPECT_TRUE(left[0].ends_with(".failed")) << left[0];
}

}  // namespace RefCountLogCrashTestNames
