/*
 * Exercises an event log kept in a SQLite file: the byte layout and bounded texts of its records,
 * numbering, paging, use as a sink of the logger, and failures when the file is damaged or locked.
 * The fixture tests open an EventService on a database in a temporary directory, add events
 * directly or through a LogWriter, and read them back with ListEvents, so sequence numbers and
 * texts carry the assertions. Lock tests hold an exclusive transaction on a second SQLite
 * connection. The commit-counting test blocks the logger's delivery with a second sink, which
 * makes the size of the next delivery predictable.
 */
#include "server/foundation/events/EventService.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/sqlite/SqLiteException.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

using QorCore::EventService;
using QorDataStructs::EventRecord;
using QorDataStructs::EventType;

namespace {

// Its 56 bytes matter to the expected lengths below: a cut message keeps at most 966 bytes of
// text, and 966 + 56 = 1022.
const std::string TooLongNotice = "...\nEvent message is too long. See log for full details.";

// GoogleTest builds a new fixture object for each test, so no test sees another's database and
// expected numbers can start at 1.
class EventServiceTest : public ::testing::Test {
 protected:
  // No test creates the "events" directory before opening this path, so the service has to cope
  // with a missing parent.
  std::string DatabasePath() const { return (dir_ / "events" / "events.db").string(); }

  // The limit of 1000 lies far above what the callers store, so an unexpected extra event shows up
  // in their size checks.
  std::vector<EventRecord> All(EventService& service) { return service.ListEvents(0, 1000); }

  // Destroyed after the test body returns, hence after the services and connections that are local
  // to it.
  QorTest::TempDirectory dir_;
};

// Takes the "YYYY-MM-DD hh:mm:ss[.fraction]" form; a fraction of ".5" is half a second, not five
// microseconds.
boost::posix_time::ptime At(const char* text) { return boost::posix_time::time_from_string(text); }

}  // namespace

TEST(EventRecord, LayoutAndBoundedTexts) {
  // The offsets used below add up to this size: number at 0 to 7, timestamp at 8 to 71, type at 72
  // to 75, message at 76 to 1099, so 8 + 64 + 4 + 1024 = 1100 with no padding.
  static_assert(sizeof(EventRecord) == 1100);
  // Both texts are longer than their fields: 100 characters are cut to 63 and 2000 to 1023, which
  // leaves one byte each for the terminator.
  const EventRecord record = EventRecord::Make(7, std::string(100, 't'), 2, std::string(2000, 'm'));
  // The braces copy the field into a temporary first. EXPECT_EQ takes its arguments by reference,
  // and a reference can't bind to a field of a packed struct.
  EXPECT_EQ(int64_t{record.SequenceNumber}, 7);
  EXPECT_EQ(record.GetTimestamp(), std::string(63, 't'));
  EXPECT_EQ(record.GetMessage(), std::string(1023, 'm'));
  EXPECT_EQ(record.Timestamp[63], '\0');
  EXPECT_EQ(record.Message[1023], '\0');

  const EventRecord small = EventRecord::Make(1, "ts", 0, "hi");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&small);
  // "ts" fills bytes 8 and 9, so the rest of the timestamp field starts at 10; likewise "hi" fills
  // 76 and 77 and the check goes on from 78.
  for (size_t i = 8 + 2; i < 72; ++i) ASSERT_EQ(bytes[i], 0) << i;  // zero after the terminator
  for (size_t i = 76 + 2; i < sizeof(EventRecord); ++i) ASSERT_EQ(bytes[i], 0) << i;
  // Starts at -1 so that the expected zero can only come from the record's bytes.
  int32_t type = -1;
  std::memcpy(&type, bytes + 72, 4);
  EXPECT_EQ(type, 0);
}

TEST(EventServiceStatic, TimestampsShowMicrosecondsOnlyWhenThereAreAny) {
  // The fraction is printed with all six digits, so 123 microseconds become ".000123"; the second
  // case has no fraction and no dot.
  EXPECT_EQ(EventService::FormatTimestamp(At("2021-03-04 05:06:07.000123")), "2021-03-04T05:06:07.000123");
  EXPECT_EQ(EventService::FormatTimestamp(At("2021-03-04 05:06:07")), "2021-03-04T05:06:07");
}

TEST(EventServiceStatic, LongMessagesAreCutWithANotice) {
  EXPECT_EQ(TooLongNotice.size(), 56u);
  // 1023 bytes are the longest text that fits the message field beside its terminator, so this one
  // must come back untouched and 1024 is the first length to be cut.
  const std::string fits(1023, 'a');
  EXPECT_EQ(EventService::FitMessage(fits), fits);
  const std::string cut = EventService::FitMessage(std::string(1024, 'b'));
  // 966 bytes of text and the 56 of the notice give 1022, one less than the field could hold.
  EXPECT_EQ(cut, std::string(966, 'b') + TooLongNotice);
  EXPECT_EQ(cut.size(), 1022u);
  // A two-byte character straddling the cut is dropped whole, never halved.
  const std::string utf8 = std::string(965, 'c') + "\xC3\xA9" + std::string(100, 'd');
  // The character takes bytes 965 and 966. Keeping 966 bytes would leave its first half alone, so
  // the text ends at 965 and the result is one byte shorter than in the case above.
  EXPECT_EQ(EventService::FitMessage(utf8), std::string(965, 'c') + TooLongNotice);
}

TEST_F(EventServiceTest, EventsAreStoredListedAndPaged) {
  EventService service(DatabasePath());
  // Opening a path with no file yields an empty log rather than an error.
  EXPECT_TRUE(All(service).empty());
  service.AddInformationEvent("Storage service started.");
  // Quotes and SQL inside a message must come back as plain text; if they were spliced into a
  // statement, the insert would break or the table would go.
  service.AddWarningEvent("it's a 'quoted' warning; DROP TABLE Events; --");
  service.AddErrorEvent(std::string(1024, 'e'));

  const auto events = All(service);
  ASSERT_EQ(events.size(), 3u);
  // Numbers start at 1, which lets a client ask for everything with `after` 0.
  EXPECT_EQ(int64_t{events[0].SequenceNumber}, 1);
  EXPECT_EQ(int32_t{events[0].Type}, 0);
  EXPECT_EQ(events[0].GetMessage(), "Storage service started.");
  EXPECT_EQ(int32_t{events[1].Type}, 1);
  EXPECT_EQ(events[1].GetMessage(), "it's a 'quoted' warning; DROP TABLE Events; --");
  EXPECT_EQ(int32_t{events[2].Type}, 2);
  EXPECT_EQ(events[2].GetMessage(), std::string(966, 'e') + TooLongNotice);
  // 19 characters is the length without a fraction. The current time nearly always adds one, so
  // the length can't be pinned to a single value.
  EXPECT_EQ(events[0].GetTimestamp().size() >= 19, true);
  EXPECT_EQ(events[0].GetTimestamp()[10], 'T');

  // `after` is exclusive: the page starts with the first number greater than it.
  struct Page {
    int32_t after;
    int32_t limit;
    std::vector<int64_t> numbers;
  };
  // With events 1 to 3 stored, {2, 10} gives just 3, {3, 10} is past the end and gives nothing,
  // and {-5, 1} starts at 1 because no number lies at or below -5.
  const Page pages[] = {
      {0, 2, {1, 2}}, {2, 10, {3}}, {3, 10, {}}, {0, 0, {}}, {-5, 1, {1}},
      // A negative count asks for everything after `after` (a page at most).
      {0, -1, {1, 2, 3}}, {1, -1, {2, 3}}, {0, INT32_MIN, {1, 2, 3}}, {0, INT32_MAX, {1, 2, 3}},
  };
  for (const auto& page : pages) {
    std::vector<int64_t> numbers;
    for (const auto& event : service.ListEvents(page.after, page.limit)) numbers.push_back(int64_t{event.SequenceNumber});
    EXPECT_EQ(numbers, page.numbers) << "after " << page.after << " limit " << page.limit;
  }
}

TEST_F(EventServiceTest, NumberingContinuesAfterReopening) {
  {
    // The inner scope closes this service before the second one opens the same file.
    EventService service(DatabasePath());
    service.AddInformationEvent("first");
    service.AddInformationEvent("second");
  }
  EventService service(DatabasePath());
  service.AddInformationEvent("third");
  const auto events = All(service);
  ASSERT_EQ(events.size(), 3u);
  // Two events from the first service and one from the second: the count is carried by the
  // database, not by the object.
  EXPECT_EQ(int64_t{events[2].SequenceNumber}, 3);
  EXPECT_EQ(events[0].GetMessage(), "first");
}

TEST_F(EventServiceTest, AsALogSinkWarningsAndErrorsBecomeEvents) {
  EventService service(DatabasePath());
  // Fields not set here keep their defaults.
  QorLogger::LoggerConfiguration configuration;
  configuration.fileNamePattern = (dir_ / "logs" / "qor_%N.log").string();
  QorLogger::LogWriter::CreateInstance(configuration);
  // The writer gets the address of a local service, so it must be destroyed before the service is.
  // DestroyInstance below sees to that and also has to precede the listing, as records may still
  // sit in the queue until then.
  QorLogger::LogWriter::GetInstance()->AddSink(&service);
  using QorLogger::LogSeverity;
  // One record per severity. The first three must leave no event; Warning becomes type 1, while
  // Error and Fatal share type 2.
  const std::pair<LogSeverity, const char*> records[] = {
      {LogSeverity::Trace, "trace"}, {LogSeverity::Debug, "debug"}, {LogSeverity::Info, "info"},
      {LogSeverity::Warning, "warning"}, {LogSeverity::Error, "error"}, {LogSeverity::Fatal, "fatal"},
  };
  for (const auto& [severity, text] : records) {
    QOR_LOG(QorLogger::LogService::DataWritingService, severity, "%s", text);
  }
  QorLogger::LogWriter::DestroyInstance();  // delivers everything queued

  const auto events = All(service);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].GetMessage(), "warning");
  EXPECT_EQ(int32_t{events[0].Type}, 1);
  EXPECT_EQ(events[1].GetMessage(), "error");
  EXPECT_EQ(int32_t{events[1].Type}, 2);
  EXPECT_EQ(events[2].GetMessage(), "fatal");
  EXPECT_EQ(int32_t{events[2].Type}, 2);
}

TEST_F(EventServiceTest, ALogRecordKeepsItsOwnTimeStamp) {
  EventService service(DatabasePath());
  // Calls the sink directly with a record stamped in the past, so the stored time can't be
  // confused with the time of writing.
  service.Write(QorLogger::LogMessage(QorLogger::LogService::Unspecified, "Fn", QorLogger::LogSeverity::Error, "late",
                                      1, At("2020-01-02 03:04:05.5")));
  const auto events = All(service);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].GetTimestamp(), "2020-01-02T03:04:05.500000");
}

namespace {

// Holds the delivery of the first record it gets until released.
class EventServiceHoldingSink : public QorLogger::ILogSink {
 public:
  void Write(const QorLogger::LogMessage&) override {
    // Waiting on the condition gives the mutex up, which lets WaitUntilHolding and Release get in
    // while the delivery is stuck here.
    std::unique_lock lock(mutex_);
    // Later records pass straight through, since the flag is never cleared.
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void WaitUntilHolding() {
    std::unique_lock lock(mutex_);
    // The predicate covers the case where the record arrived before this call: the flag is then
    // already set and the wait ends at once.
    changed_.wait(lock, [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the waiting Write can't miss the change between its test and its
    // sleep.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace

// A storm of errors: the records that queue up while a delivery is under way
// reach the event log as the next delivery, in one commit, all of them and
// in their order.
TEST_F(EventServiceTest, AStormOfErrorsIsStoredInOneCommitPerDelivery) {
  EventService service(DatabasePath());
  // Declared outside the writer's block, like the service, because the writer still delivers to
  // both while it is being destroyed.
  EventServiceHoldingSink holding;
  uint64_t commitsBefore = 0;
  {
    QorLogger::LoggerConfiguration configuration;
    configuration.fileNamePattern = (dir_ / "logs" / "qor_%N.log").string();
    QorLogger::LogWriter writer(configuration);
    writer.AddSink(&service);
    writer.AddSink(&holding);
    // An Info record makes no event; it merely gets a delivery going for the second sink to hold.
    writer.Write(QorLogger::LogService::Unspecified, "F", QorLogger::LogSeverity::Info, "start");
    holding.WaitUntilHolding();
    // Read while the delivery is stuck, so whatever the first record cost is already part of the
    // baseline.
    commitsBefore = service.GetCommitCount();
    for (int i = 0; i < 1000; ++i) {
      writer.Write(QorLogger::LogService::DataReadingService, "F", QorLogger::LogSeverity::Error,
                   "released id " + std::to_string(i));
    }
    // The held record is no longer counted. EXPECT rather than ASSERT matters: returning here
    // would skip Release, and the writer's destructor would wait for a delivery that is still
    // held.
    EXPECT_EQ(writer.GetQueuedCount(), 1000u);
    holding.Release();
  }  // the logger delivers the rest before it goes
  // A thousand errors, one commit: the whole backlog went into a single transaction.
  EXPECT_EQ(service.GetCommitCount() - commitsBefore, 1u);
  // Asks for more than the 1000 expected, so a record stored twice would show in the size.
  const auto events = service.ListEvents(0, 2000);
  ASSERT_EQ(events.size(), 1000u);
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].GetMessage(), "released id " + std::to_string(i));
    ASSERT_EQ(int32_t{events[i].Type}, 2);
  }
}

namespace {

// Another connection to the same file, as an administrator's query tool or a
// second server pointed at it would hold.
class EventServiceOtherConnection {
 public:
  explicit EventServiceOtherConnection(const std::string& path) {
    // EXPECT, because GoogleTest's fatal assertions return from the function and can't be used in
    // a constructor.
    EXPECT_EQ(sqlite3_open(path.c_str(), &connection_), SQLITE_OK);
  }
  // Closing also rolls back a transaction left open, so an early return from a test doesn't keep
  // the file locked.
  ~EventServiceOtherConnection() { sqlite3_close(connection_); }
  // A copy would close the same handle a second time.
  EventServiceOtherConnection(const EventServiceOtherConnection&) = delete;
  EventServiceOtherConnection& operator=(const EventServiceOtherConnection&) = delete;

  // A failed ASSERT here leaves just this function; the calling test runs on.
  void Run(const char* sql) { ASSERT_EQ(sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

 private:
  sqlite3* connection_ = nullptr;
};

// The SQLite result code of the SqLiteException `call` throws; -1 when it
// throws nothing.
template <typename Call>
int EventServiceSqliteFailureOf(Call&& call) {
  // Exceptions of other types are not caught, so they reach GoogleTest and fail the test instead
  // of passing for a result code.
  try {
    call();
  } catch (const QorMisc::SqLiteException& e) {
    return e.GetSqLiteErrorCode();
  }
  return -1;
}

}  // namespace

// A file that is no database, or one another program holds locked, must end
// the start with SQLite's error at once, never hang it or pass for an empty
// log.
TEST_F(EventServiceTest, ADamagedOrLockedDatabaseFailsTheOpeningWithItsSqliteError) {
  struct Case {
    const char* name;
    // Puts something unsuitable at the database path before the service opens it.
    std::function<void(const std::filesystem::path&)> prepare;
    int expected;
  };
  // 8192 bytes of 'x' lack the header of a SQLite file, so it opens but is refused as a database;
  // a directory at the path can't be opened as a file at all.
  const Case cases[] = {
      {"not a database", [](const auto& path) { QorTest::WriteWholeFile(path, std::string(8192, 'x')); },
       SQLITE_NOTADB},
      {"a directory", [](const auto& path) { std::filesystem::create_directories(path); }, SQLITE_CANTOPEN},
  };
  for (const auto& c : cases) {
    // The case name is part of the path, so the two cases don't meet.
    const std::filesystem::path path = dir_ / c.name / "events.db";
    std::filesystem::create_directories(path.parent_path());
    c.prepare(path);
    EXPECT_EQ(EventServiceSqliteFailureOf([&] { EventService service(path.string()); }), c.expected) << c.name;
  }

  { EventService(DatabasePath()).AddInformationEvent("before"); }
  EventServiceOtherConnection other(DatabasePath());
  // BEGIN EXCLUSIVE takes the lock at once, whereas a plain BEGIN would wait for the first
  // statement that needs one.
  other.Run("BEGIN EXCLUSIVE;");
  EXPECT_EQ(EventServiceSqliteFailureOf([&] { EventService service(DatabasePath()); }), SQLITE_BUSY);
  other.Run("ROLLBACK;");
  // With the lock gone the same file opens again and still holds its one event, so the failed
  // attempt did no harm.
  EventService service(DatabasePath());
  ASSERT_EQ(All(service).size(), 1u);
}

// While another program holds the database, every call fails at once and a
// delivery of the logger stores none of its records; once the lock is gone
// the log goes on where it stood.
TEST_F(EventServiceTest, WhileTheDatabaseIsLockedCallsFailAndStoreNothing) {
  EventService service(DatabasePath());
  service.AddInformationEvent("before");
  const QorLogger::LogMessage warning(QorLogger::LogService::Unspecified, "F", QorLogger::LogSeverity::Warning, "w", 1,
                                      At("2020-01-02 03:04:05"));
  const QorLogger::LogMessage error(QorLogger::LogService::Unspecified, "F", QorLogger::LogSeverity::Error, "e", 1,
                                    At("2020-01-02 03:04:06"));
  // The same two records are delivered during the lock and again after it, so anything left from
  // the failed attempt would show up as a duplicate.
  const QorLogger::LogMessage* const delivery[] = {&warning, &error};
  {
    EventServiceOtherConnection other(DatabasePath());
    other.Run("BEGIN EXCLUSIVE;");
    EXPECT_EQ(EventServiceSqliteFailureOf([&] { service.AddErrorEvent("during"); }), SQLITE_BUSY);
    EXPECT_EQ(EventServiceSqliteFailureOf([&] { service.WriteBatch(delivery); }), SQLITE_BUSY);
    // Reading fails too, not just writing.
    EXPECT_EQ(EventServiceSqliteFailureOf([&] { service.ListEvents(0, 10); }), SQLITE_BUSY);
    other.Run("ROLLBACK;");
  }
  EXPECT_TRUE(service.WriteBatch(delivery));
  std::vector<std::pair<int64_t, std::string>> listed;
  for (const auto& event : All(service)) listed.emplace_back(int64_t{event.SequenceNumber}, event.GetMessage());
  // The numbers run on without a gap: the failed calls used up none.
  const std::vector<std::pair<int64_t, std::string>> expected{{1, "before"}, {2, "w"}, {3, "e"}};
  EXPECT_EQ(listed, expected);
}

// A client paging through the log while events are added, one by one and a
// delivery at a time, gets every event exactly once and in order.
TEST_F(EventServiceTest, PagingWhileEventsAreAddedNeitherRepeatsNorSkips) {
  EventService service(DatabasePath());
  constexpr int Rounds = 50;
  const QorLogger::LogMessage record(QorLogger::LogService::Unspecified, "F", QorLogger::LogSeverity::Error, "batched",
                                     1, At("2020-01-02 03:04:05"));
  // Three pointers to one record: each delivery stores three events with the same text, so just
  // their numbers tell them apart.
  const std::vector<const QorLogger::LogMessage*> delivery(3, &record);
  std::thread single([&] {
    for (int i = 0; i < Rounds; ++i) service.AddWarningEvent("single");
  });
  std::thread batched([&] {
    for (int i = 0; i < Rounds; ++i) service.WriteBatch(delivery);
  });
  // Each round adds one single event and three batched ones: 50 * 4 = 200.
  constexpr size_t Total = Rounds * 4;
  std::vector<int64_t> seen;
  int64_t after = 0;
  while (seen.size() < Total) {
    // A page of 7 doesn't line up with deliveries of 3, so page ends fall inside deliveries as
    // well as between them.
    for (const auto& event : service.ListEvents(after, 7)) {
      seen.push_back(int64_t{event.SequenceNumber});
      // The last number seen is where the next page begins. An empty page leaves it alone and the
      // same question is asked again.
      after = int64_t{event.SequenceNumber};
    }
    // The writers may not have added the rest yet.
    if (seen.size() < Total) std::this_thread::yield();
  }
  single.join();
  batched.join();
  // Asked after both writers have ended, so an event beyond the 200 can't arrive later unnoticed.
  EXPECT_TRUE(service.ListEvents(after, 7).empty());
  ASSERT_EQ(seen.size(), Total);
  // The numbers must be exactly 1 to 200 in order; a repeat or a skipped one would shift
  // everything after it.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i + 1)) << i;
}
