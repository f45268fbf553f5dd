/*
 * Keeps events in one SQLite table and reads them back in pages ordered by sequence number. The
 * constructor opens the database and ensures the schema before any other call can run; after that,
 * inserts, listing and the close take the same mutex. Rows are copied into self-contained records
 * while the query runs, so results stay usable after the lock is released.
 */
#include "server/foundation/events/EventsDatabase.h"

#include <sqlite3.h>

#include <algorithm>

namespace QorCore {

namespace {

std::string_view ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  // A SQL NULL arrives as a null pointer and reads as empty text.
  if (text == nullptr) return {};
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its byte count.
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

EventsDatabase::EventsDatabase(std::string path) : database_(std::move(path)) {
  database_.OpenDatabase();
  // INTEGER PRIMARY KEY makes the column an alias of SQLite's rowid, which is why the inserts can
  // leave it out.
  database_.ExecuteNonQuery(
      "CREATE TABLE IF NOT EXISTS Events (SequenceNumber INTEGER PRIMARY KEY, Timestamp TEXT, Type INTEGER, "
      "Message TEXT);");
  database_.ExecuteNonQuery("CREATE UNIQUE INDEX IF NOT EXISTS IdxEventsSequenceNumber ON Events(SequenceNumber);");
}

EventsDatabase::~EventsDatabase() {
  std::lock_guard lock(mutex_);
  database_.CloseDatabase();
}

void EventsDatabase::InsertEvent(const QorDataStructs::EventRecord& record) {
  const QorMisc::SQLiteParameters values{record.GetTimestamp(), record.Type, record.GetMessage()};
  std::lock_guard lock(mutex_);
  database_.ExecuteNonQuery("INSERT INTO Events (Timestamp, Type, Message) VALUES (?, ?, ?);", values);
}

void EventsDatabase::InsertEvents(const std::vector<NewEvent>& events) {
  if (events.empty()) return;
  std::lock_guard lock(mutex_);
  // One commit (one sync) for the whole batch: a storm of errors must not
  // cost a sync per event.
  database_.RunInTransaction([&] {
    QorMisc::SQLiteQuery insert = database_.Prepare("INSERT INTO Events (Timestamp, Type, Message) VALUES (?, ?, ?);");
    for (const NewEvent& event : events) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset, so the
      // reset must come before Bind on each pass.
      insert.Reset();
      insert.Bind({event.Timestamp, event.Type, event.Message});
      database_.StepUntilDone(insert);
    }
  });
}

std::vector<QorDataStructs::EventRecord> EventsDatabase::ListEvents(int64_t after, int32_t limit) {
  // A caller asking for everything (a negative count) gets it page by page:
  // an answer never holds the whole table at once.
  const int32_t pageSize = (limit < 0 || limit > MaxPage) ? MaxPage : limit;
  // Limits of -1 and 25000 both become 10000, 50 stays 50, and 0 yields no rows. A negative value
  // must not reach the query, because SQLite reads a negative LIMIT as unlimited.
  const QorMisc::SQLiteParameters values{after, pageSize};
  std::vector<QorDataStructs::EventRecord> events;
  std::lock_guard lock(mutex_);
  database_.ExecuteQuery(
      "SELECT SequenceNumber, Timestamp, Type, Message FROM Events WHERE SequenceNumber > ? ORDER BY SequenceNumber "
      "ASC LIMIT ?",
      values, [&](sqlite3_stmt* row) {
        // Make copies the text at once; the column pointers do not survive the step to the next
        // row.
        events.push_back(QorDataStructs::EventRecord::Make(sqlite3_column_int64(row, 0), ColumnText(row, 1),
                                                           sqlite3_column_int(row, 2), ColumnText(row, 3)));
      });
  return events;
}

}  // namespace QorCore
