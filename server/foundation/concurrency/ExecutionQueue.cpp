/*
 * Does the logging, timing and error conversion of the ExecutionQueue template that depend on
 * neither its item nor its result type. A run takes its start time from ActivityClock and is
 * registered under ActivityName; RecordFinishedItem later takes the elapsed time and removes the
 * registration, before the slot is freed. A failure goes to LogFailure, and CallbackError turns it
 * into what the waiting side receives. The log writer and the activity monitor may be absent, so
 * each use checks for null first.
 */
#include "server/foundation/concurrency/ExecutionQueue.h"

#include "server/foundation/concurrency/FinishedItemTimings.h"
#include "server/foundation/logging/LogMessage.h"
#include "server/foundation/logging/LogWriter.h"

namespace QorMisc::ExecutionQueueDetail {

std::string ActivityName(const ExecutionQueueItem& item) {
  // Reads the id of the calling thread, so the caller must be the thread that processes the item.
  return ReadableTypeName(typeid(item)) + " thread " + std::to_string(QorLogger::CurrentThreadId());
}

std::exception_ptr CallbackError(const std::exception_ptr& error) {
  // Rethrowing is how the type behind the pointer is learned; `error` must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception&) {
    return error;
  } catch (...) {
    // Whoever waits for the callback must get an answer it can read, even for
    // a throw of something that is no exception at all.
    return std::make_exception_ptr(GenericException());
  }
}

void LogFailure(const std::exception_ptr& error, const std::string& functionName,
                QorLogger::LogService exceptionService, QorLogger::LogSeverity exceptionSeverity,
                const std::string& exceptionText, QorLogger::LogService otherService,
                QorLogger::LogSeverity otherSeverity, const std::string& otherText) {
  auto* logger = QorLogger::LogWriter::GetInstance();
  if (logger == nullptr) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger->WriteException(exceptionService, functionName, exceptionSeverity, exceptionText, e);
  } catch (...) {
    logger->Write(otherService, functionName, otherSeverity, otherText);
  }
}

void LogText(QorLogger::LogService service, const std::string& functionName, QorLogger::LogSeverity severity,
             const std::string& text) {
  if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr) {
    logger->Write(service, functionName, severity, text);
  }
}

void RecordFinishedItem(IMonotonicClock& clock, uint32_t itemType, uint32_t queueType, int64_t startNanoseconds,
                        uint32_t runningItems, const std::optional<ExecutionQueueActivityService::ActivityId>& activity,
                        const std::string& functionName) {
  // FinishWorkerTask frees the slot only after this call, so a std::exception let out here would
  // leave running_ too high and Stop waiting for good.
  try {
    // Whole milliseconds, cut off: 2'750'000 ns gives 2, and anything under 1'000'000 ns gives 0.
    const auto elapsed = static_cast<uint32_t>((clock.NowNanoseconds() - startNanoseconds) / 1'000'000);
    RecordFinishedItemTiming({static_cast<int32_t>(itemType), static_cast<int32_t>(queueType), elapsed, runningItems});
    // Empty when no monitor existed at the start or the registration threw.
    if (activity) {
      if (auto* monitor = ExecutionQueueActivityService::GetInstance(); monitor != nullptr) {
        monitor->RemoveActiveItem(*activity);
      }
    }
  } catch (const std::exception& e) {
    if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr) {
      logger->WriteException(QorLogger::LogService::Unspecified, functionName, QorLogger::LogSeverity::Error,
                             "Failed to record a finished work item.", e);
    }
  }
}

IMonotonicClock& ActivityClock() {
  // Start times must be on the monitor's clock, which compares them with its own.
  auto* monitor = ExecutionQueueActivityService::GetInstance();
  return monitor != nullptr ? monitor->GetClock() : DefaultMonotonicClock();
}

}  // namespace QorMisc::ExecutionQueueDetail
