#include "server/foundation/logging/LogWriter.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace QorLogger {

namespace {

std::mutex g_instanceMutex;
std::shared_ptr<LogWriter> g_instance;
std::atomic<LogWriter*> g_instancePointer{nullptr};
// Set while the thread delivers a batch of some logger.
thread_local bool g_delivering = false;
// Set on threads that must never wait for the log.
thread_local bool g_neverWaits = false;

void LogWriterReportAssertion(const std::string& functionName, const std::string& text) {
  // Held for the write: a client library may replace its process logger
  // (InitLogging) while an assertion fails on another thread.
  if (const auto logger = LogWriter::GetSharedInstance(); logger != nullptr) {
    logger->Write(LogService::Assertion, functionName, LogSeverity::Fatal, text);
  }
}

}  // namespace

// The rotating text file, through boost.log. The boost.log core is one per
// process and shared by every logger in it, so each file sink only accepts the
// records of its own LogWriter (a constant attribute tags them).
class LogWriter::FileSink {
 public:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_file_backend>;

  explicit FileSink(const LoggerConfiguration& configuration) {
    namespace keywords = boost::log::keywords;
    namespace sinks = boost::log::sinks;
    namespace expr = boost::log::expressions;

    const std::filesystem::path pattern(configuration.fileNamePattern);
    if (pattern.has_parent_path()) {
      std::error_code ignored;
      std::filesystem::create_directories(pattern.parent_path(), ignored);
    }

    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = configuration.fileNamePattern,
        keywords::open_mode = std::ios_base::out | std::ios_base::app,
        keywords::rotation_size = configuration.rotationSize,
        keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        keywords::auto_newline_mode = sinks::insert_if_missing);
    backend->auto_flush(true);
    if (configuration.maxFiles > 0) {
      // The collector keeps the rotated files, the file being written is the
      // one more; files of earlier runs count too.
      const uint64_t kept = configuration.maxFiles - 1;
      const uint64_t keptBytes = kept != 0 && configuration.rotationSize > UINT64_MAX / kept
                                     ? UINT64_MAX
                                     : configuration.rotationSize * kept;
      backend->set_file_collector(sinks::file::make_collector(
          keywords::target = pattern.has_parent_path() ? pattern.parent_path().string() : std::string("."),
          keywords::max_size = keptBytes, keywords::max_files = kept));
      try {
        backend->scan_for_files();
      } catch (const std::exception&) {
        // A directory that cannot be listed holds no earlier files to count.
      }
    }

    const auto id = reinterpret_cast<uintptr_t>(this);
    const int threshold = static_cast<int>(configuration.minimalSeverity);
    sink_ = boost::make_shared<Sink>(backend);
    sink_->set_filter(expr::attr<uintptr_t>("QorLogWriter") == id && expr::attr<int>("Severity") >= threshold);
    logger_.add_attribute("QorLogWriter", boost::log::attributes::constant<uintptr_t>(id));
    boost::log::core::get()->add_sink(sink_);
  }

  ~FileSink() {
    boost::log::core::get()->remove_sink(sink_);
    try {
      sink_->flush();
    } catch (...) {
      // The file is going away; nothing left to report it to.
    }
  }

  void Write(int severity, const std::string& text) {
    boost::log::record record = logger_.open_record(boost::log::keywords::severity = severity);
    if (record) {
      boost::log::record_ostream stream(record);
      stream << text;
      stream.flush();
      logger_.push_record(std::move(record));
    }
  }

 private:
  boost::log::sources::severity_logger_mt<int> logger_;
  boost::shared_ptr<Sink> sink_;
};

LogWriter::LogWriter(const LoggerConfiguration& configuration)
    : file_(std::make_unique<FileSink>(configuration)),
      minimalSeverity_(static_cast<int32_t>(configuration.minimalSeverity)),
      queueLimit_(configuration.queueLimit) {
  writer_ = std::thread([this] { WriterLoop(); });
}

LogWriter::~LogWriter() {
  minimalSeverity_.store(static_cast<int32_t>(LogSeverity::Debug));
  {
    std::lock_guard lock(queueMutex_);
    stop_ = true;
  }
  queueCondition_.notify_all();
  writer_.join();
}

void LogWriter::CreateInstance(const LoggerConfiguration& configuration) {
  AttachInstance(std::make_shared<LogWriter>(configuration));
}

void LogWriter::AttachInstance(std::shared_ptr<LogWriter> logger) {
  // Failed assertions reach the process logger of the moment, none included.
  QorMisc::SetAssertionReporter(&LogWriterReportAssertion);
  std::shared_ptr<LogWriter> previous;
  std::lock_guard lock(g_instanceMutex);
  previous = std::move(g_instance);
  g_instance = std::move(logger);
  g_instancePointer.store(g_instance.get());
  // The previous logger (if this was its last holder) drains once the lock is
  // released, when `previous` goes out of scope.
}

LogWriter* LogWriter::GetInstance() { return g_instancePointer.load(std::memory_order_acquire); }

std::shared_ptr<LogWriter> LogWriter::GetSharedInstance() {
  std::lock_guard lock(g_instanceMutex);
  return g_instance;
}

void LogWriter::DestroyInstance() { AttachInstance(nullptr); }

void LogWriter::Write(LogService service, const std::string& functionName, LogSeverity severity, std::string text) {
  if (!IsEnabled(severity)) return;
  Enqueue(std::make_shared<LogMessage>(service, functionName, severity, std::move(text)));
}

void LogWriter::WriteException(LogService service, const std::string& functionName, LogSeverity severity,
                               const std::string& callerText, const std::exception& e) {
  if (!IsEnabled(severity)) return;
  std::string text = "Exception type: " + GetExceptionTypeName(e) + "\nException message: " + e.what() + "\n";
  if (!callerText.empty()) {
    text += callerText;
    text += '\n';
  }
  Enqueue(std::make_shared<LogMessage>(service, functionName, severity, std::move(text)));
}

size_t LogWriter::GetQueuedCount() {
  std::lock_guard lock(queueMutex_);
  return queue_.size();
}

void LogWriter::SetMinimalSeverity(int32_t severity) { minimalSeverity_.store(severity); }

void LogWriter::AddSink(ILogSink* sink) {
  std::lock_guard lock(sinksMutex_);
  _sinks.push_back(sink);
}

void LogWriter::RemoveSink(ILogSink* sink) {
  std::lock_guard lock(sinksMutex_);
  auto it = std::find(std::begin(_sinks), std::end(_sinks), sink);
  QOR_ASSERT_IN("QorLogger::LogWriter::RemoveSink", it != std::end(_sinks));
  _sinks.erase(it);
}

std::unique_lock<std::mutex> LogWriter::LockFileWriting() { return std::unique_lock(fileMutex_); }

bool LogWriter::SetThisThreadNeverWaits(bool neverWaits) { return std::exchange(g_neverWaits, neverWaits); }

void LogWriter::Enqueue(std::shared_ptr<LogMessage> message) {
  LogQueue batch;
  uint64_t ticket = 0;
  {
    std::unique_lock lock(queueMutex_);
    if (g_neverWaits) {
      // Neither the delivery nor a turn behind another one: an io thread
      // would hold every socket it drives meanwhile. Memory stays bounded by
      // the ceiling instead.
      const uint64_t ceiling = queueLimit_ > UINT64_MAX / 2 ? UINT64_MAX : std::max<uint64_t>(2 * queueLimit_, 1);
      if (queue_.size() >= ceiling) {
        ++droppedRecords_;
      } else {
        queue_.push_back(std::move(message));
      }
      lock.unlock();
      queueCondition_.notify_one();
      return;
    }
    queue_.push_back(std::move(message));
    // A thread that is delivering must not wait for a turn behind its own.
    if (queue_.size() <= queueLimit_ || g_delivering) {
      lock.unlock();
      queueCondition_.notify_one();
      return;
    }
    // Memory stays bounded: the writer that overflows the queue pays for the
    // delivery of what it took; the others go on queueing meanwhile.
    ticket = TakeBatch(batch);
  }
  DeliverInTurn(ticket, batch);
}

uint64_t LogWriter::TakeBatch(LogQueue& batch) {
  batch.swap(queue_);
  if (droppedRecords_ != 0) {
    batch.push_back(std::make_shared<LogMessage>(
        LogService::Unspecified, "QorLogger::LogWriter::Enqueue", LogSeverity::Warning,
        QorMisc::FormatString("Dropped %llu log records: the log queue was full and the threads that wrote them "
                              "must not wait for it",
                              static_cast<unsigned long long>(droppedRecords_))));
    droppedRecords_ = 0;
  }
  return nextTicket_++;
}

void LogWriter::WriterLoop() {
  for (;;) {
    LogQueue batch;
    uint64_t ticket = 0;
    {
      std::unique_lock lock(queueMutex_);
      queueCondition_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stop requested and everything taken
      ticket = TakeBatch(batch);
    }
    DeliverInTurn(ticket, batch);
  }
}

void LogWriter::DeliverInTurn(uint64_t ticket, const LogQueue& batch) {
  {
    std::unique_lock lock(turnMutex_);
    turnCondition_.wait(lock, [&] { return nowServing_ == ticket; });
  }
  g_delivering = true;
  try {
    ProcessLogMessages(batch);
  } catch (...) {
    // Only a failure while reporting a failure gets here; losing this batch
    // is better than losing the writer thread, the caller's request, or the
    // turn of every batch after it.
  }
  g_delivering = false;
  {
    std::lock_guard lock(turnMutex_);
    ++nowServing_;
  }
  turnCondition_.notify_all();
}

void LogWriter::ProcessLogMessages(const LogQueue& batch) {
  std::lock_guard sinksLock(sinksMutex_);
  std::vector<const LogMessage*> messages;
  messages.reserve(batch.size());
  for (const auto& message : batch) messages.push_back(message.get());
  std::vector<ILogSink*> recordSinks;
  for (ILogSink* sink : _sinks) {
    try {
      if (!sink->WriteBatch(messages)) recordSinks.push_back(sink);
    } catch (const std::exception& e) {
      WriteFailureRecord(
          QorMisc::FormatString("Failed to send logs to one of the sinks. Exception message: %s", e.what()));
    } catch (...) {
      WriteFailureRecord("Failed to send logs to one of the sinks. Exception message: unknown exception");
    }
  }
  for (const LogMessage* message : messages) {
    for (ILogSink* sink : recordSinks) {
      try {
        sink->Write(*message);
      } catch (const std::exception& e) {
        WriteFailureRecord(QorMisc::FormatString("Failed to send logs to one of the sinks. Exception message: %s",
                                                 e.what()));
        break;
      } catch (...) {
        WriteFailureRecord("Failed to send logs to one of the sinks. Exception message: unknown exception");
        break;
      }
    }
    try {
      WriteToFile(*message);
    } catch (const std::exception& e) {
      WriteFailureRecord(QorMisc::FormatString("Failed to send logs to file with exception %s", e.what()));
    }
  }
}

void LogWriter::WriteToFile(const LogMessage& message) {
  const std::string text = message.Compose();
  std::lock_guard fileLock(fileMutex_);
  file_->Write(static_cast<int>(message.GetSeverity()), text);
}

void LogWriter::WriteFailureRecord(const std::string& text) {
  WriteToFile(LogMessage(LogService::Unspecified, "ProcessLogMessages", LogSeverity::Error, text));
}

std::string GetExceptionTypeName(const std::exception& e) { return QorMisc::ReadableTypeName(typeid(e)); }

}  // namespace QorLogger
