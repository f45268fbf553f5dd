/*
 * Builds the exception for a refused storage request: the code is fixed here, the message goes to
 * the base class, which appends its type and code lines, and the extended error is moved into
 * members of its own, so what() shows it only if the caller also put it in the message.
 */
#include "server/foundation/errors/CloudStorageExceoption.h"

#include "server/foundation/errors/QorErrorCodes.h"

namespace QorMisc {

CloudStorageExceoption::CloudStorageExceoption(const std::string& message, uint64_t httpStatusCode,
                                               std::string extendedErrorCode, std::string extendedErrorMessage,
                                               std::unordered_map<std::string, std::string> extendedErrorDetails)
    : QorException(QorDataStructs::QorAzureStorageError, message),
      httpStatusCode_(httpStatusCode),
      extendedErrorCode_(std::move(extendedErrorCode)),
      extendedErrorMessage_(std::move(extendedErrorMessage)),
      extendedErrorDetails_(std::move(extendedErrorDetails)) {}

}  // namespace QorMisc
