#pragma once
// Installs a process logger for one test and collects every record it
// delivers. Finish() drains the logger and returns what arrived.

#include "server/foundation/logging/LogWriter.h"
#include "tests/support/TempDirectory.h"

#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

struct CapturedRecord {
  QorLogger::LogService service;
  std::string functionName;
  QorLogger::LogSeverity severity;
  std::string text;
};

class LogCapture : public QorLogger::ILogSink {
 public:
  LogCapture() {
    QorLogger::LoggerConfiguration configuration;
    configuration.fileNamePattern = (directory_.Path() / "qor_%Y-%m-%d.%N.log").string();
    QorLogger::LogWriter::CreateInstance(configuration);
    QorLogger::LogWriter::GetInstance()->AddSink(this);
  }
  ~LogCapture() override { Finish(); }

  void Write(const QorLogger::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    records_.push_back({message.GetService(), message.GetFunctionName(), message.GetSeverity(), message.GetText()});
  }

  // Removes the logger (delivering everything queued) and returns the records.
  std::vector<CapturedRecord> Finish() {
    // The logger's destructor delivers what is still queued, to this sink too.
    QorLogger::LogWriter::DestroyInstance();
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Records whose text contains `part`.
  static std::vector<CapturedRecord> Containing(const std::vector<CapturedRecord>& records, const std::string& part) {
    std::vector<CapturedRecord> found;
    for (const auto& record : records) {
      if (record.text.find(part) != std::string::npos) found.push_back(record);
    }
    return found;
  }

 private:
  TempDirectory directory_;
  std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace QorTest
