#pragma once
// A failed operation of a dedupe cache client ("GET KEY VALUES", "SET OR
// REPLACE KEY VALUES", "DELETE KEYS") with the Redis cluster's error code.
// what() is only the one line
//   "Dedupe cache operation <operation> failed with redis cluster error code: <code>"
// (the code as an unsigned decimal number); GetErrorCode is the code.

#include "server/redis/DedupeCacheException.h"

#include <cstdint>
#include <string>

namespace DedupeCache {

class DedupeCacheClientException : public DedupeCacheException {
 public:
  DedupeCacheClientException(const std::string& operation, uint64_t code);

  const char* what() const noexcept override;
  const std::string& GetOperationName() const { return operation_; }

 private:
  std::string operation_;
  std::string message_;
};

}  // namespace DedupeCache
