#pragma once
// The ref-count log service for tests: inline reference counting over the
// fake datastores (RefCountEnvironment), a metadata reader over the same
// datastores, the local file factory behind a fault-injecting one, a logs
// path in a temporary directory and the global thread pool the runs read on.

#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"
#include "server/refcount/RefCountLogFileHeader.h"
#include "server/refcount/RefCountLogService.h"
#include "server/refcount/tests/RefCountTestSupport.h"
#include "tests/support/TempDirectory.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorRefCountTest {

// Answers metadata reads from the fake datastores; the other reads are not
// used by the log service. Hook runs first on every read.
class FakeMetadataReading : public QorCore::IDataReadingServiceInternal {
 public:
  explicit FakeMetadataReading(QorTest::FakeDatastoreFactory& factory) : factory_(factory) {}

  void ReadMetadataFromDatastore(const QorDatastoreId& datastoreId,
                                 std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata, bool& isActive,
                                 const QorRemoteCommon::WriteSession&) override {
    if (Hook) Hook(datastoreId.ToUInt64());
    isActive = false;
    if (factory_.Exists(datastoreId.ToUInt64())) metadata = factory_.ReadStoredMetadata(datastoreId.ToUInt64());
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsDataFromDatastore(const QorRecordId*, uint64_t, uint8_t*, uint32_t,
                               const QorRemoteCommon::WriteSession&) override {
    throw QorMisc::InvalidOperationException("not used by these tests");
  }

  std::function<void(uint64_t)> Hook;

 private:
  QorTest::FakeDatastoreFactory& factory_;
};

// The log service's services over a RefCountEnvironment: its inline service,
// work items, lock client, sessions, metadata cache, datastores and
// statistics, with the given log storage, metadata reader and foreign-logs
// builder; `locks` (null: the environment's) replaces the lock client.
inline QorCore::RefCountLogServices LogServicesOf(
    RefCountEnvironment& env, QorMisc::Filesystem::IFileFactory& files, QorCore::IDataReadingServiceInternal& reading,
    QorCore::IForeignRefCountLogsFactoryBuilder* foreign = nullptr,
    QorCore::QorResourceLock::IQorResourceLockServiceClient* locks = nullptr) {
  return QorCore::RefCountLogServices{
      .LogFiles = files,
      .DataReading = reading,
      .WorkItems = env.compaction.workItems,
      .InlineCounting = *env.service,
      .Targets = {locks != nullptr ? *locks : env.compaction.locks, *env.sessions, env.compaction.metadataCache,
                  *env.compaction.factory},
      .ForeignLogs = foreign,
      .Stats = env.compaction.stats.get(),
  };
}

// The service's storage of its logs, switched to another factory between
// calls (a fault sweep's, a clean one after the crash) without a new service.
class SwitchedLogFiles : public QorMisc::Filesystem::IFileFactory {
 public:
  using Factory = QorMisc::Filesystem::IFileFactory;
  using WriteSessionId = boost::uuids::uuid;

  explicit SwitchedLogFiles(std::shared_ptr<Factory> target) : target_(std::move(target)) {}
  void Use(std::shared_ptr<Factory> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }

  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateWithParents(const std::string& path, uint64_t expectedSize,
                                                                      bool& created,
                                                                      const WriteSessionId& session) override {
    return Target()->OpenOrCreateWithParents(path, expectedSize, created, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateFile(const std::string& path,
                                                               QorMisc::Filesystem::OpenMode openMode,
                                                               QorMisc::Filesystem::CreateMode createMode,
                                                               const WriteSessionId& session) override {
    return Target()->OpenOrCreateFile(path, openMode, createMode, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFileMmf> OpenOrCreateMemoryMappedFile(
      const std::string& path, QorMisc::Filesystem::OpenMode openMode, QorMisc::Filesystem::CreateMode createMode,
      const WriteSessionId& session) override {
    return Target()->OpenOrCreateMemoryMappedFile(path, openMode, createMode, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenSharedForReading(const std::string& path,
                                                                   const WriteSessionId& session) override {
    return Target()->OpenSharedForReading(path, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateSimple(const std::string& path, uint64_t expectedSize,
                                                                 bool& created,
                                                                 const WriteSessionId& session) override {
    return Target()->OpenOrCreateSimple(path, expectedSize, created, session);
  }
  void RemoveFile(const std::string& path, const WriteSessionId& session) override {
    Target()->RemoveFile(path, session);
  }
  uint64_t GetFileSize(const std::string& path, const WriteSessionId& session) override {
    return Target()->GetFileSize(path, session);
  }
  void MakeSurePathExist(const std::string& path, const WriteSessionId& session) override {
    Target()->MakeSurePathExist(path, session);
  }
  void RemoveAll(const std::string& path, const WriteSessionId& session) override {
    Target()->RemoveAll(path, session);
  }
  bool IsDirectoryEmpty(const std::string& path, const WriteSessionId& session) override {
    return Target()->IsDirectoryEmpty(path, session);
  }
  bool FileExists(const std::string& path, const WriteSessionId& session) override {
    return Target()->FileExists(path, session);
  }
  bool DirectoryExists(const std::string& path, const WriteSessionId& session) override {
    return Target()->DirectoryExists(path, session);
  }
  void Rename(const std::string& sourcePath, const std::string& targetPath, const WriteSessionId& session) override {
    Target()->Rename(sourcePath, targetPath, session);
  }
  void SyncDirectory(const std::string& directory, const WriteSessionId& session) override {
    Target()->SyncDirectory(directory, session);
  }
  void ForEachFile(const std::string& directory, const std::string& excludedExtension,
                   std::function<void(const std::string&)> callback, const WriteSessionId& session, bool includeFiles,
                   bool includeDirectories, bool recursive) override {
    Target()->ForEachFile(directory, excludedExtension, std::move(callback), session, includeFiles, includeDirectories,
                          recursive);
  }
  void ForEachFileOrUnknown(const std::string& directory, const std::function<void(const std::string&)>& callback,
                            const std::function<void(const std::string&, const std::exception&)>& unknown,
                            const WriteSessionId& session) override {
    Target()->ForEachFileOrUnknown(directory, callback, unknown, session);
  }
  std::time_t GetLastWriteTime(const std::string& path) override { return Target()->GetLastWriteTime(path); }
  void WaitForPendingOperations() override { Target()->WaitForPendingOperations(); }

 private:
  std::shared_ptr<Factory> Target() {
    std::lock_guard lock(mutex_);
    return target_;
  }

  std::mutex mutex_;
  std::shared_ptr<Factory> target_;
};

// One log entry.
inline QorCore::RefCountLogEntry LogEntryOf(const QorRecordId& recordId, int32_t delta) {
  QorCore::RefCountLogEntry entry;
  entry.RecordId = recordId;
  entry.RefDelta = delta;
  return entry;
}

// The bytes of a local log file that names `datastoreId` in its header.
inline std::string LocalLogBytes(uint64_t datastoreId, const std::vector<QorCore::RefCountLogEntry>& entries) {
  QorCore::RefCountLogFileHeader header;
  header.DatastoreId = datastoreId;
  std::string bytes(QorCore::RefCountLogFileHeader::Size, '\0');
  header.WriteTo(reinterpret_cast<uint8_t*>(bytes.data()));
  bytes.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(QorCore::RefCountLogEntry));
  return bytes;
}

class LogServiceEnvironment {
 public:
  // A pause that no test waits for, unless it asks for one.
  explicit LogServiceEnvironment(std::chrono::milliseconds interval = std::chrono::hours(1)) : interval_(interval) {
    QorMisc::Concurrency::AcquireGlobalThreadPool(4);
    service = std::make_shared<QorCore::RefCountLogService>(Config(), Wiring(), interval);
    // As a server starts: an empty logs path has nothing left over, and stops
    // are granted from then on.
    service->ProcessLeftoverRefCountLogs();
  }
  ~LogServiceEnvironment() {
    // The service's runs read on the global pool: it ends first.
    service.reset();
    QorMisc::Concurrency::ReleaseGlobalThreadPool();
  }
  LogServiceEnvironment(const LogServiceEnvironment&) = delete;
  LogServiceEnvironment& operator=(const LogServiceEnvironment&) = delete;

  // The power goes: log bytes not yet durable are dropped and the service of
  // the dead process is gone. A new service starts over the same logs path;
  // the datastores stay as they were.
  void CrashAndRestart() {
    files->SimulateCrash();
    Restart();
  }

  // A new service over the same logs path, without a crash. It grants no
  // stop before the test processes the leftover logs.
  void Restart() {
    service.reset();
    service = std::make_shared<QorCore::RefCountLogService>(Config(), Wiring(), interval_);
  }

  // Later calls of the service go through `replacement`.
  void UseFiles(std::shared_ptr<QorTest::FaultInjectingFileFactory> replacement) {
    files = std::move(replacement);
    switchedFiles->Use(files);
  }

  // A new service that replays peers' logs through `builder` (null: none).
  void UseForeignLogs(std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder> builder) {
    // The running service reads the builder it was given: it ends first.
    service.reset();
    foreignLogs = std::move(builder);
    Restart();
  }

  // A new service that takes its locks, and asks for their lease, through
  // `client` (outliving the environment's services); leftovers processed.
  void UseLocks(QorCore::QorResourceLock::IQorResourceLockServiceClient& client) {
    service.reset();
    locks = &client;
    Restart();
    service->ProcessLeftoverRefCountLogs();
  }

  // The services of a log service of this environment.
  QorCore::RefCountLogServices Wiring() {
    return LogServicesOf(env, *switchedFiles, *reading, foreignLogs.get(), locks);
  }

  QorCore::RefCountLogServiceConfig Config() const {
    QorCore::RefCountLogServiceConfig config;
    config.QueueSize = QorMisc::ExecutionQueueSize{4, QorMisc::WriteRefCountLogs};
    config.LogsPath = LogsPath().string();
    config.LocationType = QorCore::RefCountLogServiceConfig::ltFilesystem;
    return config;
  }
  std::filesystem::path LogsPath() const { return directory / "logs" / "1"; }
  std::filesystem::path SessionDirectory(const boost::uuids::uuid& sessionId) const {
    return LogsPath() / boost::uuids::to_string(sessionId);
  }

  // Logs one increment per record id for the session; the outcomes.
  std::vector<QorErrorCodes> Log(const boost::uuids::uuid& sessionId, const std::vector<QorRecordId>& ids,
                                 const std::vector<QorRecordKey>& keys = {}) {
    auto item =
        env.items.CreateMakeRefCountLogs(ids, std::vector<int32_t>(ids.size(), 1), keys,
                                         QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)));
    return service->DoMakeRefCountLogsWorkAsync(item)->FailedRecords;
  }

  // Regular files below the logs path, relative to it, sorted.
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(LogsPath())) return found;
    // The processing thread may add and remove files meanwhile: one that
    // vanishes under the walk is simply not listed.
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(LogsPath(), error), end; !error && it != end;
         it.increment(error)) {
      std::error_code kind;
      if (it->is_regular_file(kind)) found.push_back(it->path().lexically_relative(LogsPath()).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // Everything below the logs path, directories included.
  size_t EntriesBelowLogsPath() const {
    size_t count = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(LogsPath());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      ++count;
    }
    return count;
  }

  // A log file left on disk, at "<logs path>/<relative path>".
  std::filesystem::path Leave(const std::string& relativePath, const std::string& bytes) const {
    const auto path = LogsPath() / relativePath;
    std::filesystem::create_directories(path.parent_path());
    QorTest::WriteWholeFile(path, bytes);
    return path;
  }

  // The zombie code of a stored datastore; 0 when it is no zombie.
  uint64_t ZombieCode(const QorDatastoreId& datastoreId) {
    const auto metadata = env.compaction.factory->ReadStoredMetadata(datastoreId.ToUInt64());
    return metadata->Header.IsZombie() ? static_cast<uint64_t>(metadata->Header.ZombieErrorCode) : 0;
  }

  RefCountEnvironment env;
  QorTest::TempDirectory directory;
  std::shared_ptr<QorTest::FaultInjectingFileFactory> files = std::make_shared<QorTest::FaultInjectingFileFactory>();
  std::shared_ptr<FakeMetadataReading> reading = std::make_shared<FakeMetadataReading>(*env.compaction.factory);
  std::shared_ptr<SwitchedLogFiles> switchedFiles = std::make_shared<SwitchedLogFiles>(files);
  std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder> foreignLogs;
  // Not owned; null: the environment's.
  QorCore::QorResourceLock::IQorResourceLockServiceClient* locks = nullptr;
  std::shared_ptr<QorCore::RefCountLogService> service;

 private:
  std::chrono::milliseconds interval_;
};

// The name of a datastore's log file with a sequence number.
inline std::string LogName(const QorDatastoreId& datastoreId, uint64_t sequenceNumber) {
  return std::to_string(datastoreId.ToUInt64()) + "-" + std::to_string(sequenceNumber);
}

}  // namespace QorRefCountTest
