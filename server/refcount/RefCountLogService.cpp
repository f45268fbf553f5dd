// The ref-count log service: construction, the processing thread, session
// directories and locks. Writing is in RefCountLogServiceWriting.cpp,
// applying in RefCountLogServiceProcessing.cpp.

#include "server/refcount/RefCountLogService.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <filesystem>
#include <stdexcept>

namespace QorCore {

namespace {

const boost::uuids::uuid kLogServiceNoSession{};

}  // namespace

RefCountLogService::RefCountLogService(const RefCountLogServiceConfig& config, const RefCountLogServices& services,
                                       std::chrono::milliseconds processingInterval)
    : _queueSize(config.QueueSize),
      _logsPath(config.LogsPath),
      _journal(config.LogsPath),
      _locationType(config.LogsLocationType()),
      _services(services),
      _processingInterval(processingInterval),
      _queue(config.QueueSize.Size, static_cast<QorMisc::ExecutionQueueType>(config.QueueSize.QueueType)) {
  Files().MakeSurePathExist(_logsPath, kLogServiceNoSession);
}

RefCountLogService::~RefCountLogService() {
  try {
    StopRefCountLogsProcessing();
  } catch (...) {
    // Joining cannot be retried; the thread is gone or never ran.
  }
  // Items still running use the registries; they end before those do.
  _queue.Stop();
}

QorMisc::Filesystem::IFileFactory& RefCountLogService::Files() const { return _services.LogFiles; }

void RefCountLogService::StartRefCountLogsProcessing() {
  // Replacing a running thread would end the process; one loop is enough.
  if (_processingThread.joinable()) return;
  _processingThread = std::thread([this] { RefCountLogsProcessingLoop(); });
}

void RefCountLogService::StopRefCountLogsProcessing() {
  {
    std::lock_guard lock(_stopMutex);
    _stopProcessing.exchange(true);
    _stopCondition.notify_all();
  }
  if (_processingThread.joinable()) _processingThread.join();
}

std::string RefCountLogService::GetSessionLogsDirectory(const boost::uuids::uuid& sessionId) const {
  return (std::filesystem::path(_logsPath) / boost::uuids::to_string(sessionId)).string();
}

boost::uuids::uuid RefCountLogService::GetSessionIdFromLogFilePath(const std::string& path) {
  const std::string directory = std::filesystem::path(path).parent_path().filename().string();
  // The generator accepts braces and a missing dash layout; a session
  // directory is named by the plain 36-character form only.
  if (directory.size() != 36) throw std::runtime_error("invalid uuid string");
  return boost::uuids::string_generator()(directory);
}

std::shared_ptr<ReadWriteLock> RefCountLogService::GetSessionLock(const boost::uuids::uuid& sessionId,
                                                                  bool createDirectory) {
  std::lock_guard lock(_sessionLocksMutex);
  const auto found = _sessionLocks.find(sessionId);
  if (found != _sessionLocks.end()) return found->second;
  // The directory first: a session whose lock exists is taken to have it.
  if (createDirectory) Files().MakeSurePathExist(GetSessionLogsDirectory(sessionId), sessionId);
  auto created = std::make_shared<ReadWriteLock>();
  _sessionLocks.emplace(sessionId, created);
  return created;
}

void RefCountLogService::RemoveSessionLock(const boost::uuids::uuid& sessionId) {
  std::lock_guard lock(_sessionLocksMutex);
  _sessionLocks.erase(sessionId);
}

void RefCountLogService::WaitForSessionFiles(const boost::uuids::uuid& sessionId) {
  std::unique_lock lock(_usageMutex);
  _filesReleased.wait(lock, [&] {
    for (const auto& [path, context] : _filesInUse) {
      if (context.SessionId == sessionId) return false;
    }
    return true;
  });
}

}  // namespace QorCore
