#include "server/dedupecache/DedupeCacheServiceBuiltIn.h"

#include "server/config/IServiceConfiguration.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>

namespace QorCore {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteCommon::OverNetworkStructures::ResizeFinished;
using QorRemoteCommon::OverNetworkStructures::ResizeNone;
using QorRemoteCommon::OverNetworkStructures::ResizeReplacingFile;
using QorRemoteCommon::OverNetworkStructures::ResizeStarted;

DedupeCacheServiceBuiltIn::Configuration DedupeCacheServiceBuiltIn::Configuration::FromServiceConfiguration(
    const QorMisc::IServiceConfiguration& configuration) {
  Configuration result;
  result.CacheSize = configuration.GetBuiltInDedupeCacheSize();
  result.CacheDirectory = configuration.GetPersistBuiltInDedupeCachePath();
  result.PersistIntervalMinutes = configuration.GetPersistBuiltInDedupeCacheIntervalMinutes();
  return result;
}

std::string DedupeCacheServiceBuiltIn::JoinPath(const std::string& directory, const std::string& fileName) {
  if (directory.empty()) return fileName;
  if (directory.back() == '/') return directory + fileName;
  return directory + "/" + fileName;
}

DedupeCacheServiceBuiltIn::DedupeCacheServiceBuiltIn(const QorMisc::ExecutionQueueSize& queueSize,
                                                     const Configuration& configuration, ServiceContext* services,
                                                     std::shared_ptr<IActiveDatastoreFinder> activeDatastores)
    : DedupeCacheServiceBuiltIn(queueSize, configuration, services, std::move(activeDatastores), DefaultSizeFloor) {}

DedupeCacheServiceBuiltIn::DedupeCacheServiceBuiltIn(const QorMisc::ExecutionQueueSize& queueSize,
                                                     const Configuration& configuration, ServiceContext* services,
                                                     std::shared_ptr<IActiveDatastoreFinder> activeDatastores,
                                                     const SizeFloor& sizeFloor)
    : DedupeCacheServiceBase(queueSize, services, std::move(activeDatastores)),
      sizeFloor_(sizeFloor),
      configuredSize_(configuration.CacheSize),
      cacheDirectory_(configuration.CacheDirectory),
      persistIntervalMinutes_(configuration.PersistIntervalMinutes),
      cacheFilePath_(JoinPath(configuration.CacheDirectory, CacheFileName)) {
  cache_ = CreateCache();
  if (persistIntervalMinutes_ != 0) {
    if (services == nullptr || !services->Scheduler) {
      throw QorMisc::InvalidOperationException("The built-in dedupe cache needs the scheduler to persist periodically");
    }
    persistCall_ = services->Scheduler->Schedule([this] { PersistCacheInternal(false); },
                                                 static_cast<uint64_t>(persistIntervalMinutes_) * 60000);
  }
}

DedupeCacheServiceBuiltIn::~DedupeCacheServiceBuiltIn() {
  // The queue's items, the periodic persist and a resize all use the cache:
  // none may run once the members go.
  StopQueue();
  if (persistCall_ && GetServices() != nullptr && GetServices()->Scheduler) {
    GetServices()->Scheduler->Cancel(*persistCall_);
  }
  if (resizeTask_.valid()) resizeTask_.wait();
}

std::unique_ptr<BuiltInDedupeCache> DedupeCacheServiceBuiltIn::CreateCache() {
  auto cache = std::make_unique<BuiltInDedupeCache>(GetServices());
  uint64_t size = std::min(static_cast<uint64_t>(cache->GetLimit()), configuredSize_);
  try {
    cache->Load(cacheFilePath_);
    if (cache->GetSizeInBytes() != size) {
      if (size < sizeFloor_.MinimalSize) {
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                "Invalid dedupe cache size in config specified (%lld bytes). Using default size - 1.5 GB.", size);
        size = sizeFloor_.ReplacementSize;
      }
      // A file already at the replacement size stays as it is: rebuilding
      // it at every start would only cost the start a full pass over it.
      if (cache->GetSizeInBytes() != size) {
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                "Current cache size '%lld' is not equal to size specified in configuration '%lld'. Cache will be "
                "resized",
                cache->GetSizeInBytes(), size);
        ResizeCache(size, *cache, [](const ResizeProgress&) {});
      }
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Info, e,
                      "Failed to load dedupe cache from disk. New cache has been initialized with actual size %lld",
                      size);
    if (size < sizeFloor_.MinimalSize) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
              "Invalid dedupe cache size in config specified (%lld bytes). Using default size - 1.5 GB.", size);
      size = sizeFloor_.ReplacementSize;
    }
    cache->Create(size);
  }
  return cache;
}

void DedupeCacheServiceBuiltIn::ResizeCache(uint64_t newSizeInBytes, BuiltInDedupeCache& cache,
                                            const IBuiltInDedupeCache::ResizeProgressCallback& callback) {
  ResizeProgress progress;
  const std::string newPath = JoinPath(cacheDirectory_, ResizeFileName);
  cache.Resize(newSizeInBytes, newPath, [&](const ResizeProgress& current) {
    progress = current;
    callback(progress);
  });
  progress.State = ResizeReplacingFile;
  callback(progress);
  // The rename replaces the cache file in one step: a crash leaves either
  // the old file or the new one, never neither.
  GetServices()->BuiltInDedupeCacheFileFactory->Rename(newPath, cacheFilePath_, QorMisc::Filesystem::WriteSessionId{});
  cache.Load(cacheFilePath_);
  progress.State = ResizeFinished;
  callback(progress);
}

void DedupeCacheServiceBuiltIn::StartResizingDedupeCache(uint64_t newSizeInBytes) {
  std::lock_guard lock(progressMutex_);
  const bool idle = progress_.State == ResizeNone || progress_.State == ResizeFinished || progress_.ErrorCode != 0;
  if (!idle || stopped_) return;
  progress_ = ResizeProgress{};
  // Started from this moment: a second request before the task reports its
  // first progress must not start another resize of the same files.
  progress_.State = ResizeStarted;
  resizeTask_ = QorMisc::Concurrency::ExecuteAsync([this, newSizeInBytes] { ResizeTask(newSizeInBytes); });
}

void DedupeCacheServiceBuiltIn::ResizeTask(uint64_t newSizeInBytes) {
  int64_t errorCode = 0;
  try {
    ResizeCache(newSizeInBytes, *cache_, [this](const ResizeProgress& current) {
      std::lock_guard lock(progressMutex_);
      progress_ = current;
    });
    return;
  } catch (const QorMisc::QorException& e) {
    QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Error, e, "Resizing dedupe cache has failed");
    errorCode = static_cast<int64_t>(e.GetErrorCode());
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Error, e, "Resizing dedupe cache has failed");
    errorCode = QorDataStructs::QorStdError;
  } catch (...) {
    QOR_LOG(LogService::DedupeCacheService, LogSeverity::Error, "Resizing dedupe cache has failed");
    errorCode = QorDataStructs::QorGenericError;
  }
  {
    std::lock_guard lock(progressMutex_);
    progress_.ErrorCode = errorCode;
  }
  // A final load that failed has given up the old table; an empty table of
  // the new size keeps the cache usable, as a failed load at start-up does.
  try {
    if (!cache_->HasTable()) cache_->Create(newSizeInBytes);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Error, e,
                      "Failed to create an empty dedupe cache after the failed resize");
  }
}

DedupeCacheServiceBuiltIn::ResizeProgress DedupeCacheServiceBuiltIn::GetResizeDedupeCacheProgress() {
  std::lock_guard lock(progressMutex_);
  return progress_;
}

QorDataStructs::DedupeCacheProperties DedupeCacheServiceBuiltIn::GetDedupeCacheProperties() {
  QorDataStructs::DedupeCacheProperties properties;
  cache_->GetProperties(properties);
  return properties;
}

void DedupeCacheServiceBuiltIn::PersistDedupeCache() { PersistCacheInternal(true); }

void DedupeCacheServiceBuiltIn::PersistCacheInternal(bool raiseFailures) {
  try {
    if (cache_->HasUnsavedChanges()) cache_->Persist(cacheFilePath_);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Error, e, "Failed to persist dedupe cache to path '%s'",
                      cacheFilePath_);
    if (raiseFailures) throw;
  } catch (...) {
    QOR_LOG(LogService::DedupeCacheService, LogSeverity::Error, "Failed to persist dedupe cache to path '%s'",
            cacheFilePath_);
    if (raiseFailures) throw;
  }
}

void DedupeCacheServiceBuiltIn::Stop() {
  if (stopped_.exchange(true)) return;
  if (persistCall_) {
    GetServices()->Scheduler->Cancel(*persistCall_);
    persistCall_.reset();
  }
  {
    // A request that decided to start a resize before stopped_ was set has
    // stored its task once this mutex is free; later ones start nothing.
    std::lock_guard lock(progressMutex_);
  }
  if (resizeTask_.valid()) resizeTask_.wait();
  PersistCacheInternal(false);
}

BuiltInDedupeCache& DedupeCacheServiceBuiltIn::CacheForKeys() {
  if (stopped_) {
    throw QorMisc::InvalidOperationException("The built-in dedupe cache has stopped",
                                             QorDataStructs::QorBuiltInDedupeCacheUnavailable);
  }
  return *cache_;
}

void DedupeCacheServiceBuiltIn::Get(const std::vector<Md5Key>& keys, std::vector<QorRecordId>& results) {
  CacheForKeys().Get(keys, results);
}

void DedupeCacheServiceBuiltIn::InsertOrReplace(const std::vector<Md5Key>& keys,
                                                const std::vector<QorRecordId>& recordIds) {
  CacheForKeys().InsertOrReplace(keys, recordIds);
}

void DedupeCacheServiceBuiltIn::Delete(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& recordIds) {
  CacheForKeys().Delete(keys, recordIds);
}

bool DedupeCacheServiceBuiltIn::IsCacheUnavailableError(const std::shared_ptr<QorMisc::QorException>& error) {
  return error && error->GetErrorCode() == QorDataStructs::QorBuiltInDedupeCacheUnavailable;
}

}  // namespace QorCore
