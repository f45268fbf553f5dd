#include "plugins/filesystem/DedupeCacheMigrationService.h"

#include "server/foundation/errors/QorException.h"

namespace QorFilesystem {

std::shared_ptr<QorCore::ExecutionQueueItems::MigrateRedisCacheResult> DedupeCacheMigrationService::Migrate(
    std::shared_ptr<QorCore::ExecutionQueueItems::MigrateRedisCache>) {
  throw QorMisc::InvalidOperationException("Dedupe cache migration is not available");
}

}  // namespace QorFilesystem
