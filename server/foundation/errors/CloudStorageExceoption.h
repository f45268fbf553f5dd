#pragma once
// A cloud table or blob request that the storage service refused, raised by
// the cloud plug-in's table users (the compaction queue) so that the server
// can tell a storage outage from its own failures: always code 58
// (QorAzureStorageError), with the HTTP status of the refused request and the
// service's extended error. The class name keeps its historic spelling: log
// texts and peers know it by that name.
//
// The extended error texts are the service's (they never hold a connection
// string or key). Immutable; copies are independent.

#include "server/foundation/errors/QorException.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace QorMisc {

class CloudStorageExceoption : public QorException {
 public:
  CloudStorageExceoption(const std::string& message, uint64_t httpStatusCode, std::string extendedErrorCode,
                         std::string extendedErrorMessage,
                         std::unordered_map<std::string, std::string> extendedErrorDetails = {});

  // The HTTP status of the refused request; 0 when none arrived.
  uint64_t HttpStatusCode() const { return httpStatusCode_; }
  const std::string& ExtendedErrorCode() const { return extendedErrorCode_; }
  const std::string& ExtendedErrorMessage() const { return extendedErrorMessage_; }
  const std::unordered_map<std::string, std::string>& ExtendedErrorDetails() const { return extendedErrorDetails_; }

 private:
  uint64_t httpStatusCode_;
  std::string extendedErrorCode_;
  std::string extendedErrorMessage_;
  std::unordered_map<std::string, std::string> extendedErrorDetails_;
};

}  // namespace QorMisc
