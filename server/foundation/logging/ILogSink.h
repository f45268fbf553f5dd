#pragma once

#include <span>

namespace QorLogger {

class LogMessage;

// An extra destination of log records (the event log, test probes). Sinks are
// not owned by the logger: whoever adds one keeps it alive until it is removed.
// Write and WriteBatch run on the logger's writer thread (or on a caller
// draining an overfull queue), one delivery at a time, with the sink list
// locked: they must not add or remove sinks. They should not log; a record a
// sink logs anyway is queued and delivered later, never within the delivery
// that is running.
class ILogSink {
 public:
  virtual ~ILogSink() = default;
  virtual void Write(const LogMessage& message) = 0;
  // One delivery of the logger, in queue order. A sink that stores records
  // (the event log) takes the whole batch here, in one step, and returns
  // true; a failure it throws is reported once for the batch. The default
  // takes nothing and returns false: the logger then hands the records to
  // Write one by one.
  virtual bool WriteBatch(std::span<const LogMessage* const> messages) {
    static_cast<void>(messages);
    return false;
  }
};

}  // namespace QorLogger
