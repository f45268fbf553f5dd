// Ref-count logs kept in page blobs on the storage emulator survive the death
// of the process that wrote them: a child logs increments of two sessions and
// is killed just before one of its log writes; the next process's leftover
// processing applies every log that was written, exactly once, and removes
// them. A log set aside as ".failed" is never read, applied or removed by that
// processing, and clearing the logs takes it too.

#include "platform/crash/CrashPoints.h"
#include "plugins/azure/FileFactoryPageBlobBased.h"
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"
#include "server/refcount/RefCountLogFileName.h"
#include "server/refcount/RefCountLogsPageBlobWriter.h"
#include "server/refcount/tests/RefCountLogTestSupport.h"
#include "tests/fakes/SessionStatsOnly.h"
#include "tests/support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace RefCountLogsPageBlobCrashTest {

using namespace QorRefCountTest;
using QorAzure::Filesystem::FileFactoryPageBlobBased;
using QorDataStructs::QorNoError;
using testing::ElementsAre;

// Fired before every append to a log, whatever the file kind.
constexpr uint32_t kLogWriteCrashPoint = 31;

const boost::uuids::uuid kSessionA = RefCountSessionId(0x31);
const boost::uuids::uuid kSessionB = RefCountSessionId(0x32);

class RefCountLogsPageBlobCrashTest : public testing::Test {
 protected:
  void SetUp() override {
    connection_ = QorTest::AzureConnectionString();
    if (connection_.empty()) GTEST_FAIL() << "no emulator";
    container_ = QorTest::UniqueStorageName("rclogs");
    files_ = NewFactory();
  }
  void TearDown() override {
    // The service ends before the files it logs to and the pool it reads on.
    service_.reset();
    serviceFiles_.reset();
    if (files_) files_->CleanupRemoteResources();
    if (poolAcquired_) QorMisc::Concurrency::ReleaseGlobalThreadPool();
  }

  // Each process talks to the emulator through its own connections.
  std::shared_ptr<FileFactoryPageBlobBased> NewFactory() {
    return std::make_shared<FileFactoryPageBlobBased>(container_ + "/root", connection_, &stats_);
  }

  std::shared_ptr<QorCore::RefCountLogService> StartService(std::shared_ptr<FileFactoryPageBlobBased> files) {
    // A service running already ends before the files it was given.
    service_.reset();
    serviceFiles_ = std::move(files);
    QorCore::RefCountLogServiceConfig config;
    config.QueueSize = QorMisc::ExecutionQueueSize{4, QorMisc::WriteRefCountLogs};
    config.LogsPath = LogsPath();
    config.LocationType = QorCore::RefCountLogServiceConfig::ltPageBlobs;
    service_ = std::make_shared<QorCore::RefCountLogService>(config, LogServicesOf(logs_, *serviceFiles_, *reading_),
                                                             std::chrono::hours(1));
    return service_;
  }

  std::vector<QorErrorCodes> Log(QorCore::RefCountLogService& service, const boost::uuids::uuid& sessionId,
                                 const std::vector<QorRecordId>& ids) {
    auto item =
        logs_.items.CreateMakeRefCountLogs(ids, std::vector<int32_t>(ids.size(), 1), {},
                                           QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)));
    return service.DoMakeRefCountLogsWorkAsync(item)->FailedRecords;
  }

  std::string LogsPath() const { return container_ + "/refcount/logs"; }
  std::string SessionPath(const boost::uuids::uuid& sessionId) const {
    return LogsPath() + "/" + boost::uuids::to_string(sessionId);
  }

  // Every file below the logs path, ".failed" ones included.
  std::vector<std::string> LogFiles() {
    std::vector<std::string> found;
    files_->ForEachFile(
        LogsPath(), "", [&](const std::string& path) { found.push_back(path); }, noSession_, true, false, true);
    std::sort(found.begin(), found.end());
    return found;
  }

  bool IsZombie(const QorDatastoreId& datastoreId) {
    return logs_.compaction.factory->ReadStoredMetadata(datastoreId.ToUInt64())->Header.IsZombie();
  }

  std::string connection_;
  std::string container_;
  QorTest::SessionStatsOnly stats_;
  const boost::uuids::uuid noSession_{};
  std::shared_ptr<FileFactoryPageBlobBased> files_;
  RefCountEnvironment logs_;
  std::shared_ptr<FakeMetadataReading> reading_ = std::make_shared<FakeMetadataReading>(*logs_.compaction.factory);
  // The log service StartService made and the files it logs to.
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> serviceFiles_;
  std::shared_ptr<QorCore::RefCountLogService> service_;
  bool poolAcquired_ = false;
};

TEST_F(RefCountLogsPageBlobCrashTest, LogsOfADeadProcessAreAppliedOnceAndClearedAndFailedOnesAreNeverRead) {
  const QorDatastoreId ten = logs_.Store(10, {1, 1});
  const QorDatastoreId eleven = logs_.Store(11, {1, 1});

  // A well-formed log of datastore 10 set aside earlier: were it read, record
  // 10/2 would gain three references.
  const std::string failed = SessionPath(kSessionA) + "/" + QorCore::RefCountLogFileName::Make(ten.ToUInt64(), 900) +
                             QorCore::RefCountLogFileName::FailedExtension;
  {
    bool created = false;
    auto file = files_->OpenOrCreateWithParents(failed, 0, created, noSession_);
    ASSERT_TRUE(created);
    const QorCore::RefCountLogEntry entry = LogEntryOf(RecordOf(10, 2), 1);
    QorCore::RefCountLogsPageBlobWriter().Write(ten, {entry, entry, entry}, *file, true);
  }
  const uint64_t failedSize = files_->GetFileSize(failed, noSession_);

  // The child logs two new files (one per datastore), appends to one of them,
  // and dies before writing session B's log.
  const uint64_t armedHit = GetCrashPointHitCount(kLogWriteCrashPoint) + 4;
  const QorTest::ChildResult child = QorTest::RunInChild(
      [&] {
        ReloadCrashPointsFromEnvironment();
        // Should the point never fire, the child must not hang the test.
        alarm(120);
        QorMisc::Concurrency::AcquireGlobalThreadPool(4);
        auto service = StartService(NewFactory());
        if (Log(*service, kSessionA, {RecordOf(10, 1), RecordOf(11, 1), RecordOf(10, 1)}) !=
            std::vector<QorErrorCodes>(3, QorNoError)) {
          _exit(3);
        }
        if (Log(*service, kSessionA, {RecordOf(10, 2)}) != std::vector<QorErrorCodes>{QorNoError}) _exit(4);
        Log(*service, kSessionB, {RecordOf(11, 2)});
        _exit(5);
      },
      {"QOR_CRASH_POINT=" + std::to_string(kLogWriteCrashPoint) + ":" + std::to_string(armedHit)});
  ASSERT_TRUE(child.exited) << "signal " << child.signal;
  ASSERT_EQ(child.exitCode, QorCrashPointExitCode);
  const auto left = LogFiles();
  ASSERT_GT(left.size(), 1u) << "the child left no log";

  QorMisc::Concurrency::AcquireGlobalThreadPool(4);
  poolAcquired_ = true;
  auto service = StartService(files_);
  service->ProcessLeftoverRefCountLogs();

  // The counts the child's process never saw applied: its logs, once each.
  EXPECT_EQ(logs_.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_EQ(logs_.StoredCount(RecordOf(10, 2)), 2);
  EXPECT_EQ(logs_.StoredCount(RecordOf(11, 1)), 2);
  EXPECT_EQ(logs_.StoredCount(RecordOf(11, 2)), 1);
  EXPECT_FALSE(IsZombie(ten));
  EXPECT_FALSE(IsZombie(eleven));
  // Only the set-aside log stays, as it was.
  EXPECT_THAT(LogFiles(), ElementsAre(failed));
  EXPECT_EQ(files_->GetFileSize(failed, noSession_), failedSize);

  // A second pass finds nothing to apply.
  service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs_.StoredCount(RecordOf(10, 1)), 3);
  EXPECT_EQ(logs_.StoredCount(RecordOf(10, 2)), 2);

  service->ClearRefCountLogs();
  EXPECT_TRUE(LogFiles().empty());
}

}  // namespace RefCountLogsPageBlobCrashTest
