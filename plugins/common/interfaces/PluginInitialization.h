#pragma once
// What the server hands a storage plug-in when it initialises it: its process
// logger and its global thread pool. The plug-in library has its own copies of
// both globals and attaches the host's through this record, so that its log
// records reach the server's log file and its parallel work runs on the
// server's pool.
//
// The server builds the record on its stack for the duration of one
// Initialize call; a plug-in that needs the logger later keeps its own copy of
// the shared pointer. The pool is not owned and outlives the plug-in's use of
// it (the host stops it only after uninitialising its plug-ins).

#include <memory>

namespace QorLogger {
class LogWriter;
}  // namespace QorLogger

namespace QorMisc::Concurrency {
class ThreadPool;
}  // namespace QorMisc::Concurrency

namespace QorPlugin {

class PluginInitialization {
 public:
  PluginInitialization() = default;
  PluginInitialization(std::shared_ptr<QorLogger::LogWriter> hostLogger, QorMisc::Concurrency::ThreadPool* hostPool)
      : logger(std::move(hostLogger)), globalThreadPool(hostPool) {}
  virtual ~PluginInitialization() = default;

  std::shared_ptr<QorLogger::LogWriter> logger;
  QorMisc::Concurrency::ThreadPool* globalThreadPool = nullptr;
};

}  // namespace QorPlugin
