#pragma once
// The assembly's wiring of the storage services (reading, simple files and
// their integrity check, the dedupe caches, the datastore metadata cache):
// each Wire function takes from the services structure exactly what one
// service works through. Called by the assembly right before it builds the
// service, so every member the service needs must be filled by then (a
// missing one is a wiring fault: InvalidOperationException naming it); a
// member the service may go without is passed as it stands.

#include "server/datastores/cache/DatastoreMetadataCacheServices.h"
#include "server/dedupecache/DedupeCacheServices.h"
#include "server/pipeline/reading/DataReadingServices.h"
#include "server/redis/DedupeCacheClientFactoryServices.h"
#include "server/simplefiles/integrity/IntegrityCheckServices.h"
#include "server/simplefiles/service/SimpleFileServices.h"

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorServer {

QorCore::DataReadingServices WireDataReading(QorCore::ServiceContext& services);
QorCore::SimpleFileServices WireSimpleFiles(QorCore::ServiceContext& services);
QorCore::IntegrityCheckServices WireIntegrityCheck(QorCore::ServiceContext& services);
QorCore::BuiltInDedupeCacheServices WireBuiltInDedupeCache(QorCore::ServiceContext& services);
QorCore::RedisDedupeCacheServices WireRedisDedupeCache(QorCore::ServiceContext& services);
QorCore::DedupeCacheClientFactoryServices WireDedupeCacheClientFactory(QorCore::ServiceContext& services);
QorCore::DatastoreMetadataCacheServices WireDatastoreMetadataCache(QorCore::ServiceContext& services);

// Stops the dedupe cache (the built-in one's periodic persist, which writes
// through the cache's file factory, included; what changed is persisted) for
// a structure destroyed without the orderly shutdown (a failed start): Reset
// ends that file factory and the scheduler's other users before the cache.
// Call it after StopCountsBackgroundWork, whose last compaction still
// removes keys from the cache. Never throws; a failure is logged.
void StopStoresBackgroundWork(QorCore::ServiceContext& services) noexcept;

}  // namespace QorServer
