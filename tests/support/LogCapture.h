#pragma once
// Captures what a test makes the system log: installs a process logger
// (writing its file into a temporary directory) with this object as a sink,
// and collects every record delivered to it.
//
//   QorTest::LogCapture log;
//   ... run the code ...
//   EXPECT_EQ(log.Find("Failed to open").size(), 1u);
//
// Records() ends the logger, which delivers everything still queued, so call
// it (or Find, Texts) once the threads that log are done; records logged after
// that are dropped, as no logger is installed any more. Asking again returns
// the same records. The destructor ends the logger too.
//
// Test code only; needs qor_foundation in the test executable. One capture at
// a time: it replaces the process logger.

#include "server/foundation/logging/ILogSink.h"
#include "server/foundation/logging/LogMessage.h"
#include "server/foundation/logging/LogService.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/logging/LoggerConfiguration.h"
#include "tests/support/TempDirectory.h"

#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

class LogCapture : public QorLogger::ILogSink {
 public:
  struct Record {
    QorLogger::LogService service;
    // The logging function as QOR_FUNCTION_NAME names it, e.g. "QorMisc::File::~File".
    std::string functionName;
    QorLogger::LogSeverity severity;
    std::string text;
  };

  LogCapture() {
    QorLogger::LoggerConfiguration configuration;
    configuration.fileNamePattern = (directory_.Path() / "qor_%Y-%m-%d.%N.log").string();
    QorLogger::LogWriter::CreateInstance(configuration);
    QorLogger::LogWriter::GetInstance()->AddSink(this);
  }
  ~LogCapture() override { EndLogger(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Write(const QorLogger::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    records_.push_back({message.GetService(), message.GetFunctionName(), message.GetSeverity(), message.GetText()});
  }

  // Every record delivered, in the order logged; ends the logger first.
  std::vector<Record> Records() {
    EndLogger();
    std::lock_guard lock(mutex_);
    return records_;
  }

  // The records whose text contains `part`.
  std::vector<Record> Find(const std::string& part) { return Find(Records(), part); }
  static std::vector<Record> Find(const std::vector<Record>& records, const std::string& part) {
    std::vector<Record> found;
    for (const auto& record : records) {
      if (record.text.find(part) != std::string::npos) found.push_back(record);
    }
    return found;
  }

  // The texts of every record, in order.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (auto& record : Records()) texts.push_back(std::move(record.text));
    return texts;
  }

 private:
  // Delivers what is queued, to this sink too, and removes the logger.
  static void EndLogger() { QorLogger::LogWriter::DestroyInstance(); }

  TempDirectory directory_;
  std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace QorTest
