#pragma once
// The administrator-facing history of the storage service. It is also a log
// sink: registered with the logger, every warning, error and fatal record
// becomes an event.

#include "qor/EventRecord.h"
#include "server/foundation/logging/ILogSink.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QorCore {

class IEventService : public QorLogger::ILogSink {
 public:
  ~IEventService() override = default;

  virtual void AddInformationEvent(const std::string& message) = 0;
  virtual void AddWarningEvent(const std::string& message) = 0;
  virtual void AddErrorEvent(const std::string& message) = 0;
  // The events whose sequence number is greater than `after`, in ascending
  // order, at most `limit` of them and at most a page of 10,000 (0: none; a
  // negative limit, -1 for "all": a whole page). A client pages through the
  // log by passing the largest sequence number it has seen (64 bits, like the
  // sequence numbers themselves).
  virtual std::vector<QorDataStructs::EventRecord> ListEvents(int64_t after, int32_t limit) = 0;
};

}  // namespace QorCore
