/*
 * Supplies the data that configuration tests start from: an object filled through its setters with
 * fixed values, and an XML file built around a given body. The values are chosen so that a key
 * that is lost, cut short or mixed up with another shows when ExpectSameValues compares two
 * configurations. Both helpers are independent of each other and keep no state.
 */
#include "server/config/tests/ConfigurationTestSupport.h"

namespace QorConfigTest {

// A key added to QOR_SERVICE_CONFIGURATION_KEYS needs a line here too. Without one it keeps the
// value the object came with, and a comparison of two default values would not notice that the key
// was dropped.
void SetEveryKey(QorMisc::IServiceConfiguration& c) {
  c.SetDatastoreMaxSize(1000001);
  c.SetLogLevel(3);
  c.SetMaxActiveDatastores(7);
  c.SetDatastoreMaxBlockSize(65536);
  c.SetDatastoreParallelWriteThreads(4);
  c.SetMetadataAccount("DefaultEndpointsProtocol=https;AccountName=meta;AccountKey=bWV0YQ==");
  c.SetMiscAccount("DefaultEndpointsProtocol=https;AccountName=misc;AccountKey=bWlzYw==");
  c.SetActiveDatastoresStoragePath("/srv/qor/active");
  c.SetDatastoreMetadataCacheStoragePath("/srv/qor/mdcache");
  c.SetDatastoreMetadataCacheSize(123);
  // The largest 64-bit unsigned value: a detour through a signed or floating-point type would not
  // keep it.
  c.SetDatastoreMetadataCacheMaxSizeInBytes(18446744073709551615ull);
  // Above 4294967296, so a cut to 32 bits would leave 705032704 and be noticed.
  c.SetDatastoreMetadataCacheOnDiskMaxSizeInBytes(5000000000ull);
  c.SetLockServiceLogFilePath("/var/log/qor/lock");
  c.SetStatisticsStoragePath("/srv/qor/stats.bin");
  c.SetLocalLogFilePath("/var/log/qor");
  c.SetDeduplicationCacheInstances({{"redis-a", "secret-a", 6379}, {"redis-b", "", 6380}});
  c.SetReferenceCountLogsStoragePath("/srv/qor/rc/");
  c.SetRunningInSingleInstanceMode(false);
  c.SetCheckDatastoresAfterCompaction(true);
  c.SetGeneratingRefCountLogsEnabled(true);
  c.SetDeferredDatastoreCompactionEnabled(true);
  c.SetRefCountLogsLocationType(2);
  c.SetDatastoresStorageType(2);
  c.SetCrashPointsManagerPort(7001);
  c.SetCrashPointsManagerLogPath("/var/log/qor/crash.%N.log");
  c.SetMemoryDumpsDirectoryPath("/var/crash/qor");
  c.SetDatastoreContainerName("blobs");
  c.SetInstanceInfoTableName("Instances");
  c.SetDatastoreCompactionQueueTableName("CompactionQueue");
  // The two service ids, 0 and 255, are the ends of the 8-bit range.
  c.SetStorageAccounts({{1, 0, "AccountName=one;AccountKey=b25l"}, {2, 255, "AccountName=two;AccountKey=dHdv"}});
  QorMisc::StorageLocationParameters location;
  // Only the id and the two roots are set; other members, such as Writable and
  // CurrentDatastoreNumber, keep their defaults.
  location.Id = 9;
  location.DataPath = "/data/9";
  location.MetadataPath = "/meta/9";
  c.SetStorageLocations({location});
  c.SetSimpleFilesLocation("/srv/qor/simple");
  c.SetSimpleFilesTempLocalLocation("/tmp/qor/simple");
  c.SetDedupedFilesLocation("/srv/qor/deduped");
  c.SetRegistryDbLocation("/srv/qor/registry.db");
  c.SetInstanceInfoDbPath("/srv/qor/instances.db");
  c.SetEventsDbPath("/srv/qor/events.db");
  c.SetFileSystemObjectsRegistryType(1);
  c.SetIoServiceThreadsCount(16);
  QorMisc::ExecutionQueueSizesConfig sizes;
  // Each queue gets its own size, 100 for type 0, 101 for type 1 and so on, so sizes stored under
  // the wrong queue are noticed.
  for (uint32_t type = 0; type < QorMisc::ExecutionQueuesCount; ++type) {
    sizes.SetSize(static_cast<QorMisc::ExecutionQueueType>(type), 100 + type);
  }
  c.SetExecutionQueueSizesConfiguration(sizes);
  c.SetPort(7777);
  c.SetListenAddress("127.0.0.1");
  c.SetFreeSpaceFloorBytes(1ull << 31);
  c.SetCompactionQueueDbLocation("/srv/qor/compaction.db");
  c.SetStartCrashPointManagerListener(true);
  c.SetStartInterInstanceListener(true);
  c.SetUseBuiltInDedupeCache(true);
  c.SetPersistBuiltInDedupeCachePath("/srv/qor/dedupe.bin");
  c.SetPersistBuiltInDedupeCacheIntervalMinutes(15);
  // The ull suffix is needed: shifting a 32-bit int by 33 is undefined. The result, 8589934592,
  // does not fit 32 bits.
  c.SetBuiltInDedupeCacheSize(1ull << 33);
  c.SetCompressionAlgorithm({Compression::caZStd, -3});
  c.SetPrefersSingleLargeRead(true);
  c.SetMaxAzureStorageSize(1ull << 40);
  c.SetBuiltInDedupeCacheLocationType(2);
  c.SetSimpleFilesLocationType(2);
  c.SetDatastoreLockTimeoutMs(2500);
  c.SetMaxFileSize(1ull << 45);
  c.SetRemotingMemoryBudget(3ull << 30);
  c.SetRequestDeadlineBaseMs(5000);
  c.SetRequestDeadlineMsPerMiB(20);
  c.SetRedisGiveUpSeconds(4);
  c.SetMaxWriteSessions(9);
  c.SetWriteSessionIdleSeconds(45);
}

// The body goes in unescaped, so the caller must escape values that need it. This also lets a test
// pass references such as "&#0;" or broken markup straight to the parser.
void WriteConfigurationFile(const std::filesystem::path& path, const std::string& body) {
  QorTest::WriteWholeFile(path, "<?xml version=\"1.0\"?>\n<ServiceConfiguration>\n" + body + "\n</ServiceConfiguration>\n");
}

}  // namespace QorConfigTest
