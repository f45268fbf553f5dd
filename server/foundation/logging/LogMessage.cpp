/*
 * Builds log records and turns them into the text of the log file. Thread id and time are fixed at
 * construction, so a record composed later on another thread still shows its origin.
 */
#include "server/foundation/logging/LogMessage.h"

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace QorLogger {

uint32_t CurrentThreadId() {
  // Asked of the system once per thread, then served from the thread's own copy.
  thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

LogMessage::LogMessage(LogService service, std::string functionName, LogSeverity severity, std::string text)
    : LogMessage(service, std::move(functionName), severity, std::move(text), CurrentThreadId(),
                 boost::posix_time::microsec_clock::local_time()) {}

LogMessage::LogMessage(LogService service, std::string functionName, LogSeverity severity, std::string text,
                       uint32_t threadId, boost::posix_time::ptime timeStamp)
    : service_(service),
      functionName_(std::move(functionName)),
      severity_(severity),
      text_(std::move(text)),
      threadId_(threadId),
      timeStamp_(timeStamp) {}

std::string LogMessage::Compose() const {
  std::string record;
  // Only saves reallocations; a longer record still grows as needed.
  record.reserve(text_.size() + functionName_.size() + 96);
  record += LogSeverityName(severity_);
  record += ' ';
  record += boost::posix_time::to_simple_string(timeStamp_);
  record += " [thread id: ";
  record += std::to_string(threadId_);
  record += "]\n[";
  record += functionName_;
  record += "]\n";
  // ServicesCount marks a record without a service: its text line starts with the text itself,
  // with no bracketed name.
  if (service_ != LogService::ServicesCount) {
    record += '[';
    record += LogServiceName(service_);
    record += "] ";
  }
  record += text_;
  record += '\n';
  return record;
}

}  // namespace QorLogger
