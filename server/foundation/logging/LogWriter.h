#pragma once
// The process logger. Writers only queue records; one writer thread hands them
// to the registered sinks and then appends them to a rotating text file
// (rotation at the configured size and daily at 00:00; files are never cleaned
// up). When the queue grows past its limit, the writing caller takes the whole
// queue as its batch and delivers it itself, so memory stays bounded.
//
// Threads that must never wait (the io threads that drive sockets, marked
// with SetThisThreadNeverWaits) never deliver: past the limit they wake the
// writer thread and return, and once the queue holds twice its limit their
// records are dropped and counted; the next batch taken from the queue ends
// with one warning record that tells how many were dropped. Every other
// thread keeps the rule above, so the queue stays bounded by twice its limit
// plus what the other threads add before one of them drains it.
//
// Deliveries: a batch leaves the queue under the queue mutex with a ticket,
// and batches are delivered strictly in ticket order, one at a time, so sinks
// and file see the records in queue order. The queue mutex is never held
// while a sink or the file does I/O: a writer that does not overflow the queue
// never waits for a delivery, however slow a sink is; only the caller that
// took an overflowing batch waits, for the deliveries before its own. A record
// logged by a thread while it delivers (a sink that logs) is only queued.
//
// Thread safety: every member may be called from any thread. GetInstance reads
// the process pointer without a lock: the process logger is created before its
// first user and destroyed after its last (the server does both under its start
// mutex). Lock order: delivery turn, sink-list mutex, file mutex; the queue
// mutex is taken alone.
//
// Failures of a sink or of the file never reach a writer and never end the
// writer thread: they are reported once into the file and delivery goes on.

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/FunctionName.h"
#include "server/foundation/logging/ILogSink.h"
#include "server/foundation/logging/LogMessage.h"
#include "server/foundation/logging/LogService.h"
#include "server/foundation/logging/LoggerConfiguration.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QorLogger {

using LogQueue = std::deque<std::shared_ptr<LogMessage>>;

class LogWriter {
 public:
  explicit LogWriter(const LoggerConfiguration& configuration);
  // Delivers every queued record before it returns.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Installs a new process logger; a previous one ends when its last holder
  // lets go.
  static void CreateInstance(const LoggerConfiguration& configuration);
  // Makes an existing logger this library's process logger: a plug-in shares
  // its host's logger this way. Null clears it.
  static void AttachInstance(std::shared_ptr<LogWriter> logger);
  static LogWriter* GetInstance();
  static std::shared_ptr<LogWriter> GetSharedInstance();
  static void DestroyInstance();

  // Marks the calling thread as one that never waits for the log (see
  // above), for every logger of the process, or clears the mark; returns the
  // mark it replaces. An io thread sets it once when it starts.
  static bool SetThisThreadNeverWaits(bool neverWaits);

  // True when a record of this severity would be kept; lets callers skip
  // formatting texts that would be dropped.
  bool IsEnabled(LogSeverity severity) const {
    return static_cast<int32_t>(severity) >= minimalSeverity_.load(std::memory_order_relaxed);
  }

  void Write(LogService service, const std::string& functionName, LogSeverity severity, std::string text);
  // Text: "Exception type: <type>\nException message: <what>\n" then, when the
  // caller text is not empty, the caller text and a newline.
  void WriteException(LogService service, const std::string& functionName, LogSeverity severity,
                      const std::string& callerText, const std::exception& e);

  // Records queued and not yet taken for delivery (diagnostics and tests).
  size_t GetQueuedCount();

  void SetMinimalSeverity(int32_t severity);
  void AddSink(ILogSink* sink);
  // Asserts that the sink was added.
  void RemoveSink(ILogSink* sink);

  // While the returned lock is held, no record reaches the file (the writer
  // thread waits). Used to copy the current log file consistently.
  std::unique_lock<std::mutex> LockFileWriting();

  // Delivers a batch to the sinks and the file, in queue order: first each
  // sink that takes whole batches (ILogSink::WriteBatch), then record by
  // record to the other sinks in registration order (a sink that throws for
  // a record keeps the sinks after it from that record) and to the file.
  void ProcessLogMessages(const LogQueue& batch);

 private:
  class FileSink;

  void Enqueue(std::shared_ptr<LogMessage> message);
  // Takes the whole queue as a batch with its ticket, ending it with the
  // record of the records dropped since the last batch, if any. Queue mutex
  // held.
  uint64_t TakeBatch(LogQueue& batch);
  void WriterLoop();
  // Waits for the batch's turn, delivers it (failures are reported into the
  // file, never thrown) and passes the turn on.
  void DeliverInTurn(uint64_t ticket, const LogQueue& batch);
  void WriteToFile(const LogMessage& message);
  void WriteFailureRecord(const std::string& text);

  std::unique_ptr<FileSink> file_;
  std::atomic<int32_t> minimalSeverity_;
  uint64_t queueLimit_;

  std::mutex queueMutex_;
  std::condition_variable queueCondition_;
  LogQueue queue_;
  bool stop_ = false;
  // The ticket of the next batch taken from the queue (queue mutex).
  uint64_t nextTicket_ = 0;
  // Records of threads that never wait dropped since the last batch (queue
  // mutex).
  uint64_t droppedRecords_ = 0;

  std::mutex turnMutex_;
  std::condition_variable turnCondition_;
  // The ticket whose batch is delivered now or next.
  uint64_t nowServing_ = 0;

  std::mutex sinksMutex_;
  std::vector<ILogSink*> _sinks;

  std::mutex fileMutex_;
  std::thread writer_;
};

// The readable run-time type name of an exception object.
std::string GetExceptionTypeName(const std::exception& e);

}  // namespace QorLogger

// Logging sites: test for the process logger, skip dropped severities before
// formatting, name the enclosing function.
#define QOR_LOG(service, severity, ...)                                                           \
  do {                                                                                            \
    if (auto* qorLogWriter_ = ::QorLogger::LogWriter::GetInstance();                              \
        qorLogWriter_ != nullptr && qorLogWriter_->IsEnabled(severity)) {                         \
      qorLogWriter_->Write(service, QOR_FUNCTION_NAME, severity, ::QorMisc::FormatString(__VA_ARGS__)); \
    }                                                                                             \
  } while (0)

// Inside a catch block: QOR_LOG_EXCEPTION(service, severity, e, "Failed to %s", what).
#define QOR_LOG_EXCEPTION(service, severity, exception, ...)                                     \
  do {                                                                                            \
    if (auto* qorLogWriter_ = ::QorLogger::LogWriter::GetInstance();                              \
        qorLogWriter_ != nullptr && qorLogWriter_->IsEnabled(severity)) {                         \
      qorLogWriter_->WriteException(service, QOR_FUNCTION_NAME, severity,                         \
                                    ::QorMisc::FormatString(__VA_ARGS__), exception);             \
    }                                                                                             \
  } while (0)
