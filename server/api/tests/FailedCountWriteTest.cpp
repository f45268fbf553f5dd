// Count changes whose write fails after some of their entries reached the
// metadata file: the local-file datastores of a real server over the
// fault-injecting file factory. A change answered as failed must leave no
// part of itself behind, since it is made again: a release by its caller
// (here after a restart, where no cache remembers the counts), a log apply
// by the next pass. A record released twice would be erased while another
// holder still names it. When the old counts cannot be put back, the
// datastore's counts are no longer trusted.

#include "server/api/tests/RecordPathServices.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

namespace FailedCountWriteTestNames {

using namespace QorRecordPathTest;

// The record's count on disk.
int32_t StoredCount(const std::filesystem::path& root, const QorRecordId& id) { return ReadStored(root, id).RefCount; }

std::vector<QorErrorCodes> Release(RecordPathServices& server, const std::vector<QorRecordId>& ids) {
  std::vector<QorErrorCodes> errors;
  QorErrorCodes error = QorDataStructs::QorNoError;
  server.Facade().DecrementRefs(ids.data(), ids.size(), &error, SessionOf(3), errors);
  EXPECT_EQ(error, QorDataStructs::QorNoError);
  return errors;
}

// Three records of one datastore, apart from each other (each entry is a
// write of its own), each with two holders.
std::vector<QorRecordId> ReleasedOfTwoHolders(RecordPathServices& server, const std::filesystem::path& root) {
  const std::vector<uint32_t> contents{1, 2, 3, 4, 5, 6};
  const std::vector<QorRecordId> ids = server.Write(SessionOf(1), contents);
  server.Flush(SessionOf(1));
  server.Write(SessionOf(2), contents);
  server.Flush(SessionOf(2));
  const std::vector<QorRecordId> released{ids[0], ids[2], ids[4]};
  for (const QorRecordId& id : released) {
    EXPECT_EQ(id.GetDatastoreId().ToUInt64(), ids[0].GetDatastoreId().ToUInt64());
    EXPECT_EQ(StoredCount(root, id), 2);
  }
  return released;
}

bool AllFailed(const std::vector<QorErrorCodes>& codes, size_t count) {
  return codes.size() == count &&
         std::all_of(codes.begin(), codes.end(), [](QorErrorCodes code) { return code != QorDataStructs::QorNoError; });
}

TEST(FailedCountWriteTest, AReleaseReportedFailedLeavesNoCountBehindForItsRetry) {
  QorTest::TempDirectory directory;
  auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
  std::vector<QorRecordId> released;
  {
    RecordPathServices server(directory.Path(), files);
    released = ReleasedOfTwoHolders(server, directory.Path());
    ASSERT_FALSE(HasFailure());

    // The first entry reaches the file, the second write fails.
    files->InjectFault({QorTest::FileFault::Write, "metadata", 1, 1});
    const std::vector<QorErrorCodes> failed = Release(server, released);
    files->ClearFaults();
    ASSERT_EQ(files->FailedCalls().size(), 1u) << "the injected failure did not meet the count write";
    EXPECT_TRUE(AllFailed(failed, released.size())) << "a datastore's change fails as a whole";
    for (const QorRecordId& id : released) EXPECT_EQ(StoredCount(directory.Path(), id), 2) << "record " << id.Record;
  }

  // The caller releases them again, after a restart.
  RecordPathServices restarted(directory.Path(), files);
  EXPECT_EQ(Release(restarted, released), std::vector<QorErrorCodes>(released.size(), QorDataStructs::QorNoError));
  restarted.Flush(SessionOf(3));
  for (const QorRecordId& id : released) {
    EXPECT_EQ(StoredCount(directory.Path(), id), 1) << "record " << id.Record;
  }
}

TEST(FailedCountWriteTest, ADatastoreWhoseOldCountsCannotBeRestoredBecomesAZombieAndKeepsItsRecords) {
  QorTest::TempDirectory directory;
  auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
  RecordPathServices server(directory.Path(), files);
  const std::vector<QorRecordId> released = ReleasedOfTwoHolders(server, directory.Path());
  ASSERT_FALSE(HasFailure());

  // The second entry's write fails, and so does the first write of the old
  // counts: the first record's count may stay one lower.
  files->InjectFault({QorTest::FileFault::Write, "metadata", 1, 2});
  EXPECT_TRUE(AllFailed(Release(server, released), released.size()));
  files->ClearFaults();
  ASSERT_EQ(files->FailedCalls().size(), 2u);

  // A count that may hold part of the failed change is never trusted: a
  // retry is refused and compaction erases nothing.
  EXPECT_EQ(Release(server, released), std::vector<QorErrorCodes>(released.size(), QorDataStructs::QorDatastoreZombie));
  server.Flush(SessionOf(3));
  for (const QorRecordId& id : released) {
    const StoredRecord stored = ReadStored(directory.Path(), id);
    EXPECT_TRUE(stored.Zombie);
    EXPECT_GE(stored.RefCount, 1) << "record " << id.Record;
  }
}

TEST(FailedCountWriteTest, ALogApplyWrittenInPartIsAppliedOnceByTheNextPass) {
  QorTest::TempDirectory directory;
  auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
  RecordPathServices server(directory.Path(), files, true);
  const std::vector<QorRecordId> ids = server.Write(SessionOf(1), {1, 2, 3, 4, 5, 6});
  server.Flush(SessionOf(1));
  // References to records apart from each other, through the session's log.
  server.Write(SessionOf(2), {1, 3, 5});

  files->InjectFault({QorTest::FileFault::Write, "metadata", 1, 1});
  QorDataStructs::WriteSessionStats statistics{};
  QorErrorCodes error = QorDataStructs::QorNoError;
  server.Facade().Flush(SessionOf(2), statistics, 1, &error);
  files->ClearFaults();
  ASSERT_EQ(files->FailedCalls().size(), 1u) << "the injected failure did not meet the count write";
  EXPECT_NE(error, QorDataStructs::QorNoError);

  server.Flush(SessionOf(2));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(StoredCount(directory.Path(), ids[i]), i % 2 == 0 ? 2 : 1) << "content " << i + 1;
  }
}

}  // namespace FailedCountWriteTestNames
