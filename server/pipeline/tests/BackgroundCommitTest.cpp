// A datastore a writer fills is committed off the writer's thread. These
// tests hold or fail that commit and check what the session's callers see:
// the write returns before the commit; the records stay found by id and by
// key (and take references) until the committed datastore is registered;
// a flush waits for the commit and fails when it failed; the commits queued
// or running never pass their bound, the writer committing itself instead.

#include "qor/QorErrorCodes.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/QorException.h"
#include "server/pipeline/tests/PipelineTestServices.h"
#include "server/pipeline/writing/ActiveDatastoreHolder.h"
#include "server/pipeline/writing/DatastoreCommitter.h"
#include "server/pipeline/writing/WriteDataBatch.h"
#include "tests/fakes/ParkedOperation.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace QorPipelineBackgroundCommitTest {

using namespace QorPipelineTest;
using RawResult = QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>;

constexpr uint32_t kBgRecordSize = 334;  // three fill a datastore of 1000 bytes
constexpr const char* kBgCommitStarts = "WriteSessionHolder::BackgroundCommit";
constexpr const char* kBgFlushWaits = "ActiveDatastoreHolder::WaitsForBackgroundCommits";
constexpr const char* kBgCommitterFull = "DatastoreCommitter::Full";

PipelineServicesOptions BgOptions(uint64_t threads, uint64_t maxPending) {
  PipelineServicesOptions options;
  options.MaxDatastoreSize = 1000;
  options.SessionLimits.CommitThreads = threads;
  options.SessionLimits.MaxPendingCommits = maxPending;
  return options;
}

RecordBatch BgRecords(uint32_t first, uint32_t count) {
  RecordBatch batch;
  for (uint32_t i = 0; i < count; ++i) batch.Add(first + i, kBgRecordSize);
  return batch;
}

class BackgroundCommitTest : public ::testing::Test {
 protected:
  explicit BackgroundCommitTest(PipelineServicesOptions options = BgOptions(2, 4)) : services_(options) {}

  // One item (one chunk) of the test's session: it fills a datastore every
  // three records.
  std::exception_ptr WriteAsOneItem(const RecordBatch& batch, std::vector<QorRecordId>& ids) {
    return services_.WriteAsOneItem(batch, ids, session_);
  }

  // True when every record reads back with its own bytes.
  bool ReadsBack(const std::vector<QorRecordId>& ids, uint32_t firstContent) {
    std::vector<uint8_t> buffer(ids.size() * kBgRecordSize, 0xEE);
    auto item = services_.Services.ExecutionQueueItemsFactory->CreateReadRecordsData(
        ids.data(), ids.size(), buffer.data(), kBgRecordSize, session_);
    const auto result = std::static_pointer_cast<RawResult>(services_.Reading->ReadRecordsData(item));
    if (result == nullptr || result->Errors.size() != ids.size()) return false;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (result->Errors[i] != QorDataStructs::QorNoError) return false;
      const auto expected = RecordBatch::BytesOf(firstContent + static_cast<uint32_t>(i), kBgRecordSize);
      if (!std::equal(expected.begin(), expected.end(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(i * kBgRecordSize)))
        return false;
    }
    return true;
  }

  PipelineServices services_;
  QorRemoteCommon::WriteSession session_ = SessionNumber(1);
};

// The write returns while its full datastore's commit is still under way; a
// flush waits for that commit and fails with its failure, although its own
// retry then commits the datastore; the next flush succeeds. The shutdown's
// FlushAll does the same.
TEST_F(BackgroundCommitTest, FlushWaitsForAndReportsAFailedBackgroundCommit) {
  for (const bool flushAll : {false, true}) {
    SCOPED_TRACE(flushAll ? "FlushAll" : "Flush");
    const uint32_t first = flushAll ? 100 : 1;
    const RecordBatch batch = BgRecords(first, 3);
    std::vector<QorRecordId> ids;
    QorTest::SyncPoints points;
    points.Arm(kBgFlushWaits);
    {
      QorTest::ParkedOperation parked(*services_.Factory, "Commit", [] {
        throw QorMisc::QorException(QorDataStructs::QorNoFreeSpace, "the disk is gone");
      });
      ASSERT_EQ(WriteAsOneItem(batch, ids), nullptr);
      parked.WaitUntilEntered();
      const auto datastore = ids[0].GetDatastoreId();
      EXPECT_NE(services_.Sessions->FindActiveDatastore(datastore), nullptr);

      auto flush = std::async(std::launch::async, [&] {
        if (flushAll) {
          services_.Sessions->FlushAll();
        } else {
          services_.Writing->Flush(session_, false);
        }
      });
      ASSERT_TRUE(points.WaitUntilReached(kBgFlushWaits));
      parked.Release();
      try {
        flush.get();
        ADD_FAILURE() << "the flush reported success";
      } catch (const QorMisc::AggregateException& e) {
        // FlushAll gathers the sessions' failures.
        EXPECT_TRUE(flushAll);
        ASSERT_EQ(e.GetInnerExceptions().size(), 1u);
        EXPECT_EQ(e.GetInnerExceptions()[0]->GetErrorCode(), QorDataStructs::QorNoFreeSpace);
      } catch (const QorMisc::QorException& e) {
        EXPECT_FALSE(flushAll);
        EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorNoFreeSpace);
      }
      // The flush tried the datastore again, with every post-commit step.
      EXPECT_TRUE(services_.Factory->Exists(datastore.ToUInt64()));
      EXPECT_TRUE(services_.MetadataCache->Has(datastore.ToUInt64()));
      EXPECT_EQ(services_.Sessions->FindActiveDatastore(datastore), nullptr);
    }
    EXPECT_TRUE(ReadsBack(ids, first));
    EXPECT_NO_THROW(services_.Writing->Flush(session_, false));
  }
}

// Until the committed datastore is registered its records are found by id
// (reads) and by key (the session's next write takes a reference instead of
// storing them again); reads never miss them while the commit runs, and the
// references taken meanwhile are in the committed datastore.
TEST_F(BackgroundCommitTest, RecordsStayFoundWhileTheirDatastoreCommits) {
  const RecordBatch batch = BgRecords(1, 3);
  std::vector<QorRecordId> ids;
  QorTest::SyncPoints points;
  points.Hold(kBgCommitStarts);
  ASSERT_EQ(WriteAsOneItem(batch, ids), nullptr);
  ASSERT_TRUE(points.WaitUntilReached(kBgCommitStarts));
  const auto datastore = ids[0].GetDatastoreId();

  EXPECT_NE(services_.Sessions->FindActiveDatastore(datastore), nullptr);
  EXPECT_EQ(services_.PendingIds(batch, session_), ids);
  EXPECT_TRUE(ReadsBack(ids, 1));
  std::vector<QorRecordId> again;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(services_.Write(session_, batch, again, errors), QorDataStructs::QorNoError);
  EXPECT_EQ(again, ids);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorRecordInPendingCache));
  // What the dedupe cache service does for such hits (the fake leaves it to
  // the test): the references go to the datastore found by id.
  const auto active = services_.Sessions->FindActiveDatastore(datastore);
  ASSERT_NE(active, nullptr);
  EXPECT_TRUE(active->AddRecordReferences(again));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> misses{0};
  std::thread reader([&] {
    // At least a few reads after the commit, so both sides of it are seen.
    uint64_t after = 0;
    while (after < 3) {
      if (stop.load()) ++after;
      if (!ReadsBack(ids, 1)) ++misses;
      ++reads;
    }
  });
  points.Release(kBgCommitStarts);
  services_.Writing->Flush(session_, false);
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0u) << "of " << reads.load() << " reads";

  EXPECT_TRUE(services_.Factory->Exists(datastore.ToUInt64()));
  EXPECT_EQ(services_.Registry->Names(), std::vector<std::string>{std::to_string(datastore.ToUInt64())});
  EXPECT_EQ(services_.DedupeCache->KnownCount(), 3u);
  EXPECT_EQ(services_.PendingIds(batch, session_), std::vector<QorRecordId>(3, QorDataStructs::gEmptyRecordId));
  for (const auto& id : ids) EXPECT_EQ(services_.StoredEntry(id).RefCount, 2u);
}

class BoundedBackgroundCommitTest : public BackgroundCommitTest {
 protected:
  // One committer thread, at most two commits queued or running.
  BoundedBackgroundCommitTest() : BackgroundCommitTest(BgOptions(1, 2)) {}
};

// With two commits pending, the writer that fills a third datastore commits
// it itself (and waits for that commit, as a writer did before there were
// background commits); all records are durable after the flush.
TEST_F(BoundedBackgroundCommitTest, PendingCommitsStayWithinTheirBound) {
  const RecordBatch batch = BgRecords(1, 12);  // four full datastores
  QorTest::SyncPoints points;
  points.Arm(kBgCommitterFull);
  points.Hold(kBgCommitStarts);
  std::vector<QorRecordId> ids;
  auto write = std::async(std::launch::async, [&] { return WriteAsOneItem(batch, ids); });
  // One commit on the committer's thread, one queued behind it, the third
  // on the writer's.
  ASSERT_TRUE(points.WaitUntilReached(kBgCommitterFull));
  ASSERT_TRUE(points.WaitUntilReached(kBgCommitStarts, 2));
  EXPECT_EQ(services_.Sessions->Committer().PendingCount(), 2u);
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  points.Release(kBgCommitStarts);
  ASSERT_EQ(write.get(), nullptr);
  services_.Writing->Flush(session_, false);

  EXPECT_LE(services_.Sessions->Committer().PeakPendingCount(), 2u);
  for (size_t i = 0; i < ids.size(); i += 3) EXPECT_TRUE(services_.Factory->Exists(ids[i].GetDatastoreId().ToUInt64()));
  EXPECT_EQ(services_.Registry->Names().size(), 4u);
  EXPECT_TRUE(ReadsBack(ids, 1));
}

// A full datastore the writer commits itself (the committer at its bound)
// whose commit fails is idle again, and with no other idle datastore the
// writer's next pass gets it back: it stores nothing there and reports full
// again. The item must not go round that loop for as long as the commit
// keeps failing (a disk whose sync failed fails every later commit): it
// fails, the records of its earlier passes keep their ids, and the session's
// flush tries the datastore once more and reports the failure.
TEST_F(BoundedBackgroundCommitTest, AFullDatastoreWhoseCommitFailsIsNotTriedAgainByTheSameItem) {
  const RecordBatch batch = BgRecords(1, 12);  // four full datastores
  std::promise<void> firstCommitEntered;
  std::promise<void> releaseFirstCommit;
  std::shared_future<void> firstCommitReleased = releaseFirstCommit.get_future().share();
  std::atomic<uint64_t> firstDatastore{0};
  std::atomic<int> failedCommits{0};
  std::atomic<bool> failCommits{true};
  // The first datastore's commit (on the committer's one thread) is held, so
  // that the second datastore's waits behind it and the third one's runs on
  // the writer; every other commit fails while armed.
  services_.Factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastoreId) {
    if (operation == "WriteRecords") {
      uint64_t none = 0;
      firstDatastore.compare_exchange_strong(none, datastoreId);
      return;
    }
    if (operation != "Commit") return;
    if (datastoreId == firstDatastore.load()) {
      firstCommitEntered.set_value();
      firstCommitReleased.wait();
      return;
    }
    if (failCommits.load()) {
      failedCommits.fetch_add(1);
      throw QorMisc::FilesystemException("the disk failed a sync");
    }
  });
  std::vector<QorRecordId> ids;
  auto write = std::async(std::launch::async, [&] { return WriteAsOneItem(batch, ids); });
  firstCommitEntered.get_future().wait();
  const bool finished = write.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Whatever happened, let everything end.
  failCommits = false;
  releaseFirstCommit.set_value();
  const std::exception_ptr error = write.get();
  EXPECT_TRUE(finished) << "the item kept trying the commit of its full datastore";
  EXPECT_LE(failedCommits.load(), 2) << "commits tried by the item";
  ASSERT_NE(error, nullptr);
  // The client hears the commit's own failure, not a generic refusal.
  EXPECT_EQ(QorMisc::ErrorCodeOf(error), QorMisc::ErrorCodeOf(QorMisc::FilesystemException("the disk failed a sync")));
  ASSERT_EQ(ids.size(), 12u);
  for (size_t i = 0; i < 9; ++i) EXPECT_FALSE(ids[i].IsEmpty()) << i;
  for (size_t i = 9; i < 12; ++i) EXPECT_TRUE(ids[i].IsEmpty()) << i;

  // The failed commit reaches the flush, whose retry commits the datastore;
  // the next flush finds everything durable.
  EXPECT_THROW(services_.Writing->Flush(session_, false), QorMisc::QorException);
  services_.Writing->Flush(session_, true);
  services_.Factory->SetBeforeOperation(nullptr);
  for (size_t i = 0; i < 9; i += 3) EXPECT_TRUE(services_.Factory->Exists(ids[i].GetDatastoreId().ToUInt64())) << i;
  EXPECT_TRUE(ReadsBack(std::vector<QorRecordId>(ids.begin(), ids.begin() + 9), 1));
}

// Two full datastores whose background commits failed are idle at once, with
// room left alike (the writer takes the one handed back earliest). An item
// that gets them and commits itself (the committer stopped) must not hand
// them on by turns, one after the other, for as long as their commits keep
// failing: it tries each once and then fails.
TEST_F(BoundedBackgroundCommitTest, AnItemTriesEachFullDatastoreWhoseCommitFailsOnce) {
  std::promise<void> releaseCommits;
  std::shared_future<void> commitsReleased = releaseCommits.get_future().share();
  std::atomic<bool> holdCommits{true};
  std::atomic<int> failedCommits{0};
  std::atomic<int> failuresLeft{1000};
  services_.Factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (operation != "Commit") return;
    if (holdCommits.load()) commitsReleased.wait();
    // A bounded failure, so that an item going round the loop still ends.
    if (failuresLeft.fetch_sub(1) > 0) {
      failedCommits.fetch_add(1);
      throw QorMisc::FilesystemException("the disk failed a sync");
    }
  });
  // Each item fills one datastore exactly and hands it to the committer,
  // where both commits wait and then fail: both are idle again.
  std::vector<QorRecordId> first;
  std::vector<QorRecordId> second;
  ASSERT_EQ(WriteAsOneItem(BgRecords(1, 3), first), nullptr);
  ASSERT_EQ(WriteAsOneItem(BgRecords(4, 3), second), nullptr);
  ASSERT_NE(first[0].GetDatastoreId(), second[0].GetDatastoreId());
  holdCommits = false;
  releaseCommits.set_value();
  services_.Sessions->Committer().Stop();
  ASSERT_EQ(failedCommits.load(), 2);

  failuresLeft = 20;
  std::vector<QorRecordId> ids;
  const std::exception_ptr error = WriteAsOneItem(BgRecords(7, 3), ids);
  const int triedByTheItem = failedCommits.load() - 2;
  failuresLeft = 0;
  EXPECT_LE(triedByTheItem, 2) << "commits of full datastores tried by the item";
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(QorMisc::ErrorCodeOf(error), QorMisc::ErrorCodeOf(QorMisc::FilesystemException("the disk failed a sync")));
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& id : ids) EXPECT_TRUE(id.IsEmpty());

  // The flush commits both and reports the failures; all earlier records
  // are durable then.
  EXPECT_THROW(services_.Writing->Flush(session_, false), QorMisc::QorException);
  services_.Writing->Flush(session_, true);
  services_.Factory->SetBeforeOperation(nullptr);
  EXPECT_TRUE(ReadsBack(first, 1));
  EXPECT_TRUE(ReadsBack(second, 4));
}

// A datastore in a background commit no longer counts against the session's
// maximum: with a maximum of one, the writer goes on into a fresh datastore
// while the full one commits.
TEST_F(BackgroundCommitTest, ACommittingDatastoreLeavesRoomForAFreshOne) {
  auto holder = std::dynamic_pointer_cast<QorCore::ActiveDatastoreHolder<QorRecordMetadata>>(
      services_.Sessions->GetDatastoreHolder(
          session_, true, [&](uint64_t, auto& locks, auto* factory, const auto& session, auto* index) {
            return std::make_shared<QorCore::ActiveDatastoreHolder<QorRecordMetadata>>(
                1, locks, factory, services_.Pending.get(), session, index);
          }));
  ASSERT_NE(holder, nullptr);
  QorTest::SyncPoints points;
  points.Hold(kBgCommitStarts);
  const RecordBatch batch = BgRecords(1, 4);
  std::vector<QorRecordId> ids;
  ASSERT_EQ(WriteAsOneItem(batch, ids), nullptr);
  EXPECT_NE(ids[3].GetDatastoreId(), ids[0].GetDatastoreId());
  EXPECT_EQ(holder->GetBackgroundCommitsCount(), 1u);
  EXPECT_EQ(holder->GetActiveCount(), 1u);
  points.Release(kBgCommitStarts);
  services_.Writing->Flush(session_, false);
  EXPECT_EQ(holder->GetBackgroundCommitsCount(), 0u);
  EXPECT_EQ(holder->GetActiveCount(), 0u);
  EXPECT_TRUE(ReadsBack(ids, 1));
}

// Shutdown stops the committer before the services its commits use go: Stop
// waits for a running commit and every later submission is refused (the
// writer then commits in its own pass).
TEST(DatastoreCommitterTest, StopWaitsForRunningCommitsAndRefusesLaterOnes) {
  QorCore::DatastoreCommitter committer(2, 4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(committer.TrySubmit([&] {
    started = true;
    released.wait();
    finished = true;
  }));
  ASSERT_TRUE(QorTest::Eventually([&] { return started.load(); }));
  auto stopped = std::async(std::launch::async, [&] { committer.Stop(); });
  ASSERT_TRUE(QorTest::Eventually([&] { return !committer.TrySubmit([] {}); }));
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  stopped.get();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(committer.PendingCount(), 0u);
  committer.Stop();
}

}  // namespace QorPipelineBackgroundCommitTest
