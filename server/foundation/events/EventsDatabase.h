#pragma once
// The event log's SQLite database: one table "Events" whose SequenceNumber
// SQLite assigns on insert (one more than the largest, so numbering continues
// after a reopen). Events are never updated or deleted.
//
// Thread safety: one mutex serialises every statement and the close.
// Errors: SqLiteException (or the filesystem library's error when the
// directory cannot be made) from the constructor, InsertEvent and ListEvents.

#include "qor/EventRecord.h"
#include "server/foundation/sqlite/SQLiteDatabase.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace QorCore {

class EventsDatabase {
 public:
  // Opens (creating directory and file when missing) and creates the schema
  // when it is not there yet.
  explicit EventsDatabase(std::string path);
  virtual ~EventsDatabase();
  EventsDatabase(const EventsDatabase&) = delete;
  EventsDatabase& operator=(const EventsDatabase&) = delete;

  // Stores the record's Timestamp, Type and Message; its SequenceNumber is
  // not used.
  void InsertEvent(const QorDataStructs::EventRecord& record);
  // The most events one call hands out: a client pages on from the largest
  // sequence number it got.
  static constexpr int32_t MaxPage = 10000;

  // An event to store: what InsertEvent takes from a record.
  struct NewEvent {
    std::string Timestamp;
    int32_t Type = 0;
    std::string Message;
  };
  // Stores the events in their order in one transaction: all of them or,
  // when it fails, none.
  void InsertEvents(const std::vector<NewEvent>& events);
  // The events whose sequence number is greater than `after`, in ascending
  // order, at most `limit` of them and never more than MaxPage; a negative
  // limit (-1: "all") asks for a whole page, 0 for none.
  std::vector<QorDataStructs::EventRecord> ListEvents(int64_t after, int32_t limit);
  // Commits of the database since it was opened.
  uint64_t GetCommitCount() const { return database_.GetCommitCount(); }

 private:
  QorMisc::SQLiteDatabase database_;
  std::mutex mutex_;
};

}  // namespace QorCore
