#pragma once

namespace QorLogger {

class LogMessage;

// An extra destination of log records (the event log, test probes). Sinks are
// not owned by the logger: whoever adds one keeps it alive until it is removed.
// Write runs on the logger's writer thread (or on a caller draining an overfull
// queue) with the logger's locks held: it must not add or remove sinks nor log.
class ILogSink {
 public:
  virtual ~ILogSink() = default;
  virtual void Write(const LogMessage& message) = 0;
};

}  // namespace QorLogger
