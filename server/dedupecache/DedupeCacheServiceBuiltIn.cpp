#include "server/dedupecache/DedupeCacheServiceBuiltIn.h"

#include "server/config/IServiceConfiguration.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IProtectedDatastore.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "qor/QorRecordRawMetadata.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <vector>

namespace QorCore {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteCommon::OverNetworkStructures::ResizeFinished;
using QorRemoteCommon::OverNetworkStructures::ResizeNone;
using QorRemoteCommon::OverNetworkStructures::ResizeReplacingFile;
using QorRemoteCommon::OverNetworkStructures::ResizeStarted;

namespace {

// A resize reports a failed mapping of its new file as a standard error (10),
// the code its progress has always carried for it; every other failure gets
// the usual code.
std::optional<QorDataStructs::QorErrorCodes> ResizeMappingIsStdError(const std::exception& e) {
  if (dynamic_cast<const QorMisc::QorException*>(&e) != nullptr) return std::nullopt;
  if (QorMisc::ErrorCodeOf(e) != QorDataStructs::QorNoResources) return std::nullopt;
  return QorDataStructs::QorStdError;
}

constexpr QorMisc::ErrorCodeRules kResizeFailureRules{.Special = &ResizeMappingIsStdError};

}  // namespace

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
                                                     const Configuration& configuration,
                                                     const BuiltInDedupeCacheServices& services)
    : DedupeCacheServiceBuiltIn(queueSize, configuration, services, DefaultSizeFloor) {}

DedupeCacheServiceBuiltIn::DedupeCacheServiceBuiltIn(const QorMisc::ExecutionQueueSize& queueSize,
                                                     const Configuration& configuration,
                                                     const BuiltInDedupeCacheServices& services,
                                                     const SizeFloor& sizeFloor)
    : DedupeCacheServiceBase(queueSize, services.Records),
      backEnd_(services),
      sizeFloor_(sizeFloor),
      configuredSize_(configuration.CacheSize),
      cacheDirectory_(configuration.CacheDirectory),
      persistIntervalMinutes_(configuration.PersistIntervalMinutes),
      journalTrimBytes_(configuration.JournalTrimBytes),
      cacheFilePath_(JoinPath(configuration.CacheDirectory, CacheFileName)) {
  cache_ = CreateCache();
  if (persistIntervalMinutes_ != 0) {
    if (backEnd_.Scheduler == nullptr) {
      throw QorMisc::InvalidOperationException("The built-in dedupe cache needs the scheduler to persist periodically");
    }
    persistCall_ = backEnd_.Scheduler->Schedule([this] { PersistCacheInternal(false); },
                                                static_cast<uint64_t>(persistIntervalMinutes_) * 60000);
  }
}

DedupeCacheServiceBuiltIn::~DedupeCacheServiceBuiltIn() {
  // The queue's items, the periodic persist and a resize all use the cache:
  // none may run once the members go.
  StopQueue();
  if (persistCall_) backEnd_.Scheduler->Cancel(*persistCall_);
  if (resizeTask_.valid()) resizeTask_.wait();
}

std::unique_ptr<BuiltInDedupeCache> DedupeCacheServiceBuiltIn::CreateCache() {
  auto cache = std::make_unique<BuiltInDedupeCache>(backEnd_.Files);
  uint64_t size = std::min(static_cast<uint64_t>(cache->GetLimit()), configuredSize_);
  const auto useFloor = [&](uint64_t& candidate) {
    if (candidate >= sizeFloor_.MinimalSize) return;
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
            "Invalid dedupe cache size in config specified (%lld bytes). Using default size - 1.5 GB.", candidate);
    candidate = sizeFloor_.ReplacementSize;
  };
  bool loaded = false;
  bool missing = false;
  try {
    // A file that cannot even be looked for is as unreadable as one whose
    // read fails: the start goes on without it.
    if (!backEnd_.Files.FileExists(cacheFilePath_, QorMisc::Filesystem::WriteSessionId{})) {
      // A new data folder, or a server that never persisted: nothing failed.
      missing = true;
      QOR_LOG(LogService::Unspecified, LogSeverity::Info,
              "No persisted dedupe cache at '%s' yet. New cache has been initialized with actual size %lld",
              cacheFilePath_, size);
    } else {
      cache->Load(cacheFilePath_);
      loaded = true;
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Info, e,
                      "Failed to load dedupe cache from disk. New cache has been initialized with actual size %lld",
                      size);
  }
  if (!loaded && !missing) RemoveUnloadedCacheFile();
  if (!loaded) {
    useFloor(size);
    cache->Create(size);
  }
  // Before anything is persisted again (a resize writes the file too): the
  // file must hold every key it will claim to cover.
  RestoreLearnedKeys(*cache, loaded);

  if (loaded && cache->GetSizeInBytes() != size) {
    useFloor(size);
    // A file already at the replacement size stays as it is: rebuilding
    // it at every start would only cost the start a full pass over it.
    if (cache->GetSizeInBytes() != size) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
              "Current cache size '%lld' is not equal to size specified in configuration '%lld'. Cache will be "
              "resized",
              cache->GetSizeInBytes(), size);
      try {
        ResizeCache(size, *cache, [](const ResizeProgress&) {});
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                          "Failed to resize the dedupe cache to %lld bytes; it keeps its size", size);
      }
    }
  }
  return cache;
}

void DedupeCacheServiceBuiltIn::RemoveUnloadedCacheFile() {
  const QorMisc::Filesystem::WriteSessionId noSession{};
  try {
    // Load removes the files it rejects; one it failed to read stays.
    if (!backEnd_.Files.FileExists(cacheFilePath_, noSession)) return;
    backEnd_.Files.RemoveFile(cacheFilePath_, noSession);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Warning, e,
                      "Failed to remove the dedupe cache file '%s' that could not be loaded; should the server stop "
                      "without a persist, the next start may miss the keys learned until then",
                      cacheFilePath_);
  }
}

void DedupeCacheServiceBuiltIn::RestoreLearnedKeys(BuiltInDedupeCache& cache, bool fileLoaded) {
  if (!journal_) {
    journal_ = std::make_unique<LearnedDatastoresJournal>(backEnd_.Files, JoinPath(cacheDirectory_, JournalFileName));
  }
  // Without a usable file every stored key is missing; with one, the keys of
  // the datastores the journal records after the generation it covers.
  bool everything = !fileLoaded;
  bool read = true;
  std::vector<LearnedDatastoresJournal::Entry> entries;
  try {
    entries = journal_->Read();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Warning, e,
                      "Failed to read the learned datastores from '%s'; every datastore is learned again",
                      journal_->GetPath());
    everything = true;
    read = false;
  }
  const uint64_t covered = fileLoaded ? cache.GetLoadedCoveredGeneration() : 0;
  uint64_t latest = covered;
  std::vector<LearnedDatastoresJournal::Entry> uncovered;
  std::vector<uint64_t> datastores;
  std::set<uint64_t> chosen;
  for (const auto& entry : entries) {
    latest = std::max(latest, entry.Generation);
    if (entry.Generation <= covered) continue;
    uncovered.push_back(entry);
    if (chosen.insert(entry.DatastoreId).second) datastores.push_back(entry.DatastoreId);
  }
  // Keys learned from now on belong to a generation no earlier run used.
  cache.RaiseGeneration(latest + 1);

  IDatastoreFactory& factory = backEnd_.Datastores;
  if (everything) {
    factory.ForEachDatastore([&](const QorDataStructs::QorDatastoreId& id) {
      if (chosen.insert(id.ToUInt64()).second) datastores.push_back(id.ToUInt64());
    });
  }
  std::vector<uint64_t> missed;
  if (!datastores.empty()) {
    uint64_t restored = 0;
    uint64_t read = 0;
    for (const uint64_t datastoreId : datastores) {
      if (!TryLearnDatastoreKeys(cache, datastoreId, restored, read)) missed.push_back(datastoreId);
    }
    QOR_LOG(LogService::DedupeCacheService, LogSeverity::Info,
            "Restored %llu dedupe cache keys from %llu datastores %s", static_cast<unsigned long long>(restored),
            static_cast<unsigned long long>(read),
            everything ? "(every stored datastore: there was no usable persisted cache)"
                       : "committed after the last persist of the cache");
  }
  if (!missed.empty()) {
    // Their keys are not in the table: no file may claim a generation they
    // are recorded in until they are learned (each persist tries again), so
    // that their records outlive every cut-back and the next start learns
    // them should this run never manage to.
    uint64_t limit = latest;
    for (const auto& entry : uncovered) {
      if (std::find(missed.begin(), missed.end(), entry.DatastoreId) != missed.end()) {
        limit = std::min(limit, entry.Generation - 1);
      }
    }
    cache.LimitCoveredGeneration(limit);
    std::lock_guard lock(missedMutex_);
    missed_ = missed;
  }
  // A journal that could not be read stays as it is (appends go on at its
  // end): the file still covers only what it did, and after a crash before
  // the next persist only the journal tells which datastores it lacks.
  if (read) {
    try {
      journal_->Rewrite(uncovered);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Warning, e,
                        "Failed to cut back the learned datastores in '%s' to those the loaded dedupe cache lacks; "
                        "the next commit records into the file in place",
                        journal_->GetPath());
    }
  }
  // A datastore learned from the list of every stored one has no record:
  // one in this run's first generation, above the limit, names it.
  if (!missed.empty()) journal_->Sync(journal_->Append(missed, latest + 1));
}

bool DedupeCacheServiceBuiltIn::TryLearnDatastoreKeys(BuiltInDedupeCache& cache, uint64_t datastoreId,
                                                      uint64_t& restored, uint64_t& read) {
  try {
    restored += LearnDatastoreKeys(cache, backEnd_.Datastores, datastoreId);
    ++read;
    return true;
  } catch (const DatastoreException& e) {
    // Compacted away or deleted since: it has no keys to offer.
    if (e.GetErrorCode() == QorDataStructs::QorDatastoreDoesNotExist) return true;
    QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Warning, e,
                      "Failed to learn the dedupe keys of datastore %llu; the next persist tries again", datastoreId);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Warning, e,
                      "Failed to learn the dedupe keys of datastore %llu; the next persist tries again", datastoreId);
  }
  return false;
}

void DedupeCacheServiceBuiltIn::LearnMissedDatastores() {
  std::lock_guard lock(missedMutex_);
  if (missed_.empty()) return;
  uint64_t restored = 0;
  uint64_t read = 0;
  std::vector<uint64_t> still;
  for (const uint64_t datastoreId : missed_) {
    if (!TryLearnDatastoreKeys(*cache_, datastoreId, restored, read)) still.push_back(datastoreId);
  }
  if (still.size() == missed_.size()) return;
  QOR_LOG(LogService::DedupeCacheService, LogSeverity::Info,
          "Restored %llu dedupe cache keys from %llu datastores the start could not read",
          static_cast<unsigned long long>(restored), static_cast<unsigned long long>(read));
  missed_ = std::move(still);
  // Every key recorded is in the table now: the next persist covers them.
  if (missed_.empty()) cache_->LimitCoveredGeneration(std::nullopt);
}

bool DedupeCacheServiceBuiltIn::HasMissedDatastores() {
  std::lock_guard lock(missedMutex_);
  return !missed_.empty();
}

uint64_t DedupeCacheServiceBuiltIn::LearnDatastoreKeys(BuiltInDedupeCache& cache, IDatastoreFactory& factory,
                                                       uint64_t datastoreId) {
  const auto metadata =
      factory.OpenProtectedDatastore(datastoreId, QorRemoteCommon::WriteSession::None())->ReadFullMetadata();
  // A zombie's counts never change again: a key that named it could not be
  // given a reference.
  if (!metadata || metadata->Header.IsZombie()) return 0;
  QorDataStructs::QorDatastoreId id = metadata->DatastoreId;
  id.RecordTypeFlags = static_cast<uint8_t>(metadata->RecordType);
  std::vector<Md5Key> keys;
  std::vector<QorRecordId> recordIds;
  for (const auto& [index, holder] : metadata->RecordsStored) {
    const auto& raw = holder.Get<QorDataStructs::QorRecordRawMetadata>();
    // Records no longer referenced go with the next compaction; corrupted
    // ones must not be handed out again.
    if (raw.RefCount <= 0 || raw.IsCorrupted()) continue;
    keys.push_back(Md5Key::FromRecordKey(raw.Key));
    recordIds.push_back(QorRecordId::ForDatastore(id, index));
  }
  if (keys.empty()) return 0;
  std::vector<QorRecordId> present;
  cache.Get(keys, present);
  std::vector<Md5Key> missingKeys;
  std::vector<QorRecordId> missingIds;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!present[i].IsEmpty()) continue;
    missingKeys.push_back(keys[i]);
    missingIds.push_back(recordIds[i]);
  }
  if (!missingKeys.empty()) cache.InsertOrReplace(missingKeys, missingIds);
  return missingKeys.size();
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
  // The new file replaces the cache file, and its table the cache's, only
  // once it has been read back whole: a failure on the way keeps the old
  // table in use and the old file in place. The rename is one atomic step,
  // and the directory is synced before the resize reports that it finished.
  cache.LoadResized(newPath, cacheFilePath_);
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
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure(kResizeFailureRules);
    if (failure.Exception != nullptr) {
      QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Error, *failure.Exception,
                        "Resizing dedupe cache has failed");
    } else {
      QOR_LOG(LogService::DedupeCacheService, LogSeverity::Error, "Resizing dedupe cache has failed");
    }
    errorCode = static_cast<int64_t>(failure.Code);
  }
  // The cache keeps its table and its file: a failed resize loses no key.
  std::lock_guard lock(progressMutex_);
  progress_.ErrorCode = errorCode;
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
  LearnMissedDatastores();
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
  TrimJournal();
}

void DedupeCacheServiceBuiltIn::TrimJournal() {
  if (!journal_ || journal_->GetSize() < journalTrimBytes_) return;
  try {
    journal_->Trim(cache_->GetFileCoveredGeneration());
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Warning, e,
                      "Failed to cut back the learned datastores in '%s' to those the persisted dedupe cache lacks",
                      journal_->GetPath());
  }
}

void DedupeCacheServiceBuiltIn::Stop() {
  if (stopped_.exchange(true)) return;
  if (persistCall_) {
    backEnd_.Scheduler->Cancel(*persistCall_);
    persistCall_.reset();
  }
  {
    // A request that decided to start a resize before stopped_ was set has
    // stored its task once this mutex is free; later ones start nothing.
    std::lock_guard lock(progressMutex_);
  }
  if (resizeTask_.valid()) resizeTask_.wait();
  // A commit admitted before stopped_ was set may still learn its keys
  // after the persist below, which then lacks them: its record must stay.
  const uint64_t appendedBeforePersist = journal_ ? journal_->GetLastMark() : 0;
  std::exception_ptr persistFailure;
  try {
    PersistCacheInternal(true);
  } catch (...) {
    persistFailure = std::current_exception();
  }
  // Persisted whole: the file covers everything the journal names.
  // A datastore the start could not learn is not in it: its record stays.
  if (journal_ && cache_->HasTable() && !cache_->HasUnsavedChanges() && !HasMissedDatastores()) {
    QOR_SYNC_POINT("DedupeCacheServiceBuiltIn::StopClearsJournal");
    try {
      journal_->Clear(appendedBeforePersist);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupeCacheService, LogSeverity::Warning, e,
                        "Failed to remove the learned datastores in '%s'", journal_->GetPath());
    }
  }
  // The stop itself is done: the journal still covers what the file lacks.
  if (persistFailure) std::rethrow_exception(persistFailure);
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
  auto& cache = CacheForKeys();
  QOR_SYNC_POINT("DedupeCacheServiceBuiltIn::CommitAdmitted");
  if (!journal_) {
    cache.InsertOrReplace(keys, recordIds);
    return;
  }
  // The keys of committed datastores: their datastores are recorded in the
  // generation they are learned in, so that a crash before the next persist
  // can learn them again.
  std::vector<uint64_t> datastores;
  for (size_t i = 0; i < keys.size() && i < recordIds.size(); ++i) {
    if (recordIds[i].IsEmpty()) continue;
    const uint64_t datastore = recordIds[i].GetDatastoreId().ToUInt64();
    if (std::find(datastores.begin(), datastores.end(), datastore) == datastores.end()) datastores.push_back(datastore);
  }
  uint64_t learned = 0;
  cache.InsertOrReplace(keys, recordIds,
                        [&](uint64_t generation) { learned = journal_->Append(datastores, generation); });
  journal_->Sync(learned);
}

void DedupeCacheServiceBuiltIn::Delete(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& recordIds) {
  CacheForKeys().Delete(keys, recordIds);
}

bool DedupeCacheServiceBuiltIn::IsCacheUnavailableError(const std::shared_ptr<QorMisc::QorException>& error) {
  return error && error->GetErrorCode() == QorDataStructs::QorBuiltInDedupeCacheUnavailable;
}

}  // namespace QorCore
