/*
 * Drives the logger end to end and checks what comes out in two places: the log files it writes
 * under a temporary directory, and sinks that remember the records they were given. A test that
 * owns its writer keeps it in an inner block, because its destruction delivers what is still
 * queued; only after that block are the file and the sinks' plain fields read. Sinks are declared
 * before the writer so that they outlive it. Tests of the process-wide logger create and destroy
 * the instance instead, and the fixture destroys it again after each test. The last tests hold a
 * delivery on a condition variable, which fixes the interleaving of threads that would otherwise
 * be left to chance.
 */
#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/OnScopeExit.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace QorLogger;

namespace {

// Collects what reaches it; optionally throws for records with a given text.
class ProbeSink : public ILogSink {
 public:
  // An empty throwOn switches throwing off altogether, even for a record whose text is empty.
  explicit ProbeSink(std::string throwOn = {}) : throwOn_(std::move(throwOn)) {}
  void Write(const LogMessage& message) override {
    // Throws before anything is stored, so a record that broke this sink is missing from texts and
    // threads.
    if (!throwOn_.empty() && message.GetText() == throwOn_) throw std::runtime_error("sink broke");
    std::lock_guard lock(mutex_);
    texts.push_back(message.GetText());
    // The delivering thread tells a test whether the writer's own thread or the caller of Write
    // handed the record over.
    threads.push_back(std::this_thread::get_id());
  }
  // Copies under the lock, for reads while deliveries may still be running. Reading the public
  // fields directly needs every delivery to be over.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex_);
    return texts;
  }
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;

 private:
  std::string throwOn_;
  std::mutex mutex_;
};

class LogWriterTest : public ::testing::Test {
 protected:
  // The default limit lies well above the record counts of the tests that rely on it (3001 at the
  // most), so their Write calls do not overflow the queue.
  LoggerConfiguration Configuration(uint64_t queueLimit = 10000, uint64_t minimalSeverity = 0) const {
    LoggerConfiguration configuration;
    // Nothing here creates the logs directory; the writer has to. The first file gets 0 for %N, as
    // FileNameFollowsPattern checks.
    configuration.fileNamePattern = (dir_.Path() / "logs" / "qor_%Y-%m-%d.%N.log").string();
    configuration.queueLimit = queueLimit;
    configuration.minimalSeverity = minimalSeverity;
    return configuration;
  }

  // The content of the only log file; the logger must be gone by then.
  std::string LogFile() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() / "logs")) files.push_back(entry.path());
    // An EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns a string. The empty case therefore needs its own answer below.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : QorTest::ReadWholeFile(files.front());
  }

  // The content of the log file so far, empty while there is none.
  std::string LogFileOrEmpty() const {
    // With an error code the iterator of a directory that does not exist yet is simply at its end
    // instead of throwing, so this can be polled before the first record is written.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() / "logs", error)) {
      return QorTest::ReadWholeFile(entry.path());
    }
    return {};
  }

  // Runs even when an ASSERT has left the test early, so no process-wide logger leaks into the
  // next test. It also runs where no instance was created or where it is already gone.
  void TearDown() override { LogWriter::DestroyInstance(); }

  // Destroyed after TearDown, so the directory is still there while the process-wide logger writes
  // its last records.
  QorTest::TempDirectory dir_;
};

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The searched text must not be
// empty, or the position would not move on.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

}  // namespace

// "<severity> 2019-Jul-04 13:05:09[.123456] [thread id: N]" (fraction optional).
bool IsHeaderLine(const std::string& line, const std::string& severity) {
  // rfind with position 0 can only match at the start, so this is a prefix test. The space keeps a
  // longer word that begins with the severity from passing.
  if (line.rfind(severity + " ", 0) != 0) return false;
  const std::string rest = line.substr(severity.size() + 1);
  const auto threadAt = rest.find(" [thread id: ");
  if (threadAt == std::string::npos || rest.back() != ']') return false;
  const std::string stamp = rest.substr(0, threadAt);
  // "2019-Jul-04 13:05:09" has 20 characters; ".123456" adds 7 and makes 27.
  if (stamp.size() != 20 && stamp.size() != 27) return false;
  // In the shape d stands for a digit, M for an upper case and m for a lower case letter; other
  // characters must match themselves. A stamp of 20 characters is compared with the first 20 only,
  // which end before the dot.
  const std::string shape = "dddd-Mmm-dd dd:dd:dd.dddddd";
  for (size_t i = 0; i < stamp.size(); ++i) {
    const char c = stamp[i];
    const char s = shape[i];
    const bool ok = s == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                  : s == 'M' ? std::isupper(static_cast<unsigned char>(c)) != 0
                  : s == 'm' ? std::islower(static_cast<unsigned char>(c)) != 0
                             : c == s;
    if (!ok) return false;
  }
  // " [thread id: " is 13 characters long and the closing bracket is one more, hence 14. With the
  // id 4242 the rest is threadAt + 18 long, which leaves 4 characters.
  const std::string id = rest.substr(threadAt + 13, rest.size() - threadAt - 14);
  return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The step searches from start, which the body has already moved behind the newline just found.
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Text behind the last newline is not returned as a line, so a cut-off record shows up here and
  // not in the result.
  EXPECT_EQ(start, text.size()) << "file must end with a newline";
  return lines;
}

TEST_F(LogWriterTest, RecordLayoutInFile) {
  {
    LogWriter writer(Configuration());
    writer.Write(LogService::DataWritingService, "QorCore::DataWritingService::Write", LogSeverity::Error,
                 "Error code: 57");
    // ServicesCount is no real service: its record carries no bracketed service name before the
    // text.
    writer.Write(LogService::ServicesCount, "Fn", LogSeverity::Info, "bare text");
    // A severity without a name is written as its number, so the header begins with "7".
    writer.Write(LogService::Unspecified, "Fn", static_cast<LogSeverity>(7), "odd severity");
  }
  const auto lines = SplitLines(LogFile());
  // Three records of three lines each: header, function, text.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_TRUE(IsHeaderLine(lines[0], "error")) << lines[0];
  EXPECT_EQ(lines[1], "[QorCore::DataWritingService::Write]");
  EXPECT_EQ(lines[2], "[DataWritingService] Error code: 57");
  EXPECT_TRUE(IsHeaderLine(lines[3], "info")) << lines[3];
  EXPECT_EQ(lines[4], "[Fn]");
  EXPECT_EQ(lines[5], "bare text");
  EXPECT_TRUE(IsHeaderLine(lines[6], "7")) << lines[6];
  EXPECT_EQ(lines[8], "[Unspecified] odd severity");
}

TEST_F(LogWriterTest, ComposeIsExact) {
  // A fixed time and thread id make the whole composed text predictable, which the records that
  // pass through a running writer are not.
  const auto time = boost::posix_time::time_from_string("2019-07-04 13:05:09.123456");
  LogMessage message(LogService::WorkflowExecutionService, "QorCore::WorkflowExecutionService::CloseDedupedFile",
                     LogSeverity::Error, "Error code: QorDatastoreCorrupted(57)", 4242, time);
  EXPECT_EQ(message.Compose(),
            "error 2019-Jul-04 13:05:09.123456 [thread id: 4242]\n"
            "[QorCore::WorkflowExecutionService::CloseDedupedFile]\n"
            "[WorkflowExecutionService] Error code: QorDatastoreCorrupted(57)\n");
  // Boost leaves out the fraction when it is zero, which gives the shorter of the two stamps
  // IsHeaderLine accepts.
  LogMessage whole(LogService::Unspecified, "F", LogSeverity::Info, "t", 1,
                   boost::posix_time::time_from_string("2019-07-04 13:05:09"));
  EXPECT_EQ(whole.Compose(), "info 2019-Jul-04 13:05:09 [thread id: 1]\n[F]\n[Unspecified] t\n");
}

TEST_F(LogWriterTest, FileNameFollowsPattern) {
  { LogWriter writer(Configuration()); writer.Write(LogService::Unspecified, "F", LogSeverity::Info, "x"); }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() / "logs"))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  // qor_YYYY-MM-DD.0.log
  const std::string& name = names[0];
  // 4 characters for "qor_", 10 for the date and 6 for ".0.log" make 20. The fixed positions below
  // rest on this length, so it is asserted first.
  ASSERT_EQ(name.size(), 20u) << name;
  EXPECT_EQ(name.substr(0, 4), "qor_");
  EXPECT_EQ(name.substr(14), ".0.log");
  for (size_t i : {4u, 5u, 6u, 7u, 9u, 10u, 12u, 13u}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[i]))) << name;
  EXPECT_EQ(name[8], '-');
  EXPECT_EQ(name[11], '-');
}

TEST_F(LogWriterTest, MinimalSeverityDropsLowerRecords) {
  ProbeSink sink;
  {
    // Threshold 1 drops Trace and lets Debug through: a record whose severity equals the threshold
    // is kept.
    LogWriter writer(Configuration(10000, 1));
    writer.AddSink(&sink);
    writer.Write(LogService::Unspecified, "F", LogSeverity::Trace, "dropped");
    writer.Write(LogService::Unspecified, "F", LogSeverity::Debug, "kept");
    // The record "kept" may still be queued when the threshold rises; it is expected to arrive all
    // the same.
    writer.SetMinimalSeverity(3);
    writer.Write(LogService::Unspecified, "F", LogSeverity::Info, "dropped too");
    writer.Write(LogService::Unspecified, "F", LogSeverity::Warning, "kept too");
    EXPECT_FALSE(writer.IsEnabled(LogSeverity::Info));
  }
  EXPECT_EQ(sink.texts, (std::vector<std::string>{"kept", "kept too"}));
  const std::string file = LogFile();
  EXPECT_EQ(Count(file, "dropped"), 0u);
  // "kept" is also found inside "kept too", so the two surviving records give 2.
  EXPECT_EQ(Count(file, "kept"), 2u);
}

TEST_F(LogWriterTest, DestructionDeliversEverythingQueued) {
  ProbeSink sink;
  // 1000 + 1 + 999 = 2000 characters with a line break in the middle: a long text must arrive
  // uncut and with its break unchanged.
  const std::string longText = std::string(1000, 'a') + "\n" + std::string(999, 'b');
  {
    LogWriter writer(Configuration());
    writer.AddSink(&sink);
    for (int i = 0; i < 3000; ++i) writer.Write(LogService::Unspecified, "F", LogSeverity::Info, "r" + std::to_string(i));
    writer.Write(LogService::Unspecified, "F", LogSeverity::Info, longText);
  }
  ASSERT_EQ(sink.texts.size(), 3001u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(sink.texts[static_cast<size_t>(i)], "r" + std::to_string(i));
  const std::string file = LogFile();
  // The long record begins with an "a" after the service name, so only r0 to r2999 are counted.
  EXPECT_EQ(Count(file, "[Unspecified] r"), 3000u);
  EXPECT_NE(file.find("[Unspecified] " + longText + "\n"), std::string::npos);
}

TEST_F(LogWriterTest, OverfullQueueIsDrainedByTheWritingCaller) {
  ProbeSink sink;
  {
    // Limit 0: every record overflows the queue, so each Write delivers its own
    // record before returning.
    LogWriter writer(Configuration(0));
    writer.AddSink(&sink);
    for (int i = 0; i < 5; ++i) {
      writer.Write(LogService::Unspecified, "F", LogSeverity::Info, std::to_string(i));
      ASSERT_EQ(sink.Texts().size(), static_cast<size_t>(i + 1));
    }
    // Reading threads without the lock works here because each of the five deliveries ended before
    // its Write returned.
    for (const auto& id : sink.threads) EXPECT_EQ(id, std::this_thread::get_id());
  }
  // The counterpart: one record far below the limit is left to the writer's own thread, so the id
  // must differ from the caller's.
  ProbeSink background;
  {
    LogWriter writer(Configuration());
    writer.AddSink(&background);
    writer.Write(LogService::Unspecified, "F", LogSeverity::Info, "queued");
  }
  ASSERT_EQ(background.threads.size(), 1u);
  EXPECT_NE(background.threads[0], std::this_thread::get_id());
}

TEST_F(LogWriterTest, ThrowingSinkIsReportedAndLaterSinksSkipTheRecord) {
  ProbeSink thrower("bad");
  ProbeSink after;
  {
    LogWriter writer(Configuration());
    // Sinks are served in the order they were added. The throwing one has to come first for the
    // test to show that the exception keeps the record from the next.
    writer.AddSink(&thrower);
    writer.AddSink(&after);
    writer.Write(LogService::DedupeCacheService, "F", LogSeverity::Info, "good");
    writer.Write(LogService::DedupeCacheService, "F", LogSeverity::Info, "bad");
    writer.Write(LogService::DedupeCacheService, "F", LogSeverity::Info, "good again");
  }
  EXPECT_EQ(after.texts, (std::vector<std::string>{"good", "good again"}));
  const std::string file = LogFile();
  const auto failure = file.find(
      "[ProcessLogMessages]\n[Unspecified] Failed to send logs to one of the sinks. Exception message: sink broke\n");
  const auto record = file.find("[DedupeCacheService] bad\n");
  ASSERT_NE(failure, std::string::npos) << file;
  ASSERT_NE(record, std::string::npos);
  // The failure report stands before the record that caused it: the sinks are served first and the
  // record reaches the file afterwards, in spite of the failure.
  EXPECT_LT(failure, record);
  EXPECT_NE(file.find("[DedupeCacheService] good again\n"), std::string::npos);
  // Checks that the header above the report begins with "error". failure - 1 is the newline that
  // ends the header, so the search from failure - 2 finds the newline before it, and one further
  // is the header's start. If the header opens the file, npos + 1 wraps to 0, which is its start
  // as well.
  EXPECT_EQ(file.rfind("error", failure), file.rfind('\n', failure - 2) + 1);
}

// A sink that throws something that is no std::exception must not end the
// writer thread either: the records after it still reach sinks and file.
TEST_F(LogWriterTest, SinkThrowingANonStandardValueKeepsTheWriterAlive) {
  class ThrowsValue : public ILogSink {
   public:
    void Write(const LogMessage& message) override {
      if (message.GetText() == "bad") throw 42;
    }
  } thrower;
  ProbeSink after;
  {
    LogWriter writer(Configuration());
    writer.AddSink(&thrower);
    writer.AddSink(&after);
    writer.Write(LogService::Unspecified, "F", LogSeverity::Info, "bad");
    // Wait until the writer thread has dealt with the bad record, so the next
    // one is delivered by the same thread in a later batch.
    ASSERT_TRUE(QorTest::Eventually([&] { return LogFileOrEmpty().find("[Unspecified] bad\n") != std::string::npos; }));
    writer.Write(LogService::Unspecified, "F", LogSeverity::Info, "after");
    EXPECT_TRUE(QorTest::Eventually([&] { return !after.Texts().empty(); }));
    EXPECT_EQ(after.Texts(), (std::vector<std::string>{"after"}));
  }
  // An int has no what(), so the report carries the fixed text "unknown exception" in place of a
  // message.
  const std::string file = LogFile();
  EXPECT_NE(file.find("[Unspecified] Failed to send logs to one of the sinks. Exception message: unknown exception\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("[Unspecified] after\n"), std::string::npos);
}

// A record that would take the current file to the rotation size starts a new
// file; every record lands whole in exactly one file.
TEST_F(LogWriterTest, FileRotatesAtTheConfiguredSize) {
  // With this text a record takes at least 261 bytes: 41 for the header line, 4 for "[F]", and 216
  // for the service name, the text with its number and the newline.
  const std::string text(200, 'r');
  {
    LoggerConfiguration configuration = Configuration();
    configuration.rotationSize = 1000;
    LogWriter writer(configuration);
    for (int i = 0; i < 10; ++i) writer.Write(LogService::Unspecified, "F", LogSeverity::Info, text + std::to_string(i));
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() / "logs")) files.push_back(entry.path());
  // Four records need at least 1044 bytes, so no more than three fit below 1000 and ten records
  // need at least four files. The check asks for three and so leaves some room.
  EXPECT_GE(files.size(), 3u);
  std::string all;
  for (const auto& path : files) {
    const std::string content = QorTest::ReadWholeFile(path);
    EXPECT_LT(content.size(), 1000u) << path;
    EXPECT_TRUE(path.filename().string().starts_with("qor_")) << path;
    all += content;
  }
  // The directory iterator gives no particular order, so the joined text is only searched for each
  // record, not compared in sequence. The newline proves that the end of the record arrived too.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Count(all, text + std::to_string(i) + "\n"), 1u) << i;
}

TEST_F(LogWriterTest, AFileCapKeepsTheNewestFilesWithinRotationSizeTimesFiles) {
  const std::string text(200, 'c');
  const auto logs = dir_.Path() / "logs";
  // A file an earlier run left counts against the cap as well.
  std::filesystem::create_directories(logs);
  // Oldest by the date in its name and by its write time, so it must be the first to go by either
  // measure.
  QorTest::WriteWholeFile(logs / "qor_2000-01-01.0.log", std::string(900, 'o'));
  {
    LoggerConfiguration configuration = Configuration();
    configuration.rotationSize = 1000;
    configuration.maxFiles = 3;
    LogWriter writer(configuration);
    // At no more than three records per file, 40 records need at least 14 files, so the cap of 3
    // has to remove files again and again during the run.
    for (int i = 0; i < 40; ++i) writer.Write(LogService::Unspecified, "F", LogSeverity::Info, text + std::to_string(i));
  }
  std::vector<std::filesystem::path> files;
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    files.push_back(entry.path());
    bytes += entry.file_size();
  }
  EXPECT_LE(files.size(), 3u);
  EXPECT_LE(bytes, 3000u);
  EXPECT_FALSE(std::filesystem::exists(logs / "qor_2000-01-01.0.log"));
  std::string all;
  for (const auto& path : files) all += QorTest::ReadWholeFile(path);
  EXPECT_EQ(Count(all, text + "39\n"), 1u);
  // Matches record 0 only: in record 10 a "1" stands between the 200 letters and the "0".
  EXPECT_EQ(Count(all, text + "0\n"), 0u);
}

TEST_F(LogWriterTest, WriteExceptionDescribesTheError) {
  ProbeSink sink;
  {
    LogWriter writer(Configuration());
    writer.AddSink(&sink);
    writer.WriteException(LogService::Unspecified, "F", LogSeverity::Error, "while testing",
                          std::runtime_error("boom"));
    // An empty context adds no line of its own, so the text ends right after the exception
    // message.
    writer.WriteException(LogService::Unspecified, "F", LogSeverity::Error, "", std::logic_error("bang"));
  }
  ASSERT_EQ(sink.texts.size(), 2u);
  EXPECT_EQ(sink.texts[0], "Exception type: std::runtime_error\nException message: boom\nwhile testing\n");
  EXPECT_EQ(sink.texts[1], "Exception type: std::logic_error\nException message: bang\n");
}

TEST_F(LogWriterTest, ProcessLoggerLifecycleAndAssertionRecord) {
  // Holds only because each earlier test in the process has destroyed its instance, which TearDown
  // sees to.
  EXPECT_EQ(LogWriter::GetInstance(), nullptr);
  LogWriter::CreateInstance(Configuration());
  ASSERT_NE(LogWriter::GetInstance(), nullptr);
  // Not added to the logger, so RemoveSink fails its assertion. That assertion both throws and
  // leaves a record in the log.
  ProbeSink never;
  try {
    LogWriter::GetInstance()->RemoveSink(&never);
    FAIL();
  } catch (const AssertionFailedException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("it != std::end(_sinks)\n", 0), 0u);
  }
  int x = 1;
  EXPECT_THROW(QOR_ASSERT(x == 2), AssertionFailedException);
  // The file is complete only once the logger is gone, so it must be destroyed before LogFile is
  // called.
  LogWriter::DestroyInstance();
  EXPECT_EQ(LogWriter::GetInstance(), nullptr);

  const std::string file = LogFile();
  // One record for the assertion inside RemoveSink and one for the assertion in this test.
  EXPECT_EQ(Count(file, "fatal "), 2u);
  EXPECT_NE(file.find("[QorLogger::LogWriter::RemoveSink]\n[Assertion] Assertion failed: it != std::end(_sinks)\n"),
            std::string::npos)
      << file;
  // Google Test turns a test into a class named after suite and test, with the body in TestBody.
  // Renaming the test changes this expected text.
  EXPECT_NE(file.find("[LogWriterTest_ProcessLoggerLifecycleAndAssertionRecord_Test::TestBody]\n[Assertion] "
                      "Assertion failed: x == 2\n"),
            std::string::npos)
      << file;
}

TEST_F(LogWriterTest, MacroFormatsAndNamesTheFunction) {
  LogWriter::CreateInstance(Configuration());
  ProbeSink sink;
  LogWriter::GetInstance()->AddSink(&sink);
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Datastore %llu of %s", 5ull, "x");
  QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, std::runtime_error("e"), "Failed %d", 1);
  // The sink lives on this test's stack, so it must be unregistered before it goes out of scope.
  // The checks below use the file alone.
  LogWriter::GetInstance()->RemoveSink(&sink);  // waits for the batch in progress
  LogWriter::DestroyInstance();
  const std::string file = LogFile();
  EXPECT_NE(file.find("[LogWriterTest_MacroFormatsAndNamesTheFunction_Test::TestBody]\n[Unspecified] Datastore 5 of x\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("Exception message: e\nFailed 1\n"), std::string::npos);
}

namespace {

// A sink that holds the delivery of one record until released: a sink that
// is slow on purpose.
class LogWriterHoldingSink : public ILogSink {
 public:
  explicit LogWriterHoldingSink(std::string holdOn) : holdOn_(std::move(holdOn)) {}
  void Write(const LogMessage& message) override {
    std::unique_lock lock(mutex_);
    // Stored before the wait, so the held record already shows in Texts while its delivery is
    // still stuck.
    texts_.push_back(message.GetText());
    if (message.GetText() != holdOn_) return;
    held_ = true;
    changed_.notify_all();
    // Waiting gives the mutex up, which lets Texts and Release run meanwhile. released_ is not
    // reset, so after one Release nothing is held any more.
    changed_.wait(lock, [this] { return released_; });
  }
  void WaitUntilHolding() {
    std::unique_lock lock(mutex_);
    // The flag makes the order irrelevant: if the record was held before this call, the wait ends
    // at once although the notification has passed.
    changed_.wait(lock, [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    // Both waits share one condition variable, each with its own flag, so everyone is woken and
    // checks for itself.
    changed_.notify_all();
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  const std::string holdOn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::string> texts_;
};

}  // namespace

// While a sink takes its time over a delivery (the writer thread's, and
// behind it the batch of a caller that overflowed the queue), other threads
// go on logging without waiting for it; every record still arrives, in
// order.
TEST_F(LogWriterTest, AWriterNeverWaitsForASlowSink) {
  LogWriterHoldingSink slow("held");
  {
    LogWriter writer(Configuration(2));
    writer.AddSink(&slow);
    auto write = [&writer](const std::string& text) {
      writer.Write(LogService::Unspecified, "F", LogSeverity::Error, text);
    };
    auto finished = [](std::future<void>& task) {
      return task.wait_for(QorTest::kPatience) == std::future_status::ready;
    };
    write("held");
    // Only now is "held" certain to be out of the queue. Were it still queued, it would count
    // towards the limit of 2 and an earlier record would overflow.
    slow.WaitUntilHolding();
    // Declared before the scope guard because locals are destroyed in reverse order: the guard
    // releases the sink first, and then the futures from std::async block until their tasks are
    // done. The other way round a failed ASSERT would hang here.
    std::future<void> overflowing;
    std::future<bool> drained;
    std::future<void> others;
    // However the checks below end, the sink lets go before the tasks and
    // the logger are waited for.
    QorMisc::OnScopeExit release([&] { slow.Release(); });

    // The writer thread is held: the queue fills, and the third record
    // overflows it; that caller takes the batch and waits for its turn.
    write("a0");
    write("a1");
    // a0 and a1 fill the queue to its limit of 2 and a2 makes it 3. The call blocks behind the
    // held delivery, so it needs a thread of its own.
    overflowing = std::async(std::launch::async, [&] { write("a2"); });
    // On a thread of its own: a locked queue would block the reader of the count.
    drained = std::async(std::launch::async,
                         [&] { return QorTest::Eventually([&] { return writer.GetQueuedCount() == 0; }); });
    ASSERT_EQ(drained.wait_for(QorTest::kPatience * 2), std::future_status::ready) << "the queue stayed locked";
    ASSERT_TRUE(drained.get()) << "the overflowing caller left records queued";

    // Started only once the queue is known to be empty: b0 and b1 then just reach the limit of 2,
    // and neither has to deliver a batch itself.
    others = std::async(std::launch::async, [&] {
      write("b0");
      write("b1");
    });
    EXPECT_TRUE(finished(others)) << "a writer waited for the slow sink";
    // A wait of zero only asks for the state: timeout means that the call with a2 is still waiting
    // for its turn.
    EXPECT_EQ(overflowing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the overflowing batch was delivered before the one ahead of it";
  }
  // The batch a0 to a2 left the queue before b0 and b1 entered it, so it must also be delivered
  // before them.
  EXPECT_EQ(slow.Texts(), (std::vector<std::string>{"held", "a0", "a1", "a2", "b0", "b1"}));
}

// A thread that must never wait (an io thread) never delivers a batch, not
// even when its record overflows the queue while a delivery is held up: it
// only queues, and once the queue holds twice its limit its records are
// dropped and counted. The count arrives as one warning after what was
// queued; every other record arrives, in order, from the writer thread.
TEST_F(LogWriterTest, AThreadThatNeverWaitsOnlyQueuesAndPastTheCeilingDropsAndCounts) {
  LogWriterHoldingSink slow("held");
  ProbeSink probe;
  // Set by the task and read after the block; waiting for the task's future puts the write before
  // the read.
  std::thread::id neverWaiting;
  {
    LogWriter writer(Configuration(2));
    writer.AddSink(&slow);
    writer.AddSink(&probe);
    writer.Write(LogService::Unspecified, "F", LogSeverity::Error, "held");
    slow.WaitUntilHolding();
    std::future<void> io;
    // However the checks below end, the sink lets go before the task and the
    // logger are waited for.
    QorMisc::OnScopeExit release([&] { slow.Release(); });

    // Six records past a held delivery with limit 2: four are queued, two
    // find the queue at its ceiling of four.
    io = std::async(std::launch::async, [&] {
      neverWaiting = std::this_thread::get_id();
      // The setting belongs to the thread and the call returns the previous one, which the guard
      // puts back however the task ends.
      const bool before = LogWriter::SetThisThreadNeverWaits(true);
      QorMisc::OnScopeExit restore([before] { LogWriter::SetThisThreadNeverWaits(before); });
      for (int i = 0; i < 6; ++i) writer.Write(LogService::Unspecified, "F", LogSeverity::Error, "io" + std::to_string(i));
    });
    // The sink is still held at this point, so the task can only finish if none of its six writes
    // waited for a delivery.
    ASSERT_EQ(io.wait_for(QorTest::kPatience), std::future_status::ready) << "the io thread waited for the log";
    // The held record has already left the queue and does not count: 2 * 2 = 4 leaves room for io0
    // to io3, while io4 and io5 are dropped.
    EXPECT_EQ(writer.GetQueuedCount(), 4u);
  }
  const std::vector<std::string> expected{"held", "io0", "io1", "io2", "io3",
                                          "Dropped 2 log records: the log queue was full and the threads that wrote "
                                          "them must not wait for it"};
  EXPECT_EQ(slow.Texts(), expected);
  for (const auto& id : probe.threads) EXPECT_NE(id, neverWaiting);
  const std::string file = LogFile();
  EXPECT_EQ(Count(file, "[Unspecified] io"), 4u);
  // The test itself writes with severity Error only, so the single warning in the file is the
  // notice about the dropped records.
  EXPECT_EQ(Count(file, "warning "), 1u);
}
