#pragma once
// One queued log record. Texts are kept as UTF-8 bytes, as they reach the file.

#include "server/foundation/logging/LogService.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <string>

namespace QorLogger {

class LogMessage {
 public:
  // Stamps the calling thread's id and the local time.
  LogMessage(LogService service, std::string functionName, LogSeverity severity, std::string text);
  // For records whose origin is given explicitly (tests, re-delivery).
  LogMessage(LogService service, std::string functionName, LogSeverity severity, std::string text,
             uint32_t threadId, boost::posix_time::ptime timeStamp);

  LogService GetService() const { return service_; }
  const std::string& GetFunctionName() const { return functionName_; }
  LogSeverity GetSeverity() const { return severity_; }
  const std::string& GetText() const { return text_; }
  uint32_t GetThreadId() const { return threadId_; }
  const boost::posix_time::ptime& GetTimeStamp() const { return timeStamp_; }

  // The record as the log file shows it: three lines (more when the text has
  // line ends of its own), each ended by a newline.
  std::string Compose() const;

 private:
  LogService service_;
  std::string functionName_;
  LogSeverity severity_;
  std::string text_;
  uint32_t threadId_;
  boost::posix_time::ptime timeStamp_;
};

// The operating system's id of the calling thread.
uint32_t CurrentThreadId();

}  // namespace QorLogger
