#pragma once
// The failure of one storage request: either the service answered with an
// HTTP status the operation does not accept, or the request never got an
// answer (a transport failure). Callers decide on HttpStatus and Transport,
// never on the texts, which are only for people.
//
// What it carries never includes a connection string, an account key or an
// Authorization header: the texts are the service's own error code and the
// first line of its message, or the transport's description of the failure.
// Immutable; safe to share across threads.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace QorAzureStorage {

enum class TransportFailure {
  None,            // the service answered; HttpStatus says how
  Timeout,         // no complete answer within the transport's time limit
  UnresolvedName,  // the host name did not resolve
  Refused,         // nobody accepted the connection
  Broken,          // a read's connection broke before its whole answer came
  Other,           // any other transport failure (TLS, a reset write, ...)
};

const char* TransportFailureName(TransportFailure failure);

class StorageException : public std::runtime_error {
 public:
  // An answer with an unaccepted status. `errorMessage` is cut at its first
  // line break.
  StorageException(int httpStatus, std::string errorCode, const std::string& errorMessage);
  // No answer. `description` is the transport's text (no secrets).
  StorageException(TransportFailure failure, const std::string& description);

  // 0 for transport failures.
  int HttpStatus() const { return httpStatus_; }
  TransportFailure Transport() const { return transport_; }
  // The service's extended error code ("BlobNotFound"), empty when it gave none.
  const std::string& ErrorCode() const { return errorCode_; }
  // The first line of the service's message, or the transport's text.
  const std::string& ErrorMessage() const { return errorMessage_; }

 private:
  int httpStatus_ = 0;
  TransportFailure transport_ = TransportFailure::None;
  std::string errorCode_;
  std::string errorMessage_;
};

// Thrown before anything is sent when an argument cannot make a safe request
// (a name that is not a valid path segment or table name, a batch over its
// limit, an unparsable connection string).
class StorageArgumentException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace QorAzureStorage
