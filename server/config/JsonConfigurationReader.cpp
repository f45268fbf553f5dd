#include "server/config/JsonConfigurationReader.h"

#include "server/config/JsonValueReader.h"

namespace QorSerialization::Json {

namespace {

using D = ConfigurationDeserializer;

// Names the entry after its member and reads the member's value into it.
template <typename T>
void ReadEntry(const rapidjson::Value& object, const char* key, QorMisc::ConfigurationEntry<T>& entry) {
  std::string memberName = D::MemberName(key);
  const rapidjson::Value* value = D::FindField(object, memberName);
  if (value == nullptr) return;
  entry.SetName(std::move(memberName));
  T result = entry.GetValue();
  JsonValueReader<D, T>::Read(*value, result);
  entry.SetValue(result);
}

// Free text (log directories, accounts, the container name): an empty text
// empties the entry.
void ReadTextEntry(const rapidjson::Value& object, const char* key, QorMisc::ConfigurationEntry<std::string>& entry) {
  std::string memberName = D::MemberName(key);
  const rapidjson::Value* value = D::FindField(object, memberName);
  if (value == nullptr) return;
  entry.SetName(std::move(memberName));
  std::string text;
  JsonValueReader<D, std::string>::Read(*value, text);
  entry.SetValue(text);
}

}  // namespace

void JsonValueReader<ConfigurationDeserializer, QorMisc::XmlServiceConfiguration>::Read(
    const rapidjson::Value& jsonValue, QorMisc::XmlServiceConfiguration& target) {
  QOR_JSON_CHECK(D, jsonValue.IsObject());
#define QOR_READ_PATH(Key) ReadEntry(jsonValue, #Key, target.Key##_)
#define QOR_READ_VALUE(Key) ReadEntry(jsonValue, #Key, target.Key##_)
#define QOR_READ_TEXT(Key) ReadTextEntry(jsonValue, #Key, target.Key##_)
  QOR_READ_PATH(ActiveDatastoresStoragePath);
  QOR_READ_VALUE(DatastoreMaxSize);
  QOR_READ_VALUE(LogLevel);
  QOR_READ_VALUE(MaxActiveDatastores);
  QOR_READ_VALUE(DatastoreMetadataCacheSize);
  QOR_READ_VALUE(DatastoreMetadataCacheMaxSizeInBytes);
  QOR_READ_VALUE(DatastoreMetadataCacheOnDiskMaxSizeInBytes);
  QOR_READ_PATH(DatastoreMetadataCacheStoragePath);
  QOR_READ_PATH(StatisticsStoragePath);
  QOR_READ_TEXT(LocalLogFilePath);
  QOR_READ_VALUE(DeduplicationCacheInstances);
  QOR_READ_TEXT(ReferenceCountLogsStoragePath);
  QOR_READ_VALUE(GeneratingRefCountLogsEnabled);
  QOR_READ_VALUE(DeferredDatastoreCompactionEnabled);
  QOR_READ_VALUE(StorageLocations);
  QOR_READ_TEXT(MetadataAccount);
  QOR_READ_TEXT(MiscAccount);
  QOR_READ_VALUE(StorageAccounts);
  QOR_READ_VALUE(RefCountLogsLocationType);
  QOR_READ_VALUE(DatastoresStorageType);
  QOR_READ_PATH(SimpleFilesLocation);
  QOR_READ_PATH(SimpleFilesTempLocalLocation);
  QOR_READ_PATH(DedupedFilesLocation);
  QOR_READ_PATH(RegistryDbLocation);
  QOR_READ_PATH(InstanceInfoDbPath);
  QOR_READ_PATH(EventsDbPath);
  QOR_READ_VALUE(FileSystemObjectsRegistryType);
  QOR_READ_VALUE(IoServiceThreadsCount);
  QOR_READ_VALUE(ExecutionQueueSizesConfiguration);
  QOR_READ_PATH(CompactionQueueDbLocation);
  QOR_READ_VALUE(Port);
  QOR_READ_TEXT(ListenAddress);
  QOR_READ_VALUE(UseBuiltInDedupeCache);
  QOR_READ_PATH(PersistBuiltInDedupeCachePath);
  QOR_READ_VALUE(PersistBuiltInDedupeCacheIntervalMinutes);
  QOR_READ_VALUE(BuiltInDedupeCacheSize);
  QOR_READ_VALUE(PrefersSingleLargeRead);
  QOR_READ_VALUE(MaxAzureStorageSize);
  QOR_READ_TEXT(DatastoreContainerName);
  QOR_READ_VALUE(BuiltInDedupeCacheLocationType);
  QOR_READ_VALUE(SimpleFilesLocationType);
  QOR_READ_VALUE(DatastoreLockTimeoutMs);
  QOR_READ_VALUE(MaxFileSize);
  QOR_READ_VALUE(RemotingMemoryBudget);
  QOR_READ_VALUE(RequestDeadlineBaseMs);
  QOR_READ_VALUE(RequestDeadlineMsPerMiB);
#undef QOR_READ_PATH
#undef QOR_READ_VALUE
#undef QOR_READ_TEXT
}

}  // namespace QorSerialization::Json

namespace QorMisc {

void ReadJsonConfiguration(const char* text, XmlServiceConfiguration& configuration) {
  rapidjson::Document document;
  document.Parse(text != nullptr ? text : "");
  // A text that does not parse reads as a null root and fails the object check.
  const rapidjson::Value nullRoot;
  const rapidjson::Value& root = document.HasParseError() ? nullRoot : static_cast<const rapidjson::Value&>(document);
  QorSerialization::Json::JsonValueReader<QorSerialization::Json::ConfigurationDeserializer,
                                          XmlServiceConfiguration>::Read(root, configuration);
}

}  // namespace QorMisc
