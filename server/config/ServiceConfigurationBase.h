#pragma once
// Implements every operation of IServiceConfiguration over one entry per key,
// held in key order. The entry class is a template argument so that a storage
// plug-in can keep the same keys in entries of its own.
//
// Construction gives every entry its default, named after its key when the key
// table says so. Copies carry values and names alike.
//
// Thread safety: as IServiceConfiguration.

#include "server/config/ConfigurationEntry.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/XmlConfigurationForm.h"

namespace QorMisc {

template <template <typename> class Entry>
class ServiceConfigurationBase : public IServiceConfiguration {
 public:
  ServiceConfigurationBase() = default;
  ServiceConfigurationBase(const ServiceConfigurationBase&) = default;
  ServiceConfigurationBase& operator=(const ServiceConfigurationBase&) = default;
  ~ServiceConfigurationBase() override = default;

#define QOR_DEFINE_CONFIGURATION_GETTER(Key, Type, Default, Named) \
  typename ConfigurationGetterResult<Type>::Result Get##Key() const override { return Key##_.GetValue(); }
  QOR_SERVICE_CONFIGURATION_KEYS(QOR_DEFINE_CONFIGURATION_GETTER)
#undef QOR_DEFINE_CONFIGURATION_GETTER

#define QOR_DEFINE_CONFIGURATION_SETTER(Key, Type, Default, Named) \
  void Set##Key(const Type& value) override { Key##_.SetValue(value); }
  QOR_SERVICE_CONFIGURATION_KEYS(QOR_DEFINE_CONFIGURATION_SETTER)
#undef QOR_DEFINE_CONFIGURATION_SETTER

  void SaveToXml(pugi::xml_node parent, bool withInternalKeys) const override;

 protected:
#define QOR_DECLARE_CONFIGURATION_ENTRY(Key, Type, Default, Named) \
  Entry<Type> Key##_{Default, (Named) ? #Key : ""};
  QOR_SERVICE_CONFIGURATION_KEYS(QOR_DECLARE_CONFIGURATION_ENTRY)
#undef QOR_DECLARE_CONFIGURATION_ENTRY
};

template <template <typename> class Entry>
void ServiceConfigurationBase<Entry>::SaveToXml(pugi::xml_node parent, bool withInternalKeys) const {
  // Refuse before the first element so that a failure leaves the parent as it was.
  XmlConfigurationForm::CheckCompressionAlgorithm(CompressionAlgorithm_.GetValue());
  static const ServiceConfigurationBase defaults;
  // An entry that was never named holds its default unless a setter changed
  // it; such a change must not be lost on saving.
  const auto write = [&parent](const char* key, const auto& entry, const auto& defaultEntry) {
    if (entry.GetName().empty() && entry.GetValue() == defaultEntry.GetValue()) return;
    XmlConfigurationForm::AppendElement(parent, key, entry.GetValue());
  };
#define QOR_WRITE_ENTRY(Key) write(#Key, Key##_, defaults.Key##_)
  const auto comment = [&parent](int number) { XmlConfigurationForm::AppendComment(parent, number); };

  comment(1);
  QOR_WRITE_ENTRY(LogLevel);
  QOR_WRITE_ENTRY(LocalLogFilePath);
  comment(2);
  QOR_WRITE_ENTRY(StorageLocations);
  QOR_WRITE_ENTRY(DatastoreMetadataCacheSize);
  QOR_WRITE_ENTRY(DatastoreMetadataCacheMaxSizeInBytes);
  QOR_WRITE_ENTRY(DatastoreMetadataCacheOnDiskMaxSizeInBytes);
  QOR_WRITE_ENTRY(DatastoreMetadataCacheStoragePath);
  QOR_WRITE_ENTRY(DatastoreMaxSize);
  QOR_WRITE_ENTRY(MaxActiveDatastores);
  QOR_WRITE_ENTRY(MaxWriteSessions);
  QOR_WRITE_ENTRY(WriteSessionIdleSeconds);
  comment(3);
  QOR_WRITE_ENTRY(SimpleFilesLocation);
  QOR_WRITE_ENTRY(SimpleFilesTempLocalLocation);
  QOR_WRITE_ENTRY(DedupedFilesLocation);
  comment(4);
  QOR_WRITE_ENTRY(StatisticsStoragePath);
  comment(5);
  QOR_WRITE_ENTRY(FileSystemObjectsRegistryType);
  QOR_WRITE_ENTRY(RegistryDbLocation);
  comment(6);
  QOR_WRITE_ENTRY(InstanceInfoDbPath);
  comment(7);
  QOR_WRITE_ENTRY(EventsDbPath);
  comment(8);
  QOR_WRITE_ENTRY(DeferredDatastoreCompactionEnabled);
  QOR_WRITE_ENTRY(CompactionQueueDbLocation);
  comment(9);
  QOR_WRITE_ENTRY(ReferenceCountLogsStoragePath);
  QOR_WRITE_ENTRY(GeneratingRefCountLogsEnabled);
  comment(10);
  QOR_WRITE_ENTRY(DeduplicationCacheInstances);
  QOR_WRITE_ENTRY(RedisGiveUpSeconds);
  comment(11);
  QOR_WRITE_ENTRY(Port);
  QOR_WRITE_ENTRY(ListenAddress);
  QOR_WRITE_ENTRY(FreeSpaceFloorBytes);
  comment(12);
  QOR_WRITE_ENTRY(IoServiceThreadsCount);
  QOR_WRITE_ENTRY(RemotingMemoryBudget);
  QOR_WRITE_ENTRY(RequestDeadlineBaseMs);
  QOR_WRITE_ENTRY(RequestDeadlineMsPerMiB);
  QOR_WRITE_ENTRY(MaxFileSize);
  QOR_WRITE_ENTRY(ExecutionQueueSizesConfiguration);
  if (withInternalKeys) {
    QOR_WRITE_ENTRY(CheckDatastoresAfterCompaction);
    QOR_WRITE_ENTRY(CrashPointsManagerPort);
    QOR_WRITE_ENTRY(CrashPointsManagerLogPath);
    QOR_WRITE_ENTRY(MemoryDumpsDirectoryPath);
    QOR_WRITE_ENTRY(StartCrashPointManagerListener);
  }
  comment(13);
  QOR_WRITE_ENTRY(UseBuiltInDedupeCache);
  QOR_WRITE_ENTRY(PersistBuiltInDedupeCachePath);
  QOR_WRITE_ENTRY(PersistBuiltInDedupeCacheIntervalMinutes);
  QOR_WRITE_ENTRY(BuiltInDedupeCacheSize);
  QOR_WRITE_ENTRY(CompressionAlgorithm);
  QOR_WRITE_ENTRY(PrefersSingleLargeRead);
  QOR_WRITE_ENTRY(MaxAzureStorageSize);
  comment(14);
  QOR_WRITE_ENTRY(DatastoreMaxBlockSize);
  QOR_WRITE_ENTRY(DatastoreParallelWriteThreads);
  QOR_WRITE_ENTRY(MetadataAccount);
  QOR_WRITE_ENTRY(MiscAccount);
  QOR_WRITE_ENTRY(ActiveDatastoresStoragePath);
  QOR_WRITE_ENTRY(LockServiceLogFilePath);
  QOR_WRITE_ENTRY(RunningInSingleInstanceMode);
  QOR_WRITE_ENTRY(RefCountLogsLocationType);
  QOR_WRITE_ENTRY(DatastoresStorageType);
  QOR_WRITE_ENTRY(DatastoreContainerName);
  QOR_WRITE_ENTRY(InstanceInfoTableName);
  QOR_WRITE_ENTRY(DatastoreCompactionQueueTableName);
  QOR_WRITE_ENTRY(StorageAccounts);
  QOR_WRITE_ENTRY(StartInterInstanceListener);
  QOR_WRITE_ENTRY(BuiltInDedupeCacheLocationType);
  QOR_WRITE_ENTRY(SimpleFilesLocationType);
  QOR_WRITE_ENTRY(DatastoreLockTimeoutMs);
#undef QOR_WRITE_ENTRY
}

}  // namespace QorMisc
