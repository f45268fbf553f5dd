#include "server/foundation/errors/Assert.h"

#include "server/foundation/logging/LogWriter.h"

AssertionFailedException::AssertionFailedException(const std::string& expression)
    : QorMisc::QorException(QorDataStructs::QorAssertionFailed, expression) {}

namespace QorMisc {

void FailAssertion(const std::string& functionName, const char* expression) {
  if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr) {
    logger->Write(QorLogger::LogService::Assertion, functionName, QorLogger::LogSeverity::Fatal,
                  std::string("Assertion failed: ") + expression);
  }
  throw AssertionFailedException(expression);
}

}  // namespace QorMisc
