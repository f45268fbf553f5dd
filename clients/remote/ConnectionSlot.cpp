#include "clients/remote/ConnectionSlot.h"

#include "server/foundation/logging/LogWriter.h"

#include <string>

namespace QorRemoteClientCommon {

void LogConnectionFailure(const char* operation, const std::exception& failure) noexcept {
  try {
    // Held for the write: InitLogging on another thread may replace the
    // logger meanwhile, and the replaced one goes with its last holder.
    if (const auto logger = QorLogger::LogWriter::GetSharedInstance();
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
