/*
 * Supplies the storage-side services: data reading, simple files, integrity check, the datastore
 * metadata cache and the two dedupe cache back-ends. Both back-ends share one helper for their
 * common part, so they agree on the pending cache, the datastore finder and the statistics.
 * Members taken with get() are optional, while those going through WiringNeed must be filled
 * before the call.
 */
#include "server/api/server/wiring/StoresWiring.h"

#include "server/api/server/wiring/WiringNeeds.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/logging/LogWriter.h"

#include <memory>

namespace QorServer {

namespace {

// What both dedupe cache back-ends answer asks through.
QorCore::DedupeCacheServices StoresDedupeRecords(QorCore::ServiceContext& services) {
  // Evaluated first in both back-ends, so an empty pending cache is reported before a missing file
  // factory or client factory.
  return QorCore::DedupeCacheServices{
      .Pending = WiringNeed(services.PendingDedupeCache, "the pending dedupe cache"),
      .ActiveDatastores = WiringNeed(services.ActiveDatastoreFinder, "the active datastore finder"),
      .Statistics = services.StatService,
  };
}

}  // namespace

// The metadata cache is optional here and null when not built, although the ref-count and
// compaction wiring insists on it. To have reading use it, build it before this call.
QorCore::DataReadingServices WireDataReading(QorCore::ServiceContext& services) {
  return QorCore::DataReadingServices{
      .Configuration = WiringNeed(services.ConfigurationProvider, "the configuration provider"),
      .Datastores = WiringNeed(services.DatastoreFactory, "the datastore factory"),
      .Locks = WiringNeed(services.ResourceLockClient, "the resource lock client"),
      .MetadataCache = services.DatastoreMetadataCache.get(),
      .Statistics = services.StatService,
  };
}

QorCore::SimpleFileServices WireSimpleFiles(QorCore::ServiceContext& services) {
  return QorCore::SimpleFileServices{
      .Configuration = WiringNeed(services.ConfigurationProvider, "the configuration provider"),
      .SimpleFiles = WiringNeed(services.SimpleFilesFileFactory, "the simple files' file factory"),
      .LocalFiles = WiringNeed(services.LocalFileFactory, "the local file factory"),
      .InstanceRegistry = WiringNeed(services.InstanceInfoProvider, "the instance registry"),
      .ObjectsRegistry = WiringNeed(services.FileSystemObjectsRegistry, "the file-system objects registry"),
  };
}

// The file factory for simple files is required even when the simple file service itself is
// absent; only the service pointer may be null.
QorCore::IntegrityCheckServices WireIntegrityCheck(QorCore::ServiceContext& services) {
  return QorCore::IntegrityCheckServices{
      .Configuration = WiringNeed(services.ConfigurationProvider, "the configuration provider"),
      .ObjectsRegistry = WiringNeed(services.FileSystemObjectsRegistry, "the file-system objects registry"),
      .Datastores = WiringNeed(services.DatastoreFactory, "the datastore factory"),
      .Locks = WiringNeed(services.ResourceLockClient, "the resource lock client"),
      .Compressor = WiringNeed(services.DataCompressor, "the data compressor"),
      .SimpleFilesFiles = WiringNeed(services.SimpleFilesFileFactory, "the simple files' file factory"),
      .SimpleFiles = services.SimpleFileService.get(),
  };
}

// Scheduler is a pointer field but still mandatory, as its address comes from the checked
// reference.
QorCore::BuiltInDedupeCacheServices WireBuiltInDedupeCache(QorCore::ServiceContext& services) {
  return QorCore::BuiltInDedupeCacheServices{
      .Records = StoresDedupeRecords(services),
      .Files = WiringNeed(services.BuiltInDedupeCacheFileFactory, "the built-in dedupe cache's file factory"),
      .Datastores = WiringNeed(services.DatastoreFactory, "the datastore factory"),
      .Scheduler = &WiringNeed(services.Scheduler, "the scheduler"),
  };
}

// The client factory has to be in the structure first; WireDedupeCacheClientFactory below provides
// what that factory needs.
QorCore::RedisDedupeCacheServices WireRedisDedupeCache(QorCore::ServiceContext& services) {
  return QorCore::RedisDedupeCacheServices{
      .Records = StoresDedupeRecords(services),
      .Clients = WiringNeed(services.DedupeCacheClientFactory, "the dedupe cache client factory"),
  };
}

QorCore::DedupeCacheClientFactoryServices WireDedupeCacheClientFactory(QorCore::ServiceContext& services) {
  return QorCore::DedupeCacheClientFactoryServices{
      .Configuration = WiringNeed(services.ConfigurationProvider, "the configuration provider"),
  };
}

// Depends on just the local files and the scheduler, so this cache can be built early, ahead of
// the services that require it.
QorCore::DatastoreMetadataCacheServices WireDatastoreMetadataCache(QorCore::ServiceContext& services) {
  return QorCore::DatastoreMetadataCacheServices{
      .LocalFiles = WiringNeed(services.LocalFileFactory, "the local file factory"),
      .Scheduler = WiringNeed(services.Scheduler, "the scheduler"),
  };
}

// Does nothing when the start failed before a dedupe cache was built. The service is stopped but
// stays in the structure, so references handed out by the Wire functions are not invalidated by
// this call.
void StopStoresBackgroundWork(QorCore::ServiceContext& services) noexcept {
  try {
    if (services.DedupeCacheService) services.DedupeCacheService->Stop();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::QorLocalService, QorLogger::LogSeverity::Error, e, "%s",
                      "Failed to stop the dedupe cache");
  } catch (...) {
  }
}

}  // namespace QorServer
