#pragma once
// The key table of the service configuration: every key with its value type,
// its built-in default and whether the default constructor names the entry
// after its key. The order is the order of the entries, of the getters and of
// the setters.
//
// X(Key, Type, Default, Named)
//
// ListenAddress is the address the remoting listener binds (an IPv4 or IPv6
// literal); empty binds every IPv4 interface.
//
// MaxFileSize bounds the size a simple or deduped file may be given or
// written to, in bytes. RemotingMemoryBudget is the budget of the remoting
// listener's request and reply buffers in bytes (0: a quarter of the
// machine's memory, at most 1 GiB). A request must arrive within
// RequestDeadlineBaseMs plus RequestDeadlineMsPerMiB for each MiB of its
// payload, and a reply leave within the same for its size.
//
// MaxWriteSessions bounds the write sessions the server keeps at once: a new
// session past it first retires the least recently used session that no
// write or flush is using (0: no bound). WriteSessionIdleSeconds retires a
// session nothing has used for that long (0: never for idleness). Retiring
// commits the session's idle datastores as its flush would; a later call
// under its id starts it again. The statistics of sessions the server does not
// keep (those that only read or delete) go once untouched for as long.
//
// FreeSpaceFloorBytes: the local-file storage refuses writes (107,
// QorNoFreeSpace) while a volume it writes to has less free space than this
// (10 GiB by default); 0 turns the floor off.
//
// Strings are UTF-8; the keys that hold connection strings (MetadataAccount,
// MiscAccount, the accounts of StorageAccounts) and the Redis passwords are
// secrets and are never written to a log.

#include "platform/dataprocessor/AlgorithmDescription.h"
#include "server/config/ExecutionQueueSizesConfig.h"
#include "server/config/RedisInstanceDescriptor.h"
#include "server/config/StorageAccount.h"
#include "server/config/StorageLocationParameters.h"

#include <cstdint>
#include <string>

namespace QorMisc {

// Defaults of the three cloud names, shared by every configuration object.
inline const std::string DefaultDatastoreContainerName = "datastores";
inline const std::string DefaultInstanceInfoTableName = "InstanceInfo";
inline const std::string DefaultDatastoreCompactionQueueTableName = "DatastoresForCompaction";

}  // namespace QorMisc

// clang-format off
#define QOR_SERVICE_CONFIGURATION_KEYS(X)                                                              \
  X(DatastoreMaxSize, uint32_t, 33554432u, true)                                                       \
  X(LogLevel, uint32_t, 1u, true)                                                                      \
  X(MaxActiveDatastores, uint32_t, 32u, true)                                                          \
  X(DatastoreMaxBlockSize, uint32_t, 2097152u, true)                                                   \
  X(DatastoreParallelWriteThreads, uint16_t, 1u, true)                                                 \
  X(MetadataAccount, std::string, std::string(), false)                                                \
  X(MiscAccount, std::string, std::string(), false)                                                    \
  X(ActiveDatastoresStoragePath, std::string, std::string(), false)                                    \
  X(DatastoreMetadataCacheStoragePath, std::string, std::string(), false)                              \
  X(DatastoreMetadataCacheSize, uint32_t, 7000u, true)                                                 \
  X(DatastoreMetadataCacheMaxSizeInBytes, uint64_t, 0u, false)                                         \
  X(DatastoreMetadataCacheOnDiskMaxSizeInBytes, uint64_t, 0u, false)                                   \
  X(LockServiceLogFilePath, std::string, std::string(), false)                                         \
  X(StatisticsStoragePath, std::string, std::string(), false)                                          \
  X(LocalLogFilePath, std::string, std::string(), false)                                               \
  X(DeduplicationCacheInstances, ::QorMisc::RedisInstanceList, ::QorMisc::RedisInstanceList(), false)  \
  X(RedisGiveUpSeconds, uint32_t, 10u, true)                                                           \
  X(ReferenceCountLogsStoragePath, std::string, std::string(), false)                                  \
  X(RunningInSingleInstanceMode, bool, true, true)                                                     \
  X(CheckDatastoresAfterCompaction, bool, false, true)                                                 \
  X(GeneratingRefCountLogsEnabled, bool, false, true)                                                  \
  X(DeferredDatastoreCompactionEnabled, bool, false, true)                                             \
  X(RefCountLogsLocationType, uint32_t, 1u, true)                                                      \
  X(DatastoresStorageType, uint32_t, 1u, true)                                                         \
  X(CrashPointsManagerPort, uint32_t, 6670u, true)                                                     \
  X(CrashPointsManagerLogPath, std::string, std::string(), false)                                      \
  X(MemoryDumpsDirectoryPath, std::string, std::string(), false)                                       \
  X(DatastoreContainerName, std::string, ::QorMisc::DefaultDatastoreContainerName, true)               \
  X(InstanceInfoTableName, std::string, ::QorMisc::DefaultInstanceInfoTableName, true)                 \
  X(DatastoreCompactionQueueTableName, std::string, ::QorMisc::DefaultDatastoreCompactionQueueTableName, true) \
  X(StorageAccounts, ::QorMisc::StorageAccountList, ::QorMisc::StorageAccountList(), false)             \
  X(StorageLocations, ::QorMisc::StorageLocationList, ::QorMisc::StorageLocationList(), false)          \
  X(SimpleFilesLocation, std::string, std::string(), false)                                            \
  X(SimpleFilesTempLocalLocation, std::string, std::string(), false)                                   \
  X(DedupedFilesLocation, std::string, std::string(), false)                                           \
  X(RegistryDbLocation, std::string, std::string(), false)                                             \
  X(InstanceInfoDbPath, std::string, std::string(), false)                                             \
  X(EventsDbPath, std::string, std::string(), false)                                                   \
  X(FileSystemObjectsRegistryType, uint32_t, 0u, true)                                                 \
  X(IoServiceThreadsCount, uint32_t, 128u, true)                                                       \
  X(ExecutionQueueSizesConfiguration, ::QorMisc::ExecutionQueueSizesConfig,                            \
    ::QorMisc::ExecutionQueueSizesConfig::Defaults(), true)                                            \
  X(Port, uint16_t, 6666u, true)                                                                       \
  X(CompactionQueueDbLocation, std::string, std::string(), false)                                      \
  X(StartCrashPointManagerListener, bool, false, true)                                                 \
  X(StartInterInstanceListener, bool, false, true)                                                     \
  X(UseBuiltInDedupeCache, bool, false, true)                                                          \
  X(PersistBuiltInDedupeCachePath, std::string, std::string(), false)                                  \
  X(PersistBuiltInDedupeCacheIntervalMinutes, uint32_t, 0u, false)                                     \
  X(BuiltInDedupeCacheSize, uint64_t, 0u, false)                                                       \
  X(CompressionAlgorithm, ::Compression::AlgorithmDescription, ::Compression::AlgorithmDescription(), true) \
  X(PrefersSingleLargeRead, bool, false, true)                                                         \
  X(MaxAzureStorageSize, uint64_t, 0u, false)                                                          \
  X(BuiltInDedupeCacheLocationType, uint32_t, 1u, true)                                                \
  X(SimpleFilesLocationType, uint32_t, 1u, true)                                                       \
  X(DatastoreLockTimeoutMs, uint32_t, 10u, true)                                                      \
  X(ListenAddress, std::string, std::string(), false)                                                  \
  X(MaxFileSize, uint64_t, 1099511627776ull, false)                                                    \
  X(RemotingMemoryBudget, uint64_t, 0u, false)                                                         \
  X(RequestDeadlineBaseMs, uint32_t, 30000u, false)                                                    \
  X(RequestDeadlineMsPerMiB, uint32_t, 1000u, false)                                                   \
  X(FreeSpaceFloorBytes, uint64_t, 10737418240u, false)                                               \
  X(MaxWriteSessions, uint32_t, 256u, false)                                                           \
  X(WriteSessionIdleSeconds, uint32_t, 600u, false)
// clang-format on
