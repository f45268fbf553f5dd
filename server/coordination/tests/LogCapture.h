#pragma once
// Installs a process logger for one test and collects every record it writes.

#include "server/foundation/logging/LogMessage.h"
#include "server/foundation/logging/LogWriter.h"
#include "tests/support/TempDirectory.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

class LogCapture : public QorLogger::ILogSink {
 public:
  struct Record {
    QorLogger::LogService Service;
    QorLogger::LogSeverity Severity;
    std::string Function;
    std::string Text;
  };

  LogCapture() {
    QorLogger::LoggerConfiguration configuration;
    configuration.fileNamePattern = (directory_.Path() / "qor_%Y-%m-%d.%N.log").string();
    QorLogger::LogWriter::CreateInstance(configuration);
    QorLogger::LogWriter::GetInstance()->AddSink(this);
  }
  ~LogCapture() override { Flush(); }

  void Write(const QorLogger::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    records_.push_back({message.GetService(), message.GetSeverity(), message.GetFunctionName(), message.GetText()});
  }

  // Ends the logger, so that every record written so far has arrived; later
  // records are dropped. Call once the threads that log are done.
  std::vector<Record> Records() {
    Flush();
    std::lock_guard lock(mutex_);
    return records_;
  }

  // The records whose text contains `part`.
  std::vector<Record> Find(const std::string& part) {
    std::vector<Record> found;
    for (auto& record : Records()) {
      if (record.Text.find(part) != std::string::npos) found.push_back(record);
    }
    return found;
  }

 private:
  void Flush() { QorLogger::LogWriter::DestroyInstance(); }

  TempDirectory directory_;
  std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace QorTest
