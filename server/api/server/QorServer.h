#pragma once
// The in-process storage server: the storage API object a start export hands
// to its host, its assembly from a configuration provider and the current
// storage plug-in, and its orderly shutdown (the destructor).
//
// Assembly (StartServerWithHelper, under the process's start mutex) builds
// every service this server has into the services structure in a fixed order;
// the server owns the structure from then on. Members that this build of the
// server does not have stay null, and the operations that need them answer 7
// naming what is not available.
//
// Operations: the forwarding ones trigger their crash point, time themselves
// for the statistics and forward to the workflow execution service; the
// server answers version, service info, statistics, events, clean-shutdown
// state, configuration updates and remote-resource clean-up itself. Nothing
// escapes an operation: a QorException gives its code, std::bad_alloc 122, a
// failed memory mapping 123, another standard exception 10, anything else 9.
//
// Shutdown (the destructor, under the start mutex): every step is guarded (a
// failure is logged and the next step runs), and the persisted clean-shutdown
// flag is set only when the leftover ref-count logs were applied, the
// datastore metadata cache was persisted and the datastore numbers were
// saved; otherwise the next start treats the stop as a crash. The destructor
// never throws.
//
// Thread safety: operations may run on any number of threads at once; the
// server takes no lock of its own in them. The destructor runs once no
// operation is in progress.

#include "qor/IStorageApi.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace QorMisc {
class IServiceConfiguration;
class IServiceConfigurationProvider;
}  // namespace QorMisc

namespace QorLogger {
class LogWriter;
}  // namespace QorLogger

namespace QorMisc::Filesystem {
class DataFolderLock;
}  // namespace QorMisc::Filesystem

namespace QorPlugin {
class IPluginApi;
class PluginManager;
}  // namespace QorPlugin

namespace QorCore {
struct ServiceContext;
namespace QorResourceLock {
class RefCountLogsLock;
}  // namespace QorResourceLock
}  // namespace QorCore

namespace QorServer {

// Serialises the assembly and the shutdown of every server of the process.
std::mutex& StartMutex();

// The first failure that kept a shutdown from being clean: its code and the
// step's text with the failure's cause.
struct ShutdownFailure {
  uint64_t Code = 0;
  std::string Text;
  // The clean stop was recorded all the same: the failed step was a save the
  // next start does without (the statistics, the dedupe cache's file).
  bool CleanStopRecorded = false;
};

// What kept the last shutdown that ran on this thread (a server's
// destruction) from being clean, or else the first save it failed, if
// anything; forgets it.
std::optional<ShutdownFailure> TakeLastShutdownFailure();

// What the assembly hands to the server besides the services structure.
struct AssemblyOutcome {
  // This server's hold on its data folder (the folder of the instance
  // registry) and the folders of its storage, in single-instance mode, taken
  // before anything there is read or written and kept until the services are
  // gone.
  std::shared_ptr<QorMisc::Filesystem::DataFolderLock> DataFolder;
  // The process logger created for this server.
  std::shared_ptr<QorLogger::LogWriter> Logger;
  // The plug-in initialised for this server (to be uninitialised at its end).
  QorPlugin::IPluginApi* PluginApi = nullptr;
  // The persisted clean-shutdown flag as read at start.
  bool CleanShutdown = false;
  // Process-wide services acquired, to be released at the end.
  bool StatisticsAcquired = false;
  bool ActivityMonitorAcquired = false;
};

class QorServer : public QorApi::IStorageApi {
 public:
  // Takes the structure over with the ref-count-logs lock the assembly
  // took, records the instance in the registry and announces it. A failure
  // destroys the lock and the services (without the orderly shutdown) and
  // propagates.
  QorServer(std::unique_ptr<QorCore::ServiceContext> services, AssemblyOutcome outcome, uint32_t servicePort);
  ~QorServer() override;
  QorServer(const QorServer&) = delete;
  QorServer& operator=(const QorServer&) = delete;

  // Fills `services` in the fixed order (see the .cpp). Throws what fails;
  // `outcome` then says what must be given back.
  static void CreateEverything(uint32_t servicePort, QorCore::ServiceContext& services, AssemblyOutcome& outcome);

  uint64_t GetServiceVersion(QorDataStructs::ServiceVersion& version) override;
  uint64_t GetServiceInfo(QorDataStructs::ServiceInfo& info) override;
  uint64_t WriteUglyRawRecords(const WriteSession& session, const uint8_t* data, const UglyRecordMetadata* metadata,
                               const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count,
                               uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) override;
  uint64_t WriteRawRecords(const WriteSession& session, const uint8_t* data, const RecordMetadata* metadata,
                           const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count,
                           uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) override;
  uint64_t ReadUglyRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                              std::vector<UglyRecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                              uint32_t recordSize, ErrorVector& errors) override;
  uint64_t ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                          std::vector<RecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                          uint32_t recordSize, ErrorVector& errors) override;
  uint64_t DeleteRecords(const RecordId* recordIds, uint64_t count, const WriteSession& session,
                         ErrorVector& errors) override;
  uint64_t ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count,
                    const WriteSession& session, ErrorVector& errors) override;
  uint64_t ReadMetadata(const RecordId* recordIds, std::vector<RecordRawMetadata>& metadata, uint64_t count,
                        const WriteSession& session, ErrorVector& errors) override;
  uint64_t MatchKeys(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                     const WriteSession& session, ErrorVector& errors) override;
  uint64_t MatchKeysIncrementRefs(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                  const WriteSession& session, ErrorVector& errors) override;
  uint64_t MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                             uint32_t recordSize, const WriteSession& session, ErrorVector& errors,
                             uint32_t writeValue) override;
  uint64_t IncrementRefs(const RecordId* recordIds, const RecordKey* keys, uint64_t count,
                         const WriteSession& session, ErrorVector& errors) override;
  uint64_t GetStatistics(QorMisc::StatisticsSnapshot& statistics, QorMisc::SpaceInfo& spaceInfo) override;
  uint64_t Flush(const WriteSession& session, QorDataStructs::WriteSessionStats& statistics, int32_t finalize) override;
  uint64_t ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize, const WriteSession& session,
                           const uint8_t* parameters, ErrorVector& errors) override;
  uint64_t ForceCompaction() override;
  uint64_t MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request) override;
  uint64_t PersistDedupeCache() override;
  uint64_t StartResizingBuiltInDedupeCache(uint64_t newSize) override;
  uint64_t GetResizeDedupeCacheProgress(ResizeProgress& progress) override;
  uint64_t GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties) override;
  uint64_t CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId) override;
  uint64_t CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller,
                                                uint64_t& fileId) override;
  uint64_t OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller) override;
  uint64_t OpenSimpleFileWithBackingLocalFile(const uint64_t& fileId, const CallerInfo& caller) override;
  uint64_t DeleteSimpleFile(const uint64_t& fileId) override;
  uint64_t CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller) override;
  uint64_t FlushSimpleFile(const uint64_t& fileId) override;
  uint64_t ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks,
                                 uint8_t* data) override;
  uint64_t ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data) override;
  uint64_t WriteSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks,
                                  const uint8_t* data) override;
  uint64_t WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, const uint8_t* data) override;
  uint64_t GetSimpleFileSize(const uint64_t& fileId, uint64_t& size) override;
  uint64_t StartIntegrityCheck() override;
  uint64_t GetIntegrityCheckProgress(uint64_t& total, uint64_t& done, uint8_t& finished, int32_t& result) override;
  uint64_t CreateDedupedFile(const char* name, const DedupedFileInfo& request, const CallerInfo& caller,
                             DedupedFileHandle& handle) override;
  uint64_t OpenDedupedFile(const char* name, const CallerInfo& caller, DedupedFileInfo& info,
                           int32_t openMode) override;
  uint64_t FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) override;
  uint64_t CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) override;
  uint64_t WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t* data, const RecordDataLayout* layout,
                                     const RecordMetadata* metadata, uint64_t count, uint64_t transactionId,
                                     const DedupedFileHandle& target, uint64_t chunkCount,
                                     const ChunkDescriptor* chunks, uint32_t dataSize, uint8_t dedupe,
                                     ErrorVector& errors, uint32_t blockSize, const uint8_t* encryptionKey) override;
  uint64_t MatchKeysIncRefsInDedupedFile(const RecordKey* keys, uint64_t count, uint64_t transactionId, uint32_t value,
                                         const DedupedFileHandle& target, uint64_t chunkCount,
                                         const ChunkDescriptor* chunks, const WriteSession& session,
                                         ErrorVector& errors) override;
  uint64_t ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count,
                                    std::vector<RecordMetadata>& metadata, uint8_t* data, uint64_t& dataBytes,
                                    const DedupedFileHandle& target, uint64_t chunkCount,
                                    const ChunkDescriptor* chunks, ErrorVector& errors) override;
  uint64_t SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle, uint64_t size) override;
  uint64_t CreateDedupedFileChild(const CallerInfo& caller, const DedupedFileHandle& parent, const char* childName,
                                  DedupedFileHandle& child) override;
  uint64_t GetDedupedFilesInfo(const WriteSession& session, const std::vector<DedupedFileName>& names,
                               ErrorVector& errors, std::vector<DedupedFileInfo>& infos) override;
  uint64_t ListDedupeFiles(const WriteSession& session, const std::string& directory, int32_t listFiles,
                           int32_t listDirectories, uint8_t recursive, uint64_t maxCount, uint64_t& startIndex,
                           std::vector<DedupedFileSystemEntry>& entries) override;
  uint64_t DeleteDedupedFiles(const WriteSession& session, const std::vector<DedupedFileName>& names,
                              ErrorVector& errors) override;
  // The directory's entry takes the name: one of more than 254 bytes is
  // refused with 8, never cut to the name of another directory.
  uint64_t CreateDirectoryA(const WriteSession& session, const char* name) override;
  uint64_t DeleteDirectory(const WriteSession& session, const char* name) override;
  uint64_t LockFileSystemEntry(const DedupedFileSystemEntry& entry, int32_t lockType,
                               const CallerInfo& caller) override;
  uint64_t UnlockFileSystemEntry(const DedupedFileSystemEntry& entry, const CallerInfo& caller) override;
  uint64_t HandleConnectionFinished(const QorDataStructs::Uuid& connectionId) override;
  uint64_t GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry,
                             CustomMetadataBlock& metadata) override;
  uint64_t GetMetadataValue(const std::string& key, const WriteSession& session, const DedupedFileSystemEntry& entry,
                            std::string& value) override;
  uint64_t SetMetadataValue(const std::string& key, const std::string& value, const WriteSession& session,
                            const DedupedFileSystemEntry& entry) override;
  uint64_t DeleteMetadataValue(const std::string& key, const WriteSession& session,
                               const DedupedFileSystemEntry& entry) override;
  uint64_t GetDedupedFileSystemEntryInfo(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                         DedupedFileInfo& info) override;
  uint64_t GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions) override;
  uint64_t Rename(const DedupedFileSystemEntry& oldEntry, const DedupedFileSystemEntry& newEntry,
                  const WriteSession& session) override;
  uint64_t SaveLogFileToDedupedFile(const std::string& logFileName, std::string& dedupedFileName) override;
  uint64_t ListEvents(uint64_t after, uint64_t maxCount, std::vector<QorDataStructs::EventRecord>& events) override;
  uint64_t CleanupRemoteResources() override;
  uint64_t IsCleanShutdown(uint8_t& clean) override;
  uint64_t UpdateConfiguration(const char* jsonConfiguration) override;

  // The services, for diagnostics and tests.
  QorCore::ServiceContext& GetServices() { return *services_; }

 private:
  // The orderly shutdown, under the start mutex.
  void ShutDown();

  std::unique_ptr<QorCore::ServiceContext> services_;
  AssemblyOutcome outcome_;
  uint32_t servicePort_;
  uint8_t instanceId_ = 0;
  std::string localAddress_;
  std::unique_ptr<QorCore::QorResourceLock::RefCountLogsLock> refCountLogsLock_;
};

// Makes one of the manager's plug-ins the current one (it throws when that
// plug-in is not loaded).
using PluginSelection = std::function<void(QorPlugin::PluginManager& pluginManager)>;

// Builds the services around `provider` with the manager's current plug-in,
// under the start mutex, and returns the running server. `selectPlugin`, when
// given, runs first under the same mutex: the current plug-in is the
// manager's one shared state, so a start that selected its plug-in before
// waiting for the mutex could be assembled with the one a concurrent start
// selected meanwhile. On failure every service built so far is destroyed,
// what the assembly acquired is given back (the process logger stays, so the
// caller can still log the failure) and the exception propagates.
std::unique_ptr<QorApi::IStorageApi> StartServerWithHelper(
    QorPlugin::PluginManager& pluginManager, std::shared_ptr<QorMisc::IServiceConfigurationProvider> provider,
    uint32_t servicePort, const PluginSelection& selectPlugin = nullptr);

// Makes the server object over assembled services: a QorServer, or a class
// derived from it. Takes the services over even when it fails. Once the
// QorServer base is made nothing more may fail in the maker: that base's
// shutdown and the caller's rollback would both give the assembly back.
using ServerMaker = std::function<std::unique_ptr<QorServer>(std::unique_ptr<QorCore::ServiceContext> services,
                                                             AssemblyOutcome outcome, uint32_t servicePort)>;

// The start step of StartServerWithHelper for callers that hold the start
// mutex already, with the server object made by `makeServer`. Rolls back as
// StartServerWithHelper does. A caller that has taken the data folder's lock
// already (LockDataFolder) hands it over in `dataFolder`; else the assembly
// takes it first.
std::unique_ptr<QorServer> AssembleServer(QorPlugin::PluginManager& pluginManager,
                                          std::shared_ptr<QorMisc::IServiceConfigurationProvider> provider,
                                          uint32_t servicePort, const ServerMaker& makeServer,
                                          std::shared_ptr<QorMisc::Filesystem::DataFolderLock> dataFolder = nullptr);

// The hold on the folders a server with this configuration owns alone, in
// single-instance mode (null otherwise, and when it names none): the folder of
// "InstanceInfoDbPath", the data and metadata folders of each storage location
// of local-file datastores, "ActiveDatastoresStoragePath", the ref-count logs
// of instance `instanceId` when they are local files (a lock file beside
// their folder, named after it), and the
// deletion folder of "DedupedFilesLocation" when deduped files are kept in
// local simple files; each made when missing. Throws what DataFolderLock
// throws: 6 when another server holds one of them, naming it.
std::shared_ptr<QorMisc::Filesystem::DataFolderLock> LockDataFolder(
    const QorMisc::IServiceConfiguration& configuration, uint8_t instanceId);

}  // namespace QorServer
