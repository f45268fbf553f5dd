/*
 * Turns failures of the workflow facade's operations into log records and per-record error codes.
 * WesRunGuarded catches what an operation throws, passes the classified failure to WesLogFailure
 * and then stores its code in the error slot. The throwing helpers rely on that catch, so they
 * belong inside the guarded work. The batch helpers shape the error vector: it is sized before the
 * work runs and filled with one code if the batch fails.
 */
#include "server/api/workflow/WorkflowOperationGuard.h"

#include "qor/QorRecordMetadata.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <string>

namespace QorCore {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

// The operation is the literal its caller passed: "Flush" gives
// "QorCore::WorkflowExecutionService::Flush".
std::string WesFunctionName(const char* operation) {
  return std::string("QorCore::WorkflowExecutionService::") + operation;
}

}  // namespace

void WesLogFailure(WesFailureKind kind, const char* operation, const QorMisc::Failure& failure) {
  auto* logger = QorLogger::LogWriter::GetInstance();
  if (logger == nullptr || !logger->IsEnabled(LogSeverity::Error)) return;
  if (failure.Exception == nullptr) {
    // Not an exception at all: there is no text to log.
    if (kind == WesFailureKind::Logged) {
      logger->Write(LogService::WorkflowExecutionService, WesFunctionName(operation), LogSeverity::Error,
                    "Caught unidentified exception.");
    } else if (kind == WesFailureKind::SimpleFile) {
      logger->Write(LogService::SimpleFileService, WesFunctionName(operation), LogSeverity::Error,
                    std::string(operation) + " has failed");
    }
    // The FileSystem, LogFile and Silent kinds leave no record here, though the caller still gets
    // the code.
    return;
  }
  const std::exception& e = *failure.Exception;
  switch (kind) {
    case WesFailureKind::Logged: {
      // Our own failures carry a code worth reading beside the text.
      const bool ours = dynamic_cast<const QorMisc::QorException*>(&e) != nullptr;
      // Other exceptions get an empty message, leaving their own text to speak.
      logger->WriteException(LogService::WorkflowExecutionService, WesFunctionName(operation), LogSeverity::Error,
                             ours ? QorMisc::FormatString("Error code: %d", static_cast<int>(failure.Code)) : "", e);
      break;
    }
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

// Not returning is what lets WesRequire dereference its pointer right after the null check.
[[noreturn]] void WesUnavailable(const char* what) {
  throw QorMisc::InvalidOperationException(QorMisc::FormatString("%s is not available", what));
}

void WesSizeErrors(IWorkflowExecutionService::ErrorVector& errors, uint64_t count) {
  errors.assign(static_cast<size_t>(count), QorDataStructs::QorNoError);
}

// With null, a count of 3 throws and a count of 0 passes.
void WesRequireBatch(const void* array, uint64_t count, const char* name) {
  if (array == nullptr && count != 0) throw QorMisc::ArgumentException(name);
}

void WesFillAll(IWorkflowExecutionService::ErrorVector& errors, uint64_t count,
                QorDataStructs::QorErrorCodes code) {
  // Default-constructed entries stand for outputs nothing was written to, so no record counts as
  // already answered when the code is filled in.
  const std::vector<QorDataStructs::QorRecordMetadata> zeroWitness(static_cast<size_t>(count));
  FillErrorBuffer(zeroWitness, errors, code);
}

}  // namespace QorCore
