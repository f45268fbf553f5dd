#pragma once
// Moves the entries of a Redis dedupe cache from one list of Redis instances
// to another. The storage plug-in creates the service
// (IPluginApi::CreateDedupeCacheMigrationService); the services structure owns
// it, and the storage API's MigrateDedupeCache hands it one work item and
// waits for the result, whose error code becomes the operation's code.
//
// Migrate blocks until the migration has run and either returns its result
// or throws (a QorMisc::QorException keeps its code). Any thread may call it.

#include <memory>

namespace QorCore {

namespace ExecutionQueueItems {
class MigrateRedisCache;
class MigrateRedisCacheResult;
}  // namespace ExecutionQueueItems

class IDedupeCacheMigrationService {
 public:
  virtual ~IDedupeCacheMigrationService() = default;

  virtual std::shared_ptr<ExecutionQueueItems::MigrateRedisCacheResult> Migrate(
      std::shared_ptr<ExecutionQueueItems::MigrateRedisCache> item) = 0;
};

}  // namespace QorCore
