#pragma once
// Makes the file factory through which another instance's ref-count logs are
// reached, for one replay of them. Supplied by a storage plug-in that keeps
// logs where other instances can reach them (page blobs); a plug-in without
// one gives none, and foreign logs cannot be replayed then.
//
// Thread safety: Build may be called from any thread.

#include "server/foundation/files/IFileFactory.h"
#include "server/refcount/RefCountLogServiceConfig.h"

#include <memory>

namespace QorCore {

class IForeignRefCountLogsFactoryBuilder {
 public:
  virtual ~IForeignRefCountLogsFactoryBuilder() = default;
  // A new factory, owned by the caller, through which the files below the
  // configuration's logs path can be listed, tested, opened for reading,
  // renamed and removed, using the configuration's connection string.
  virtual std::unique_ptr<QorMisc::Filesystem::IFileFactory> Build(const RefCountLogServiceConfig& config) = 0;
};

}  // namespace QorCore
