#include "clients/remote/ConnectionSlot.h"

#include "server/foundation/logging/LogWriter.h"

#include <string>

namespace QorRemoteClientCommon {

void LogConnectionFailure(const char* operation, const std::exception& failure) noexcept {
  try {
    if (auto* logger = QorLogger::LogWriter::GetInstance();
        logger != nullptr && logger->IsEnabled(QorLogger::LogSeverity::Error)) {
      logger->WriteException(QorLogger::LogService::Unspecified,
                             std::string("QorRemoteClientCommon::QorConnection::") + operation,
                             QorLogger::LogSeverity::Error, std::string(), failure);
    }
  } catch (...) {
    // Logging is best effort; the code is returned all the same.
  }
}

}  // namespace QorRemoteClientCommon
