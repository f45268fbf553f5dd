#pragma once
// The event log over its SQLite database (EventsDatabase).
//
// As a log sink, Write turns warning records into warning events and error
// and fatal records into error events, stamped with the record's own time;
// records below warning are ignored. The logger's function name and service
// are not part of the event. A delivery of the logger arrives through
// WriteBatch and is stored in one transaction (one sync for the batch, not
// one per event); a failed batch stores none of its events (the records stay
// in the log file).
//
// A message of 1024 bytes or more is stored as its first 966 bytes (fewer when
// that would split a UTF-8 character) followed by
// "...\nEvent message is too long. See log for full details.".
//
// Thread safety: all members may be called from any thread; the database
// serialises its statements. Errors: SqLiteException to the caller (for
// Write, to the logger, which reports it).

#include "server/foundation/events/EventsDatabase.h"
#include "server/foundation/events/IEventService.h"

#include <boost/date_time/posix_time/ptime.hpp>

namespace QorCore {

class EventService : public IEventService {
 public:
  // Opens or creates the database at `eventsDatabasePath`.
  explicit EventService(const std::string& eventsDatabasePath);
  ~EventService() override = default;

  void Write(const QorLogger::LogMessage& message) override;
  bool WriteBatch(std::span<const QorLogger::LogMessage* const> messages) override;
  void AddInformationEvent(const std::string& message) override;
  void AddWarningEvent(const std::string& message) override;
  void AddErrorEvent(const std::string& message) override;
  std::vector<QorDataStructs::EventRecord> ListEvents(int64_t after, int32_t limit) override;
  // Commits of the event database since it was opened.
  uint64_t GetCommitCount() const { return database_.GetCommitCount(); }

  // Stamps the current local time (microseconds).
  void AddEvent(QorDataStructs::EventType type, const std::string& message);
  void AddEventAt(QorDataStructs::EventType type, const boost::posix_time::ptime& timeStamp,
                  const std::string& message);

  // "2021-03-04T05:06:07.000123"; the fraction only when it is not zero.
  static std::string FormatTimestamp(const boost::posix_time::ptime& timeStamp);
  // The message as stored (cut when too long).
  static std::string FitMessage(const std::string& message);

 private:
  EventsDatabase database_;
};

}  // namespace QorCore
