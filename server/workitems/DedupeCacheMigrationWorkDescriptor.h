#pragma once
// What a dedupe-cache migration moves: the keys of the existing Redis
// instances to the new ones. The order of the new list decides which instance
// owns which key, so it must be the order the dedupe cache will be configured
// with afterwards. Polymorphic so that a storage plug-in may derive its own
// descriptor; a MigrateRedisCache item keeps only these two lists.
//
// Passwords are secrets: never logged.

#include "server/config/RedisInstanceDescriptor.h"

#include <utility>

namespace QorCore {

class DedupeCacheMigrationWorkDescriptor {
 public:
  DedupeCacheMigrationWorkDescriptor() = default;
  DedupeCacheMigrationWorkDescriptor(QorMisc::RedisInstanceList existingInstances,
                                     QorMisc::RedisInstanceList newInstances)
      : ExistingInstances(std::move(existingInstances)), NewInstances(std::move(newInstances)) {}
  DedupeCacheMigrationWorkDescriptor(const DedupeCacheMigrationWorkDescriptor&) = default;
  DedupeCacheMigrationWorkDescriptor& operator=(const DedupeCacheMigrationWorkDescriptor&) = default;
  virtual ~DedupeCacheMigrationWorkDescriptor() = default;

  QorMisc::RedisInstanceList ExistingInstances;
  QorMisc::RedisInstanceList NewInstances;
};

}  // namespace QorCore
