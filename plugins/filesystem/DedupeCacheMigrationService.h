#pragma once
// The local-file plug-in's dedupe-cache migration service. Migrating a Redis
// dedupe cache needs the Redis cluster client, which this build does not
// have yet: every request is refused with InvalidOperationException (code 7,
// QorInvalidOperation) "Dedupe cache migration is not available", and nothing
// is read or moved. Thread-safe; keeps no state.

#include "plugins/common/interfaces/IDedupeCacheMigrationService.h"

namespace QorFilesystem {

class DedupeCacheMigrationService : public QorCore::IDedupeCacheMigrationService {
 public:
  std::shared_ptr<QorCore::ExecutionQueueItems::MigrateRedisCacheResult> Migrate(
      std::shared_ptr<QorCore::ExecutionQueueItems::MigrateRedisCache> item) override;
};

}  // namespace QorFilesystem
