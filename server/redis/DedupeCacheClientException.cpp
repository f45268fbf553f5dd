/*
 * Builds the text once at construction, so what() formats nothing and its pointer stays valid as
 * long as the exception object is unchanged.
 */
#include "server/redis/DedupeCacheClientException.h"

namespace DedupeCache {

DedupeCacheClientException::DedupeCacheClientException(const std::string& operation, uint64_t code)
    : DedupeCacheException(code),
      operation_(operation),
      message_("Dedupe cache operation " + operation +
               " failed with redis cluster error code: " + std::to_string(code)) {}

const char* DedupeCacheClientException::what() const noexcept { return message_.c_str(); }

}  // namespace DedupeCache
