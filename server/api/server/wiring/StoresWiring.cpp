#include "server/api/server/wiring/StoresWiring.h"

#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/QorException.h"

#include <memory>
#include <string>

namespace QorServer {

namespace {

// The service a member holds; a member still empty is a wiring fault.
template <typename T>
T& StoresNeed(const std::shared_ptr<T>& member, const char* name) {
  if (!member) throw QorMisc::InvalidOperationException(std::string("The assembly has not built ") + name + " yet");
  return *member;
}

// What both dedupe cache back-ends answer asks through.
QorCore::DedupeCacheServices StoresDedupeRecords(QorCore::ServiceContext& services) {
  return QorCore::DedupeCacheServices{
      .Pending = StoresNeed(services.PendingDedupeCache, "the pending dedupe cache"),
      .ActiveDatastores = StoresNeed(services.ActiveDatastoreFinder, "the active datastore finder"),
      .Statistics = services.StatService,
  };
}

}  // namespace

QorCore::DataReadingServices WireDataReading(QorCore::ServiceContext& services) {
  return QorCore::DataReadingServices{
      .Configuration = StoresNeed(services.ConfigurationProvider, "the configuration provider"),
      .Datastores = StoresNeed(services.DatastoreFactory, "the datastore factory"),
      .Locks = StoresNeed(services.ResourceLockClient, "the resource lock client"),
      .MetadataCache = services.DatastoreMetadataCache.get(),
      .Statistics = services.StatService,
  };
}

QorCore::SimpleFileServices WireSimpleFiles(QorCore::ServiceContext& services) {
  return QorCore::SimpleFileServices{
      .Configuration = StoresNeed(services.ConfigurationProvider, "the configuration provider"),
      .SimpleFiles = StoresNeed(services.SimpleFilesFileFactory, "the simple files' file factory"),
      .LocalFiles = StoresNeed(services.LocalFileFactory, "the local file factory"),
      .InstanceRegistry = StoresNeed(services.InstanceInfoProvider, "the instance registry"),
      .ObjectsRegistry = StoresNeed(services.FileSystemObjectsRegistry, "the file-system objects registry"),
  };
}

QorCore::IntegrityCheckServices WireIntegrityCheck(QorCore::ServiceContext& services) {
  return QorCore::IntegrityCheckServices{
      .Configuration = StoresNeed(services.ConfigurationProvider, "the configuration provider"),
      .ObjectsRegistry = StoresNeed(services.FileSystemObjectsRegistry, "the file-system objects registry"),
      .Datastores = StoresNeed(services.DatastoreFactory, "the datastore factory"),
      .Locks = StoresNeed(services.ResourceLockClient, "the resource lock client"),
      .Compressor = StoresNeed(services.DataCompressor, "the data compressor"),
      .SimpleFilesFiles = StoresNeed(services.SimpleFilesFileFactory, "the simple files' file factory"),
      .SimpleFiles = services.SimpleFileService.get(),
  };
}

QorCore::BuiltInDedupeCacheServices WireBuiltInDedupeCache(QorCore::ServiceContext& services) {
  return QorCore::BuiltInDedupeCacheServices{
      .Records = StoresDedupeRecords(services),
      .Files = StoresNeed(services.BuiltInDedupeCacheFileFactory, "the built-in dedupe cache's file factory"),
      .Datastores = StoresNeed(services.DatastoreFactory, "the datastore factory"),
      .Scheduler = &StoresNeed(services.Scheduler, "the scheduler"),
  };
}

QorCore::RedisDedupeCacheServices WireRedisDedupeCache(QorCore::ServiceContext& services) {
  return QorCore::RedisDedupeCacheServices{
      .Records = StoresDedupeRecords(services),
      .Clients = StoresNeed(services.DedupeCacheClientFactory, "the dedupe cache client factory"),
  };
}

QorCore::DedupeCacheClientFactoryServices WireDedupeCacheClientFactory(QorCore::ServiceContext& services) {
  return QorCore::DedupeCacheClientFactoryServices{
      .Configuration = StoresNeed(services.ConfigurationProvider, "the configuration provider"),
  };
}

QorCore::DatastoreMetadataCacheServices WireDatastoreMetadataCache(QorCore::ServiceContext& services) {
  return QorCore::DatastoreMetadataCacheServices{
      .LocalFiles = StoresNeed(services.LocalFileFactory, "the local file factory"),
      .Scheduler = StoresNeed(services.Scheduler, "the scheduler"),
  };
}

}  // namespace QorServer
