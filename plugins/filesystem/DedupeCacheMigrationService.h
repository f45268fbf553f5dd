#pragma once
// The local-file plug-in's dedupe-cache migration service: the common
// Redis-to-Redis migration of DedupeCacheMigrationServiceBase, unchanged.

#include "plugins/common/DedupeCacheMigrationServiceBase.h"

namespace QorFilesystem {

class DedupeCacheMigrationService : public QorCore::DedupeCacheMigrationServiceBase {
 public:
  using DedupeCacheMigrationServiceBase::DedupeCacheMigrationServiceBase;
};

}  // namespace QorFilesystem
