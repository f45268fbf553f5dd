/*
 * Turns plain messages and log records into stored events. Single additions, Write included, meet
 * in AddEventAt, which formats the time, fits the text and inserts one record. WriteBatch applies
 * the same severity filter and formatting but gathers its events first and hands them to the
 * database in one call. Listing passes straight through, and the only state is the database
 * itself.
 */
#include "server/foundation/events/EventService.h"

#include "server/foundation/logging/LogMessage.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace QorCore {

namespace {

constexpr size_t MaxMessageLength = 1023;
constexpr size_t KeptPrefixLength = 966;
constexpr const char* TooLongNotice = "...\nEvent message is too long. See log for full details.";

}  // namespace

EventService::EventService(const std::string& eventsDatabasePath) : database_(eventsDatabasePath) {}

std::string EventService::FormatTimestamp(const boost::posix_time::ptime& timeStamp) {
  return boost::posix_time::to_iso_extended_string(timeStamp);
}

std::string EventService::FitMessage(const std::string& message) {
  // Sizes are in bytes. A message of 1023 passes unchanged; one of 1024 keeps 966 and gains the
  // 56-byte notice, 1022 in all. If a three-byte character occupies bytes 965 to 967, byte 966 is
  // a continuation byte, so the cut moves back to 965 and drops that character whole.
  if (message.size() <= MaxMessageLength) return message;
  size_t cut = KeptPrefixLength;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return message.substr(0, cut) + TooLongNotice;
}

void EventService::AddEventAt(QorDataStructs::EventType type, const boost::posix_time::ptime& timeStamp,
                              const std::string& message) {
  // The 0 only fills the record's sequence number; InsertEvent does not store it, and SQLite
  // assigns the real one.
  database_.InsertEvent(QorDataStructs::EventRecord::Make(0, FormatTimestamp(timeStamp), static_cast<int32_t>(type),
                                                          FitMessage(message)));
}

void EventService::AddEvent(QorDataStructs::EventType type, const std::string& message) {
  AddEventAt(type, boost::posix_time::microsec_clock::local_time(), message);
}

void EventService::AddInformationEvent(const std::string& message) {
  AddEvent(QorDataStructs::EventType::Information, message);
}

void EventService::AddWarningEvent(const std::string& message) { AddEvent(QorDataStructs::EventType::Warning, message); }

void EventService::AddErrorEvent(const std::string& message) { AddEvent(QorDataStructs::EventType::Error, message); }

namespace {

QorDataStructs::EventType EventServiceTypeOf(QorLogger::LogSeverity severity) {
  // Whatever is not Warning becomes Error, so callers must drop lower severities first, as Write
  // and WriteBatch do.
  return severity == QorLogger::LogSeverity::Warning ? QorDataStructs::EventType::Warning
                                                     : QorDataStructs::EventType::Error;
}

}  // namespace

void EventService::Write(const QorLogger::LogMessage& message) {
  if (message.GetSeverity() < QorLogger::LogSeverity::Warning) return;
  AddEventAt(EventServiceTypeOf(message.GetSeverity()), message.GetTimeStamp(), message.GetText());
}

bool EventService::WriteBatch(std::span<const QorLogger::LogMessage* const> messages) {
  std::vector<EventsDatabase::NewEvent> events;
  for (const QorLogger::LogMessage* message : messages) {
    // A batch with nothing at warning or above leaves the list empty, and InsertEvents then
    // returns without a transaction.
    if (message->GetSeverity() < QorLogger::LogSeverity::Warning) continue;
    events.push_back({FormatTimestamp(message->GetTimeStamp()), static_cast<int32_t>(EventServiceTypeOf(message->GetSeverity())),
                      FitMessage(message->GetText())});
  }
  database_.InsertEvents(events);
  // A failed insert leaves as an exception, not as false.
  return true;
}

std::vector<QorDataStructs::EventRecord> EventService::ListEvents(int64_t after, int32_t limit) {
  return database_.ListEvents(after, limit);
}

}  // namespace QorCore
