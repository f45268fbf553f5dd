/*
 * Carries the datastore id and requester number that the datastore lock handles pass to the
 * client, the same pair for taking and releasing.
 */
#pragma once

#include "server/coordination/handles/ResourceLockBase.h"

#include <cstdint>

namespace QorCore::QorResourceLock {

class DatastoreLockBase : public ResourceLockBase {
 public:
  DatastoreLockBase(IQorResourceLockServiceClient& client, uint64_t datastoreId, uint32_t requester)
      : ResourceLockBase(client), _datastoreId(datastoreId), _requester(requester) {}

 protected:
  uint64_t _datastoreId;
  uint32_t _requester;
};

}  // namespace QorCore::QorResourceLock
