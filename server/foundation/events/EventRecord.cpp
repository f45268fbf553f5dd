/*
 * Packs an event into fixed-size character arrays, cutting text that does not fit, and reads it
 * back as views into the record, which must outlive them.
 */
#include "server/foundation/events/EventRecord.h"

#include <algorithm>
#include <cstring>

namespace QorDataStructs {

namespace {

template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  // The last byte stays untouched: Make zeroed the record beforehand, so even cut text ends in a
  // zero.
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
}

template <size_t N>
std::string_view ReadText(const char (&field)[N]) {
  // Bounded by N, so a field without a zero byte still reads in bounds.
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

EventRecord EventRecord::Make(int64_t sequenceNumber, std::string_view timestamp, int32_t type,
                              std::string_view message) {
  EventRecord record;
  std::memset(&record, 0, sizeof(record));
  record.SequenceNumber = sequenceNumber;
  CopyText(record.Timestamp, timestamp);
  record.Type = type;
  CopyText(record.Message, message);
  return record;
}

std::string_view EventRecord::GetTimestamp() const { return ReadText(Timestamp); }

std::string_view EventRecord::GetMessage() const { return ReadText(Message); }

}  // namespace QorDataStructs
