#include "server/dedupecache/IDedupeCacheService.h"

namespace QorCore {

// Out of line so that the interface's type information lives in one library.
IDedupeCacheService::~IDedupeCacheService() = default;

}  // namespace QorCore
