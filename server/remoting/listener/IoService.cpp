#include "server/remoting/listener/IoService.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <exception>

namespace QorRemoteServer {

namespace {

int ConcurrencyHint(uint32_t threadsCount) {
  if (threadsCount == 0) throw QorMisc::ArgumentException("ioThreadsCount");
  return static_cast<int>(threadsCount);
}

}  // namespace

IoService::IoService(uint32_t threadsCount, ThreadKind kind)
    : _ioContext(ConcurrencyHint(threadsCount)), _work(boost::asio::make_work_guard(_ioContext)) {
  _threads.reserve(threadsCount);
  try {
    for (uint32_t i = 0; i < threadsCount; ++i) _threads.emplace_back([this, kind] { ThreadBody(kind); });
  } catch (...) {
    Stop();
    throw;
  }
}

IoService::~IoService() { Stop(); }

void IoService::Stop() {
  _work.reset();
  _ioContext.stop();
  for (auto& thread : _threads) {
    if (thread.joinable()) thread.join();
  }
  _threads.clear();
}

void IoService::ThreadBody(ThreadKind kind) {
  if (kind == ThreadKind::NeverWait) QorLogger::LogWriter::SetThisThreadNeverWaits(true);
  for (;;) {
    try {
      _ioContext.run();
      return;
    } catch (const std::exception& e) {
      QOR_LOG(QorLogger::LogService::QorRemoteService, QorLogger::LogSeverity::Fatal, "IO Service run failed with %s",
              e.what());
    } catch (...) {
      QOR_LOG(QorLogger::LogService::QorRemoteService, QorLogger::LogSeverity::Fatal, "IO Service run failed with %s",
              "an unknown exception");
    }
  }
}

}  // namespace QorRemoteServer
