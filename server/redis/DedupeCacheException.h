#pragma once
// The base of the dedupe cache client's failures; never raised by itself.

#include "server/foundation/errors/QorException.h"

#include <cstdint>

namespace DedupeCache {

class DedupeCacheException : public QorMisc::QorException {
 protected:
  explicit DedupeCacheException(uint64_t code);
};

}  // namespace DedupeCache
