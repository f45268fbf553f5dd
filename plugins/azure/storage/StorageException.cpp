/*
 * Builds the texts and fields of the two kinds of storage failure. Both constructors pass the
 * foreign text through FirstLine, for what() as well as for errorMessage_, so a multi-line message
 * does not spread over several log lines.
 */
#include "plugins/azure/storage/StorageException.h"

namespace QorAzureStorage {

namespace {

std::string FirstLine(const std::string& text) {
  const size_t end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string AnswerText(int status, const std::string& code, const std::string& message) {
  std::string text = "Storage request failed with HTTP status " + std::to_string(status);
  if (!code.empty()) text += ", code " + code;
  if (!message.empty()) text += ": " + message;
  return text;
}

}  // namespace

const char* TransportFailureName(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::None: return "none";
    case TransportFailure::Timeout: return "timed out";
    case TransportFailure::UnresolvedName: return "unresolved name";
    case TransportFailure::Refused: return "connection refused";
    case TransportFailure::Broken:
      return "connection broken";
    case TransportFailure::Other: return "transport failure";
  }
  // Reached only for a value outside the enumerators, which a cast can produce. The switch has no
  // default, so compilers can warn when an enumerator is added without a name.
  return "transport failure";
}

// The code is read for the base class text before it is moved into errorCode_, because bases are
// initialised before members.
StorageException::StorageException(int httpStatus, std::string errorCode, const std::string& errorMessage)
    : std::runtime_error(AnswerText(httpStatus, errorCode, FirstLine(errorMessage))),
      httpStatus_(httpStatus),
      errorCode_(std::move(errorCode)),
      errorMessage_(FirstLine(errorMessage)) {}

StorageException::StorageException(TransportFailure failure, const std::string& description)
    : std::runtime_error(std::string("Storage request ") + TransportFailureName(failure) + ": " +
                         FirstLine(description)),
      transport_(failure),
      errorMessage_(FirstLine(description)) {}

}  // namespace QorAzureStorage
