#pragma once
// One event of the event log as ListEvents hands it to clients: 1100 bytes,
// packed, little-endian, zero-filled after each text's terminator.
//
//   offset  0  i64      SequenceNumber  row key in the Events table (0 while written)
//   offset  8  char[64] Timestamp       local time, ISO 8601 extended, zero-terminated
//   offset 72  i32      Type            EventType
//   offset 76  char[1024] Message       zero-terminated, at most 1023 bytes
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace QorDataStructs {

enum class EventType : int32_t {
  Information = 0,
  Warning = 1,
  Error = 2,
};

#pragma pack(push, 1)
struct EventRecord {
  int64_t SequenceNumber;
  char Timestamp[64];
  int32_t Type;
  char Message[1024];

  // A zero-filled record with the fields set; texts longer than their field
  // (63 and 1023 bytes) are cut so the terminator always fits.
  static EventRecord Make(int64_t sequenceNumber, std::string_view timestamp, int32_t type, std::string_view message) {
    EventRecord record;
    std::memset(&record, 0, sizeof(record));
    record.SequenceNumber = sequenceNumber;
    CopyText(record.Timestamp, timestamp);
    record.Type = type;
    CopyText(record.Message, message);
    return record;
  }

  // The texts up to their terminator, never past their field.
  std::string_view GetTimestamp() const { return ReadText(Timestamp); }
  std::string_view GetMessage() const { return ReadText(Message); }

 private:
  template <size_t N>
  static void CopyText(char (&field)[N], std::string_view text) {
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
  }

  template <size_t N>
  static std::string_view ReadText(const char (&field)[N]) {
    const void* terminator = std::memchr(field, 0, N);
    return std::string_view(field, terminator == nullptr ? N : static_cast<const char*>(terminator) - field);
  }
};
#pragma pack(pop)

static_assert(sizeof(EventRecord) == 1100);
static_assert(offsetof(EventRecord, Timestamp) == 8);
static_assert(offsetof(EventRecord, Type) == 72);
static_assert(offsetof(EventRecord, Message) == 76);

}  // namespace QorDataStructs

typedef QorDataStructs::EventRecord QorEventRecord;
#else
#include <stdint.h>

#pragma pack(push, 1)
/* Type: 0 information, 1 warning, 2 error. */
typedef struct QorEventRecord {
  int64_t SequenceNumber;
  char Timestamp[64];
  int32_t Type;
  char Message[1024];
} QorEventRecord;
#pragma pack(pop)
_Static_assert(sizeof(QorEventRecord) == 1100, "QorEventRecord");
#endif
