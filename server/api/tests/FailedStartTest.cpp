// A server whose start fails once its background services run: their threads
// end before the services structure is emptied, while every service they use
// still exists (Reset ends the compaction queue and the log files before the
// deferred compaction and the ref-count log service, and the built-in dedupe
// cache's file factory before the cache, whose periodic persist writes
// through it).

#include "server/api/server/QorServer.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/config/ServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfiguration.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/fakes/CallLog.h"
#include "tests/fakes/FakeRefCountLogService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <type_traits>
#include <memory>
#include <string>
#include <vector>

namespace FailedStartTest {

namespace {

// Records "compaction stopped" and, at its end, "compaction ended".
class RecordingDeferredCompaction : public QorCore::IDeferredCompactionService {
 public:
  // The log is shared with the test and the other fakes, so entries from all of them fall into one
  // order, and the test can still read it after this object is gone.
  explicit RecordingDeferredCompaction(std::shared_ptr<QorTest::CallLog> log) : log_(std::move(log)) {}
  // A destructor's body runs before the members are destroyed, so log_ can still be used here. The
  // entry marks the moment the last owner lets go of the service.
  ~RecordingDeferredCompaction() override { log_->Add("compaction ended"); }
  // Leaves no entry, so a forced compaction would neither fail a test nor shift the order the
  // tests compare.
  void ForceCompaction() override {}
  void Stop() override { log_->Add("compaction stopped"); }

 private:
  std::shared_ptr<QorTest::CallLog> log_;
};

// Records "cache stopped" at Stop; no other call is expected.
class RecordingDedupeCache : public QorCore::IDedupeCacheService {
 public:
  explicit RecordingDedupeCache(std::shared_ptr<QorTest::CallLog> log) : log_(std::move(log)) {}
  // Each of the three work calls goes through Unexpected and answers null, so a call shows up in
  // the log and not in an exception that could hide the one the test waits for.
  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> DoAskExistingRecordsWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIds>) override {
    return Unexpected<QorCore::ExecutionQueueItems::AskRecordIdsResult>();
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecordsResult> DoDedupeRecordsWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecords>) override {
    return Unexpected<QorCore::ExecutionQueueItems::DedupeRecordsResult>();
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeysResult> DoDeleteKeysWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeys>) override {
    return Unexpected<QorCore::ExecutionQueueItems::DeleteKeysResult>();
  }
  // Has an entry of its own, apart from "cache asked", so a persist during the stop does not count
  // as an unexpected call.
  void PersistDedupeCache() override { log_->Add("cache persisted"); }
  void Stop() override { log_->Add("cache stopped"); }
  // Answers with value-initialised properties and logs nothing: reading them is no event the tests
  // care about.
  QorDataStructs::DedupeCacheProperties GetDedupeCacheProperties() override { return {}; }
  void StartResizingDedupeCache(uint64_t) override { log_->Add("cache resized"); }
  QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse GetResizeDedupeCacheProgress()
      override {
    return {};
  }

 private:
  // Result stands only in the return type, where the compiler cannot deduce it, so callers name
  // it. It is the pointed-to type here; the shared_ptr around it is added by this helper.
  template <typename Result>
  std::shared_ptr<Result> Unexpected() {
    log_->Add("cache asked");
    return nullptr;
  }

  std::shared_ptr<QorTest::CallLog> log_;
};

// Local files that record "cache files ended" when they end.
class RecordingCacheFiles : public QorMisc::Filesystem::FileFactory {
 public:
  explicit RecordingCacheFiles(std::shared_ptr<QorTest::CallLog> log) : log_(std::move(log)) {}
  // The derived destructor runs before the base's, so the entry is written at the start of the
  // factory's end. Whatever must be finished before the factory goes has to stand earlier in the
  // log.
  ~RecordingCacheFiles() override { log_->Add("cache files ended"); }

 private:
  std::shared_ptr<QorTest::CallLog> log_;
};

// Local files that record "<name> ended" when they end.
class RecordingFiles : public QorMisc::Filesystem::FileFactory {
 public:
  // The name tells several factories apart in one log: "ref-count log files" gives the entry
  // "ref-count log files ended", which the test must spell exactly the same way.
  RecordingFiles(std::shared_ptr<QorTest::CallLog> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}
  ~RecordingFiles() override { log_->Add(name_ + " ended"); }

 private:
  std::shared_ptr<QorTest::CallLog> log_;
  std::string name_;
};

// Records "deletion stopped" at Stop (which ends the deletion thread; its end
// stops it too, when nothing did before, as the service's does) and "deduped
// files ended" at its end; no other call is expected.
class RecordingDedupedFiles : public QorCore::IDedupedFileService {
 public:
  explicit RecordingDedupedFiles(std::shared_ptr<QorTest::CallLog> log) : log_(std::move(log)) {}
  // Inside a destructor the virtual call resolves to this class's own Stop. Without an earlier
  // Stop the log gets "deletion stopped" and then "deduped files ended"; after one it gets only
  // the second, so the destructor adds no duplicate.
  ~RecordingDedupedFiles() override {
    if (!stopped_) Stop();
    log_->Add("deduped files ended");
  }
  // The flag only keeps the destructor from stopping again. A second explicit Stop still adds an
  // entry, which lets the test's count of exactly one notice it.
  void Stop() override {
    stopped_ = true;
    log_->Add("deletion stopped");
  }
  // Logged under its own text, so a flush on the way down passes the test's check that no "deduped
  // files called" entry exists.
  void FlushPendingFiles() override { log_->Add("pending files flushed"); }

  QorDataStructs::DedupedFileHandle CreateDedupedFile(const std::string&, const QorDataStructs::DedupedFileInfo&,
                                                      const QorDataStructs::CallerInfo&) override {
    return Unexpected<QorDataStructs::DedupedFileHandle>();
  }
  QorDataStructs::DedupedFileInfo OpenDedupedFile(const std::string&, const QorDataStructs::CallerInfo&,
                                                  int32_t) override {
    return Unexpected<QorDataStructs::DedupedFileInfo>();
  }
  // The void operations use the helper's default template argument; the entry in the log is their
  // whole effect.
  void FlushDedupedFile(const QorDataStructs::DedupedFileHandle&, const QorRemoteCommon::WriteSession&) override {
    Unexpected();
  }
  void CloseDedupedFile(const QorDataStructs::DedupedFileHandle&, const QorRemoteCommon::WriteSession&) override {
    Unexpected();
  }
  void SetDedupedFileSize(const QorDataStructs::DedupedFileHandle&, uint64_t,
                          const QorRemoteCommon::WriteSession&) override {
    Unexpected();
  }
  QorDataStructs::DedupedFileHandle CreateDedupedFileChild(const QorDataStructs::DedupedFileHandle&, const std::string&,
                                                           const QorDataStructs::CallerInfo&) override {
    return Unexpected<QorDataStructs::DedupedFileHandle>();
  }
  void HandleConnectionFinished(const QorDataStructs::Uuid&) override { Unexpected(); }
  void CreateDirectory(const QorDataStructs::DedupedFileSystemEntry&, const QorRemoteCommon::WriteSession&) override {
    Unexpected();
  }
  void DeleteDirectory(const QorDataStructs::DedupedFileSystemEntry&, const QorRemoteCommon::WriteSession&) override {
    Unexpected();
  }
  void LockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry&, int32_t,
                           const QorDataStructs::CallerInfo&) override {
    Unexpected();
  }
  void UnlockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry&,
                             const QorDataStructs::CallerInfo&) override {
    Unexpected();
  }
  void Rename(const QorDataStructs::DedupedFileSystemEntry&, const QorDataStructs::DedupedFileSystemEntry&,
              const QorRemoteCommon::WriteSession&) override {
    Unexpected();
  }
  void GetCustomMetadata(const QorDataStructs::DedupedFileSystemEntry&, QorCore::DedupedFileIo::CustomMetadataBlock&,
                         const QorRemoteCommon::WriteSession&) override {
    Unexpected();
  }
  std::string GetMetadataValue(const std::string&, const QorDataStructs::DedupedFileSystemEntry&,
                               const QorRemoteCommon::WriteSession&) override {
    return Unexpected<std::string>();
  }
  void SetMetadataValue(const std::string&, const std::string&, const QorDataStructs::DedupedFileSystemEntry&,
                        const QorRemoteCommon::WriteSession&) override {
    Unexpected();
  }
  void DeleteMetadataValue(const std::string&, const QorDataStructs::DedupedFileSystemEntry&,
                           const QorRemoteCommon::WriteSession&) override {
    Unexpected();
  }
  QorDataStructs::DedupedFileInfo GetDedupedFileSystemEntryInfo(
      const QorRemoteCommon::WriteSession&, const QorDataStructs::DedupedFileSystemEntry&) override {
    return Unexpected<QorDataStructs::DedupedFileInfo>();
  }
  // The template argument is the whole shared_ptr here, unlike in RecordingDedupeCache, so the
  // Result{} that comes back is a null pointer and not an empty result object.
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileGetFilesInfoResult> GetDedupedFilesInfo(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileGetFilesInfo>) override {
    return Unexpected<std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileGetFilesInfoResult>>();
  }
  // The list comes back empty and the uint64_t passed by reference keeps the value the caller gave
  // it.
  std::vector<QorDataStructs::DedupedFileSystemEntry> ListDedupedFiles(const QorRemoteCommon::WriteSession&,
                                                                       const std::string&, const std::set<int32_t>&,
                                                                       bool, uint64_t, uint64_t&) override {
    return Unexpected<std::vector<QorDataStructs::DedupedFileSystemEntry>>();
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileDeleteFilesResult> DeleteDedupedFiles(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>) override {
    return Unexpected<std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileDeleteFilesResult>>();
  }
  void ForceDeletion() override { Unexpected(); }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWriteResult> WriteRawData(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWrite>) override {
    return Unexpected<std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWriteResult>>();
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWriteResult> MatchKeysIncRefs(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>) override {
    return Unexpected<std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWriteResult>>();
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileReadResult> ReadRawData(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileRead>) override {
    return Unexpected<std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileReadResult>>();
  }

 private:
  // One entry text serves all unexpected calls, so a single search of the log covers them, though
  // it does not tell which one was made.
  template <typename Result = void>
  Result Unexpected() {
    log_->Add("deduped files called");
    // For void the return is dropped at compile time, so one helper serves both kinds of
    // operation. Any other Result must be constructible from empty braces.
    if constexpr (!std::is_void_v<Result>) return Result{};
  }

  std::shared_ptr<QorTest::CallLog> log_;
  bool stopped_ = false;
};

// A configuration that cannot name its instance: the server's constructor
// fails at its first step.
class NoInstanceConfiguration : public QorMisc::ServiceConfigurationProvider {
 public:
  // Called from this constructor's body and not left to the base's: only once the base part is
  // built does a virtual call reach the CreateConfiguration below.
  NoInstanceConfiguration() : ServiceConfigurationProvider(1) { Reload(); }
  // The type matters, since the tests expect exactly this exception to come out of the server's
  // constructor. A different failure there would not match EXPECT_THROW.
  uint8_t GetInstanceId() const override { throw QorMisc::InvalidOperationException("no instance id"); }

 protected:
  std::unique_ptr<QorMisc::IServiceConfiguration> CreateConfiguration() override {
    return std::make_unique<QorMisc::XmlServiceConfiguration>();
  }
};

// Gives the index of the first match, or calls.size() when there is none. With {"compaction
// stopped", "compaction ended"} the two are at 0 and 1, and "cache asked" gives 2. A missing entry
// thus counts as later than all others: it fails on the left of a "less than" but passes on the
// right.
size_t PositionOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

}  // namespace

TEST(FailedStartTest, TheBackgroundThreadsEndBeforeTheServicesDo) {
  auto log = std::make_shared<QorTest::CallLog>();
  auto services = std::make_unique<QorCore::ServiceContext>();
  services->ConfigurationProvider = std::make_shared<NoInstanceConfiguration>();
  // The test keeps no pointer of its own to the service. A copy held here would delay the
  // destructor, and "compaction ended" would be missing when the log is read.
  services->DeferredCompactionService = std::make_shared<RecordingDeferredCompaction>(log);
  services->RefCountLogService = std::make_shared<QorTest::FakeRefCountLogService>(log);

  // The context moves into the constructor. As that throws, no server object comes into being and
  // its destructor never runs, so the stops in the log come from the failed construction itself.
  EXPECT_THROW(QorServer::QorServer(std::move(services), QorServer::AssemblyOutcome{}, 1),
               QorMisc::InvalidOperationException);
  const std::vector<std::string> calls = log->Calls();
  // Checked first because this entry is the right side of both comparisons below, where a missing
  // one would let them pass.
  ASSERT_LT(PositionOf(calls, "compaction ended"), calls.size());
  EXPECT_LT(PositionOf(calls, "compaction stopped"), PositionOf(calls, "compaction ended"));
  // No class here writes "stop processing"; it is expected from the fake ref-count log service,
  // which got the same log. Its order against "compaction stopped" is left open.
  EXPECT_LT(PositionOf(calls, "stop processing"), PositionOf(calls, "compaction ended"));
}

// The dedupe cache stops (its periodic persist with it) after the deferred
// compaction, whose last run still removes keys from it, and before the file
// factory it persists through ends.
TEST(FailedStartTest, TheDedupeCacheStopsBetweenTheCompactionAndItsFiles) {
  auto log = std::make_shared<QorTest::CallLog>();
  auto services = std::make_unique<QorCore::ServiceContext>();
  services->ConfigurationProvider = std::make_shared<NoInstanceConfiguration>();
  services->DeferredCompactionService = std::make_shared<RecordingDeferredCompaction>(log);
  services->DedupeCacheService = std::make_shared<RecordingDedupeCache>(log);
  services->BuiltInDedupeCacheFileFactory = std::make_shared<RecordingCacheFiles>(log);

  EXPECT_THROW(QorServer::QorServer(std::move(services), QorServer::AssemblyOutcome{}, 1),
               QorMisc::InvalidOperationException);
  const std::vector<std::string> calls = log->Calls();
  // Proves both that the entry exists, which the next comparison with it on the right needs, and
  // that the cache is not stopped twice.
  ASSERT_EQ(std::count(calls.begin(), calls.end(), "cache stopped"), 1);
  ASSERT_LT(PositionOf(calls, "cache files ended"), calls.size());
  EXPECT_LT(PositionOf(calls, "compaction stopped"), PositionOf(calls, "cache stopped"));
  EXPECT_LT(PositionOf(calls, "cache stopped"), PositionOf(calls, "cache files ended"));
  // A position equal to the size means the entry is absent: nothing asked the cache for work.
  EXPECT_EQ(PositionOf(calls, "cache asked"), calls.size());
}

// The deletion thread of the deduped files releases the references of files
// a previous run left queued, through inline counting and the ref-count logs,
// whose own services (the log files among them) Reset ends before the
// deduped file service: it stops first, as in the orderly shutdown.
TEST(FailedStartTest, TheDedupedFilesDeletionStopsBeforeTheServicesItReleasesThrough) {
  auto log = std::make_shared<QorTest::CallLog>();
  auto services = std::make_unique<QorCore::ServiceContext>();
  services->ConfigurationProvider = std::make_shared<NoInstanceConfiguration>();
  services->DeferredCompactionService = std::make_shared<RecordingDeferredCompaction>(log);
  services->DedupedFileService = std::make_shared<RecordingDedupedFiles>(log);
  services->RefCountLogsFileFactory = std::make_shared<RecordingFiles>(log, "ref-count log files");

  EXPECT_THROW(QorServer::QorServer(std::move(services), QorServer::AssemblyOutcome{}, 1),
               QorMisc::InvalidOperationException);
  const std::vector<std::string> calls = log->Calls();
  ASSERT_LT(PositionOf(calls, "ref-count log files ended"), calls.size());
  // The fake also logs this from its destructor, so the count alone does not prove an early stop.
  // The comparison with the log files' end does: a stop made only by the destructor would come
  // after it.
  ASSERT_EQ(std::count(calls.begin(), calls.end(), "deletion stopped"), 1);
  EXPECT_LT(PositionOf(calls, "deletion stopped"), PositionOf(calls, "ref-count log files ended"));
  EXPECT_LT(PositionOf(calls, "deletion stopped"), PositionOf(calls, "compaction stopped"));
  EXPECT_EQ(PositionOf(calls, "deduped files called"), calls.size());
}

}  // namespace FailedStartTest
