#include "server/api/workflow/WorkflowOperationGuard.h"

#include "qor/QorRecordMetadata.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/logging/LogWriter.h"

#include <string>

namespace QorCore {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

std::string WesFunctionName(const char* operation) {
  return std::string("QorCore::WorkflowExecutionService::") + operation;
}

}  // namespace

void WesLogException(WesFailureKind kind, const char* operation, const std::exception& e,
                     QorDataStructs::QorErrorCodes code, bool qorException) {
  auto* logger = QorLogger::LogWriter::GetInstance();
  if (logger == nullptr || !logger->IsEnabled(LogSeverity::Error)) return;
  switch (kind) {
    case WesFailureKind::Logged:
      logger->WriteException(LogService::WorkflowExecutionService, WesFunctionName(operation), LogSeverity::Error,
                             qorException ? QorMisc::FormatString("Error code: %d", static_cast<int>(code)) : "",
                             e);
      break;
    case WesFailureKind::SimpleFile:
      logger->WriteException(LogService::SimpleFileService, WesFunctionName(operation), LogSeverity::Error,
                             std::string(operation) + " has failed", e);
      break;
    case WesFailureKind::FileSystem:
      logger->WriteException(LogService::DedupedFileService, WesFunctionName(operation), LogSeverity::Error, "", e);
      break;
    case WesFailureKind::LogFile:
      logger->WriteException(LogService::QorRemoteService, WesFunctionName(operation), LogSeverity::Error, "", e);
      break;
    case WesFailureKind::Silent:
      break;
  }
}

void WesLogUnidentified(WesFailureKind kind, const char* operation) {
  auto* logger = QorLogger::LogWriter::GetInstance();
  if (logger == nullptr || !logger->IsEnabled(LogSeverity::Error)) return;
  if (kind == WesFailureKind::Logged) {
    logger->Write(LogService::WorkflowExecutionService, WesFunctionName(operation), LogSeverity::Error,
                  "Caught unidentified exception.");
  } else if (kind == WesFailureKind::SimpleFile) {
    logger->Write(LogService::SimpleFileService, WesFunctionName(operation), LogSeverity::Error,
                  std::string(operation) + " has failed");
  }
}

[[noreturn]] void WesUnavailable(const char* what) {
  throw QorMisc::InvalidOperationException(QorMisc::FormatString("%s is not available", what));
}

void WesSizeErrors(IWorkflowExecutionService::ErrorVector& errors, uint64_t count) {
  errors.assign(static_cast<size_t>(count), QorDataStructs::QorNoError);
}

void WesFillAll(IWorkflowExecutionService::ErrorVector& errors, uint64_t count,
                QorDataStructs::QorErrorCodes code) {
  const std::vector<QorDataStructs::QorRecordMetadata> zeroWitness(static_cast<size_t>(count));
  FillErrorBuffer(zeroWitness, errors, code);
}

}  // namespace QorCore
