/*
 * Passes the numeric code on to QorException and adds nothing.
 */
#include "server/redis/DedupeCacheException.h"

namespace DedupeCache {

DedupeCacheException::DedupeCacheException(uint64_t code) : QorException(code) {}

}  // namespace DedupeCache
