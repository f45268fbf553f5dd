/*
 * Pins what XmlServiceConfiguration promises its callers, with the configurations built in memory.
 * Two tests compare a default-constructed object with literal values, and one changes originals,
 * copies and returned values to see which of them are linked. The other two ask which entries are
 * named: a named entry appears as an element when the configuration is saved as XML, so they
 * compare the written output instead of getter results.
 */
#include "server/config/XmlConfigurationFile.h"
#include "server/config/XmlServiceConfiguration.h"
#include "server/config/tests/ConfigurationTestSupport.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <set>

using namespace QorMisc;

TEST(ServiceConfigurationTest, DefaultsOfTheKeyTable) {
  const XmlServiceConfiguration c;
  EXPECT_EQ(c.GetDatastoreMaxSize(), 33554432u);
  EXPECT_EQ(c.GetLogLevel(), 1u);
  EXPECT_EQ(c.GetMaxActiveDatastores(), 32u);
  EXPECT_EQ(c.GetDatastoreMaxBlockSize(), 2097152u);
  EXPECT_EQ(c.GetDatastoreParallelWriteThreads(), 1u);
  EXPECT_EQ(c.GetDatastoreMetadataCacheSize(), 7000u);
  EXPECT_EQ(c.GetDatastoreMetadataCacheMaxSizeInBytes(), 0u);
  EXPECT_EQ(c.GetDatastoreMetadataCacheOnDiskMaxSizeInBytes(), 0u);
  EXPECT_TRUE(c.GetRunningInSingleInstanceMode());
  EXPECT_FALSE(c.GetCheckDatastoresAfterCompaction());
  EXPECT_FALSE(c.GetGeneratingRefCountLogsEnabled());
  EXPECT_FALSE(c.GetDeferredDatastoreCompactionEnabled());
  EXPECT_EQ(c.GetRefCountLogsLocationType(), 1u);
  EXPECT_EQ(c.GetDatastoresStorageType(), 1u);
  EXPECT_EQ(c.GetCrashPointsManagerPort(), 6670u);
  EXPECT_EQ(c.GetDatastoreContainerName(), "datastores");
  EXPECT_EQ(c.GetInstanceInfoTableName(), "InstanceInfo");
  EXPECT_EQ(c.GetDatastoreCompactionQueueTableName(), "DatastoresForCompaction");
  EXPECT_EQ(c.GetFileSystemObjectsRegistryType(), 0u);
  EXPECT_EQ(c.GetIoServiceThreadsCount(), 128u);
  EXPECT_EQ(c.GetPort(), 6666u);
  EXPECT_FALSE(c.GetStartCrashPointManagerListener());
  EXPECT_FALSE(c.GetStartInterInstanceListener());
  EXPECT_FALSE(c.GetUseBuiltInDedupeCache());
  EXPECT_EQ(c.GetPersistBuiltInDedupeCacheIntervalMinutes(), 0u);
  EXPECT_EQ(c.GetBuiltInDedupeCacheSize(), 0u);
  // The extra parentheses keep the commas of the braced value from splitting the macro's argument
  // list.
  EXPECT_EQ(c.GetCompressionAlgorithm(), (Compression::AlgorithmDescription{Compression::caLzo, 0}));
  EXPECT_FALSE(c.GetPrefersSingleLargeRead());
  EXPECT_EQ(c.GetMaxAzureStorageSize(), 0u);
  EXPECT_EQ(c.GetBuiltInDedupeCacheLocationType(), 1u);
  EXPECT_EQ(c.GetSimpleFilesLocationType(), 1u);
  EXPECT_EQ(c.GetDatastoreLockTimeoutMs(), 10u);
  EXPECT_EQ(c.GetRedisGiveUpSeconds(), 10u);
  EXPECT_TRUE(c.GetStorageAccounts().empty());
  EXPECT_TRUE(c.GetStorageLocations().empty());
  EXPECT_TRUE(c.GetDeduplicationCacheInstances().empty());
  // None of these text entries is in the set of named entries further down. The braced list holds
  // string copies that live until the loop ends.
  for (const std::string& text :
       {c.GetMetadataAccount(), c.GetMiscAccount(), c.GetActiveDatastoresStoragePath(),
        c.GetDatastoreMetadataCacheStoragePath(), c.GetLockServiceLogFilePath(), c.GetStatisticsStoragePath(),
        c.GetLocalLogFilePath(), c.GetReferenceCountLogsStoragePath(), c.GetCrashPointsManagerLogPath(),
        c.GetMemoryDumpsDirectoryPath(), c.GetSimpleFilesLocation(), c.GetSimpleFilesTempLocalLocation(),
        c.GetDedupedFilesLocation(), c.GetRegistryDbLocation(), c.GetInstanceInfoDbPath(), c.GetEventsDbPath(),
        c.GetCompactionQueueDbLocation(), c.GetPersistBuiltInDedupeCachePath()}) {
    EXPECT_EQ(text, "");
  }
}

TEST(ServiceConfigurationTest, DefaultQueueSizes) {
  // Indexed by the numeric value of ExecutionQueueType, so the order must follow the enumeration.
  // A new queue type needs its value here and a higher count in both size checks, because
  // expected[type] is not bounds-checked.
  const std::vector<uint32_t> expected = {1, 16, 80, 8, 32, 16, 80, 80, 1, 8, 8};
  const ExecutionQueueSizesConfig sizes = XmlServiceConfiguration().GetExecutionQueueSizesConfiguration();
  ASSERT_EQ(sizes.GetSizes().size(), 11u);
  for (uint32_t type = 0; type < ExecutionQueuesCount; ++type) {
    EXPECT_EQ(sizes.GetSize(static_cast<ExecutionQueueType>(type)), expected[type]) << ExecutionQueueTypeName(type);
  }
  // ExecutionQueuesCount is one past the last type, the smallest value that both accessors must
  // refuse.
  EXPECT_THROW(sizes.GetSize(ExecutionQueuesCount), ArgumentException);
  ExecutionQueueSizesConfig copy = sizes;
  EXPECT_THROW(copy.SetSize(ExecutionQueuesCount, 3), ArgumentException);
  EXPECT_EQ(copy.GetSizes().size(), 11u);
}

// The entries named by the default constructor are exactly the ones with an
// explicit default; the writer shows them as the elements it writes.
TEST(ServiceConfigurationTest, DefaultConstructorNamesOnlyEntriesWithExplicitDefaults) {
  pugi::xml_document document;
  // The flag must be true: without the internal keys the output would lack
  // CheckDatastoresAfterCompaction, CrashPointsManagerPort and StartCrashPointManagerListener,
  // which the expected set contains.
  XmlServiceConfiguration().SaveToXml(document.append_child("ServiceConfiguration"), true);
  std::set<std::string> written;
  for (const auto& node : document.child("ServiceConfiguration").children()) {
    // The writer also puts help comments below the root, so other node types are skipped.
    if (node.type() == pugi::node_element) written.insert(node.name());
  }
  // A default value alone does not tell whether an entry is named: FileSystemObjectsRegistryType
  // and MaxAzureStorageSize both default to 0, yet only the first belongs here.
  const std::set<std::string> named = {
      "DatastoreMaxSize", "LogLevel", "MaxActiveDatastores", "DatastoreMaxBlockSize", "DatastoreParallelWriteThreads",
      "DatastoreMetadataCacheSize", "RedisGiveUpSeconds", "RunningInSingleInstanceMode", "CheckDatastoresAfterCompaction",
      "GeneratingRefCountLogsEnabled", "DeferredDatastoreCompactionEnabled", "RefCountLogsLocationType",
      "DatastoresStorageType", "CrashPointsManagerPort", "DatastoreContainerName", "InstanceInfoTableName",
      "DatastoreCompactionQueueTableName", "FileSystemObjectsRegistryType", "IoServiceThreadsCount",
      "ExecutionQueueSizesConfiguration", "Port", "StartCrashPointManagerListener", "StartInterInstanceListener",
      "UseBuiltInDedupeCache", "CompressionAlgorithm", "PrefersSingleLargeRead", "BuiltInDedupeCacheLocationType",
      "SimpleFilesLocationType", "DatastoreLockTimeoutMs"};
  EXPECT_EQ(written, named);
}

TEST(ServiceConfigurationTest, SettersTakeAnyValueAndCopiesAreIndependent) {
  XmlServiceConfiguration c;
  // 0 and 9 differ from the defaults 6666 and 1, so reading them back shows that the setters
  // neither reject nor clamp them.
  c.SetPort(0);
  c.SetLogLevel(9);
  c.SetEventsDbPath("");
  c.SetDatastoreContainerName("");
  EXPECT_EQ(c.GetPort(), 0u);
  EXPECT_EQ(c.GetLogLevel(), 9u);
  EXPECT_EQ(c.GetEventsDbPath(), "");
  EXPECT_EQ(c.GetDatastoreContainerName(), "");

  // A returned list is the caller's copy.
  c.SetStorageLocations({StorageLocationParameters{}});
  auto locations = c.GetStorageLocations();
  locations.front().Id = 5;
  locations.push_back({});
  EXPECT_EQ(c.GetStorageLocations().size(), 1u);
  // 0xFFFFFFFF is the Id of a default-constructed entry. The 5 and the second element went into
  // the local list only.
  EXPECT_EQ(c.GetStorageLocations().front().Id, 0xFFFFFFFFu);

  // The compression setting alone is returned by reference and shows later changes.
  const Compression::AlgorithmDescription& compression = c.GetCompressionAlgorithm();
  // Must come after the reference is bound. Had the getter returned a temporary, the reference
  // would still hold the old algorithm and the next check would fail.
  c.SetCompressionAlgorithm({Compression::caZStd, 3});
  EXPECT_EQ(compression, (Compression::AlgorithmDescription{Compression::caZStd, 3}));

  // A copy carries the values; changing it leaves the original alone.
  QorConfigTest::SetEveryKey(c);
  XmlServiceConfiguration copy(c);
  QorConfigTest::ExpectSameValues(c, copy);
  copy.SetPort(1);
  // 7777 is the port SetEveryKey stored; the 1 reached only the copy.
  EXPECT_EQ(c.GetPort(), 7777u);
}

// A copy carries the names too: a configuration read from a file names every
// entry, and its copy writes the same elements (more than the defaults name).
TEST(ServiceConfigurationTest, CopyKeepsEntryNames) {
  pugi::xml_document source;
  source.load_string("<ServiceConfiguration/>");
  const XmlServiceConfiguration read(source.child("ServiceConfiguration"));
  const XmlServiceConfiguration copy(read);
  EXPECT_EQ(FormatXmlConfiguration(copy, true), FormatXmlConfiguration(read, true));
  // Gives the equality above its meaning: if reading named no more entries than the default
  // constructor does, a copy that lost the names would still match.
  EXPECT_NE(FormatXmlConfiguration(copy, true), FormatXmlConfiguration(XmlServiceConfiguration(), true));
}
