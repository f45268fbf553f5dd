#include "server/datastores/cache/DatastoreMetadataCache.h"

#include "server/datastores/cache/MetadataCacheFileFormat.h"
#include "server/datastores/metadata/DatastoreFooter.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace QorCore {

using QorDataStructs::DatastoreHeader;
using QorDataStructs::DatastoreMetadata;
using QorDataStructs::MetadataHolder;
using QorDataStructs::QorRecordRawMetadata;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::IFileFactory;
using QorMisc::Filesystem::OpenMode;

namespace {

// The cache works outside any write session.
const QorMisc::Filesystem::WriteSessionId NoSession{};

// Walks of the file-cache directory stay at its top level, where every file
// the cache writes lies: subdirectories are never the cache's. With the empty
// storage path the directory is "datastores" under the current directory,
// where a server started from its data root keeps its datastores.
constexpr bool OwnFilesOnly = false;

// The cache names its files by the datastore's id in decimal (Paths::FileOf).
// The directory may be a folder the server shares ("<storage path>/datastores"
// is the active datastores folder when the storage path is the data root):
// its lock file and the cloud plug-in's active datastore files lie beside
// the cache's, so no other name is ever the cache's to count or delete.
bool IsOwnFileName(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  uint64_t id = 0;
  const char* end = name.data() + name.size();
  const auto [at, error] = std::from_chars(name.data(), end, id);
  return error == std::errc() && at == end && std::to_string(id) == name;
}

// Marks the metadata objects that hold only part of a datastore's records:
// the mark travels with the object and cannot be confused with another
// object's address.
struct PartialMetadataDeleter {
  void operator()(DatastoreMetadata* metadata) const { delete metadata; }
};

IFileFactory& Files(const DatastoreMetadataCacheServices& services) { return services.LocalFiles; }

// The persist file for reading; a missing one fails as the cache always has.
std::unique_ptr<QorMisc::Filesystem::IFile> OpenPersistFileForRead(IFileFactory& files, const std::string& path) {
  if (!files.FileExists(path, NoSession) && !files.DirectoryExists(path, NoSession)) {
    throw QorMisc::FilesystemException(QorMisc::FormatString("_wfopen_s on file %s failed with error %d", path, ENOENT));
  }
  return files.OpenOrCreateFile(path, OpenMode::Read, CreateMode::OpenExisting, NoSession);
}

QorRecordRawMetadata SlotEntry(const MetadataHolder& holder) {
  return holder.IsEmpty() ? QorRecordRawMetadata{} : holder.Get<QorRecordRawMetadata>();
}

}  // namespace

std::string DatastoreMetadataCache::Paths::FileOf(uint64_t datastoreId) const {
  return (std::filesystem::path(FileCacheDirectory) / std::to_string(datastoreId)).string();
}

DatastoreMetadataCache::Paths DatastoreMetadataCache::PathsFor(const std::string& storagePath) {
  const std::filesystem::path storage(storagePath);
  return Paths{storagePath, (storage / PersistFileName).string(), (storage / FileCacheDirectoryName).string()};
}

DatastoreMetadataCache::Paths DatastoreMetadataCache::CurrentPaths() {
  std::lock_guard<std::mutex> lock(lruMutex_);
  return PathsFor(configuration_.StoragePath);
}

std::string DatastoreMetadataCache::GetPersistFilePath() { return CurrentPaths().PersistFile; }
std::string DatastoreMetadataCache::GetFileCachePath(uint64_t datastoreId) {
  return CurrentPaths().FileOf(datastoreId);
}

DatastoreMetadataCache::DatastoreMetadataCache(const QorMisc::DatastoreMetadataCacheConfiguration& configuration,
                                               const DatastoreMetadataCacheServices& services)
    : capacity_(configuration.Capacity),
      lru_(configuration.Capacity, configuration.MaxSizeBytes),
      configuration_(configuration),
      services_(services) {
  const Paths paths = PathsFor(configuration.StoragePath);
  MakeDirectories(paths);
  // This run would delete no file when a datastore changes, so whatever an
  // earlier run left could come back stale once the file cache is used here
  // again.
  if (configuration.Capacity == 0 || configuration.OnDiskMaxSizeBytes == 0) {
    std::lock_guard<std::mutex> lock(lruMutex_);
    DeleteFileCacheFiles(paths, false);
  }
  uint64_t total = 0;
  Files(services_).ForEachFile(
      paths.FileCacheDirectory, "",
      [&](const std::string& path) {
        if (IsOwnFileName(path)) total += Files(services_).GetFileSize(path, NoSession);
      },
      NoSession, true, false, OwnFilesOnly);
  fileCacheSizeBytes_.store(total);
  QOR_LOG(LogService::Unspecified, LogSeverity::Info,
          "Datastore metadata cache has been initialized with capacity %d max size in bytes %lld",
          configuration.Capacity, configuration.MaxSizeBytes);
}

DatastoreMetadataCache::~DatastoreMetadataCache() { StopCacheCleanup(); }

void DatastoreMetadataCache::MakeDirectories(const Paths& paths) {
  // The empty storage path is the current directory, which exists.
  if (!paths.Storage.empty()) Files(services_).MakeSurePathExist(paths.Storage, NoSession);
  Files(services_).MakeSurePathExist(paths.FileCacheDirectory, NoSession);
}

DatastoreMetadataCache::DatastoreMutex DatastoreMetadataCache::MutexOf(uint64_t datastoreId) {
  std::lock_guard<std::mutex> lock(datastoreMutexesMutex_);
  DatastoreMutex& mutex = datastoreMutexes_[datastoreId];
  if (!mutex) mutex = std::make_shared<std::mutex>();
  return mutex;
}

void DatastoreMetadataCache::SubtractFileCacheBytes(uint64_t bytes) {
  uint64_t current = fileCacheSizeBytes_.load();
  while (!fileCacheSizeBytes_.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
  }
}

bool DatastoreMetadataCache::IsPartial(const MetadataPtr& metadata) {
  return metadata && std::get_deleter<PartialMetadataDeleter>(metadata) != nullptr;
}

uint64_t DatastoreMetadataCache::GetCount() {
  std::lock_guard<std::mutex> lock(lruMutex_);
  return lru_.Count();
}

std::vector<uint64_t> DatastoreMetadataCache::GetIds() {
  std::lock_guard<std::mutex> lock(lruMutex_);
  return lru_.Ids();
}

DatastoreMetadataCache::MetadataPtr DatastoreMetadataCache::Get(uint64_t datastoreId) {
  if (capacity_.load() == 0) return nullptr;
  uint64_t onDiskBudget = 0;
  Paths paths;
  {
    std::lock_guard<std::mutex> lock(lruMutex_);
    auto [found, metadata] = lru_.Get(datastoreId);
    if (found) return metadata;
    onDiskBudget = configuration_.OnDiskMaxSizeBytes;
    paths = PathsFor(configuration_.StoragePath);
  }
  if (onDiskBudget == 0) return nullptr;

  auto shared = fileCacheLock_.LockShared();
  DatastoreMutex mutex = MutexOf(datastoreId);
  std::lock_guard<std::mutex> lock(*mutex);
  return TryReadMdFromFile(datastoreId, paths);
}

DatastoreMetadataCache::MetadataPtr DatastoreMetadataCache::GetRecordsMetadata(
    uint64_t datastoreId, const std::vector<QorDataStructs::QorRecordId>& recordIds, bool& readFromFile) {
  if (capacity_.load() == 0) return nullptr;
  uint64_t onDiskBudget = 0;
  Paths paths;
  {
    std::lock_guard<std::mutex> lock(lruMutex_);
    auto [found, metadata] = lru_.Get(datastoreId);
    if (found) return metadata;
    onDiskBudget = configuration_.OnDiskMaxSizeBytes;
    paths = PathsFor(configuration_.StoragePath);
  }
  if (onDiskBudget == 0) return nullptr;

  std::vector<QorRecordRawMetadata> entries;
  DatastoreHeader header;
  {
    auto shared = fileCacheLock_.LockShared();
    DatastoreMutex mutex = MutexOf(datastoreId);
    std::lock_guard<std::mutex> lock(*mutex);
    if (!TryGetRecordsMetadataFromFile(datastoreId, recordIds, paths, entries, header)) return nullptr;
  }

  MetadataPtr metadata(new DatastoreMetadata(), PartialMetadataDeleter{});
  metadata->RecordsStored = QorDataStructs::RecordsStoredMap::FromRawEntries(entries);
  metadata->RecordType = header.RecordType;
  metadata->Header = header;
  metadata->DatastoreId = QorDataStructs::QorDatastoreId::FromUInt64(datastoreId);
  readFromFile = true;
  return metadata;
}

void DatastoreMetadataCache::Put(uint64_t datastoreId, MetadataPtr metadata) {
  if (capacity_.load() == 0) return;
  if (!metadata) throw QorMisc::ArgumentException("metadata");
  // A partial metadata is not the datastore's metadata: storing it would let
  // later readers (compaction among them) take the missing records for
  // erased ones. It supersedes nothing either, so the file stays.
  if (IsPartial(metadata)) return;
  QOR_SYNC_POINT("DatastoreMetadataCache::PutTakesMemory");

  SizeBoundedLruCache::Evicted evicted;
  std::vector<EvictionWrite> writes;
  uint64_t onDiskBudget = 0;
  Paths paths;
  std::exception_ptr refused;
  {
    std::lock_guard<std::mutex> lock(lruMutex_);
    // The cache may have gone off since the check above: what went in now
    // would stay while no change reaches the cache, and be served once it is
    // on again.
    if (capacity_.load() == 0) return;
    onDiskBudget = configuration_.OnDiskMaxSizeBytes;
    paths = PathsFor(configuration_.StoragePath);
    SupersedeEvictions(datastoreId);
    try {
      evicted = lru_.Put(datastoreId, std::move(metadata));
    } catch (const std::logic_error&) {
      if (onDiskBudget == 0) throw;
      refused = std::current_exception();
    }
    if (onDiskBudget != 0) writes = RegisterEvictions(evicted);
  }
  if (onDiskBudget == 0) return;

  {
    auto shared = fileCacheLock_.LockShared();
    {
      // Also when memory refused the new metadata: the id's file holds an
      // older one, which the next Get would otherwise hand out as current.
      DatastoreMutex mutex = MutexOf(datastoreId);
      std::lock_guard<std::mutex> lock(*mutex);
      RemoveFileCacheEntry(datastoreId, paths);
    }
    if (!refused) OnEntryEvictedFromInMemoryCache(writes, paths);
  }
  UnregisterEvictions(writes);
  if (refused) std::rethrow_exception(refused);
}

void DatastoreMetadataCache::Remove(const uint64_t& datastoreId) {
  if (capacity_.load() == 0) return;
  Paths paths;
  {
    std::lock_guard<std::mutex> lock(lruMutex_);
    SupersedeEvictions(datastoreId);
    lru_.Erase(datastoreId);
    paths = PathsFor(configuration_.StoragePath);
  }

  // Shared like every other writer of files: the cleanup, Clear and the
  // deletion of the whole file cache, which also delete this file and take
  // its bytes off, wait until this deletion is done.
  auto shared = fileCacheLock_.LockShared();
  DatastoreMutex mutex = MutexOf(datastoreId);
  std::unique_lock<std::mutex> lock(*mutex);
  RemoveFileCacheEntry(datastoreId, paths);
  std::lock_guard<std::mutex> mapLock(datastoreMutexesMutex_);
  lock.unlock();
  // Copies are handed out only under the map's mutex, so a count of two (the
  // map's and this one) means nobody else holds or waits for this mutex; a
  // mutex still in use stays, so one id never has two mutexes at a time.
  const auto found = datastoreMutexes_.find(datastoreId);
  if (found != datastoreMutexes_.end() && found->second == mutex && mutex.use_count() == 2) {
    datastoreMutexes_.erase(found);
  }
}

void DatastoreMetadataCache::Clear() {
  std::lock_guard<std::mutex> lock(lruMutex_);
  auto exclusive = fileCacheLock_.LockExclusive();
  const Paths paths = PathsFor(configuration_.StoragePath);
  if (paths.Storage.empty()) {
    throw QorMisc::FilesystemException(
        "Datastore metadata cache storage path is empty; refusing to remove the current directory's content");
  }

  lru_.Clear();
  for (const auto& [id, pending] : pendingEvictions_) pending->Superseded.fetch_add(1);
  // Only what the cache owns goes: the storage path may be shared with other
  // data.
  std::error_code error;
  std::filesystem::remove(paths.PersistFile, error);
  if (error) {
    throw QorMisc::FilesystemException(
        QorMisc::FormatString("remove_all on directory %s failed with error %d", paths.PersistFile, error.value()));
  }
  // Only the cache's own files of its directory: the directory may be a
  // folder the server shares (see IsOwnFileName).
  const auto failed = [](const std::string& path, const std::error_code& cause) {
    return QorMisc::FilesystemException(
        QorMisc::FormatString("remove_all on directory %s failed with error %d", path, cause.value()));
  };
  std::filesystem::directory_iterator entries(paths.FileCacheDirectory, error);
  if (error && error != std::errc::no_such_file_or_directory) throw failed(paths.FileCacheDirectory, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path path = entries->path();
    if (!IsOwnFileName(path.string())) continue;
    std::error_code kind;
    if (!entries->is_regular_file(kind)) continue;
    std::error_code removal;
    std::filesystem::remove(path, removal);
    if (removal) throw failed(path.string(), removal);
  }
  if (error && error != std::errc::no_such_file_or_directory) throw failed(paths.FileCacheDirectory, error);
  error.clear();
  MakeDirectories(paths);
  fileCacheSizeBytes_.store(0);
  std::lock_guard<std::mutex> staleLock(staleMutex_);
  staleFiles_.clear();
}

void DatastoreMetadataCache::UpdateConfiguration(const QorMisc::DatastoreMetadataCacheConfiguration& configuration) {
  std::lock_guard<std::mutex> lock(lruMutex_);
  // A file is the datastore's metadata only as long as every Put and Remove
  // of the datastore deletes it. Without the cache, without the file level
  // or under another storage path they no longer do, so the files would come
  // back stale once the file cache is used there again.
  const bool cacheInUse = capacity_.load() != 0;
  const bool inUse = cacheInUse && configuration_.OnDiskMaxSizeBytes != 0;
  const bool willBeInUse = configuration.Capacity != 0 && configuration.OnDiskMaxSizeBytes != 0;
  const bool samePath = configuration.StoragePath == configuration_.StoragePath;
  const Paths previous = PathsFor(configuration_.StoragePath);
  const Paths next = PathsFor(configuration.StoragePath);
  configuration_ = configuration;
  capacity_.store(configuration.Capacity);
  lru_.Resize(configuration.Capacity, configuration.MaxSizeBytes);
  if (inUse && !(willBeInUse && samePath)) DeleteFileCacheFiles(previous, true);
  // Persist writes nothing here any more, so the next start would restore
  // the file of an earlier shutdown.
  if (cacheInUse && (configuration.Capacity == 0 || !samePath)) DeletePersistFile(previous);
  // Nothing kept what another path holds current while this path was used
  // (an earlier run may have left its files and persist file there); the
  // files were never counted. They go whatever the new bounds are: a run
  // without the cache there keeps them no more current, and the next start
  // under that path would serve them.
  if (!samePath) {
    DeleteFileCacheFiles(next, false);
    DeletePersistFile(next);
  }
}

void DatastoreMetadataCache::DeleteFileCacheFiles(const Paths& paths, bool counted) {
  // Evictions not yet written would bring files back.
  for (const auto& [id, pending] : pendingEvictions_) pending->Superseded.fetch_add(1);
  auto exclusive = fileCacheLock_.LockExclusive();
  try {
    auto& files = Files(services_);
    if (!files.DirectoryExists(paths.FileCacheDirectory, NoSession)) return;
    std::vector<std::string> found;
    files.ForEachFile(
        paths.FileCacheDirectory, "",
        [&](const std::string& path) {
          if (IsOwnFileName(path)) found.push_back(path);
        },
        NoSession, true, false, OwnFilesOnly);
    // Under the path in use, a file left behind is marked stale like one
    // that Put or Remove could not delete: nothing keeps it current.
    const bool current = paths.Storage == configuration_.StoragePath;
    for (const std::string& path : found) {
      uint64_t size = 0;
      try {
        if (counted) size = files.GetFileSize(path, NoSession);
        files.RemoveFile(path, NoSession);
        SubtractFileCacheBytes(size);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                          "Failed to delete the datastore metadata file cache file %s", path);
        // The total is what lies under the path in use, the only files the
        // cleanup trims and a later deletion takes off.
        if (counted && !current) SubtractFileCacheBytes(size);
        if (!counted && current) {
          try {
            AddFileCacheBytes(files.GetFileSize(path, NoSession));
          } catch (const std::exception& sizeError) {
            QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, sizeError,
                              "Failed to measure the datastore metadata file cache file %s", path);
          }
        }
        const std::string name = std::filesystem::path(path).filename().string();
        uint64_t datastoreId = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), datastoreId);
        if (current && error == std::errc() && end == name.data() + name.size() && paths.FileOf(datastoreId) == path) {
          MarkStale(datastoreId, true);
        }
      }
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                      "Failed to delete the datastore metadata file cache %s", paths.FileCacheDirectory);
  }
}

void DatastoreMetadataCache::DeletePersistFile(const Paths& paths) {
  try {
    auto& files = Files(services_);
    if (!files.FileExists(paths.PersistFile, NoSession)) return;
    files.RemoveFile(paths.PersistFile, NoSession);
    // A clean shutdown recorded later must not bring the file back.
    files.SyncDirectory(paths.Storage.empty() ? std::string(".") : paths.Storage, NoSession);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                      "Failed to delete the datastore metadata cache persist file %s", paths.PersistFile);
  }
}

void DatastoreMetadataCache::Restore() {
  const std::string path = GetPersistFilePath();
  std::unique_ptr<QorMisc::Filesystem::IFile> file = OpenPersistFileForRead(Files(services_), path);
  try {
    uint64_t capacity = 0;
    uint64_t count = 0;
    {
      std::lock_guard<std::mutex> lock(lruMutex_);
      lru_.Deserialize(*file);
      capacity = lru_.Capacity();
      count = lru_.Count();
      capacity_.store(capacity);
    }
    file->Close();
    file.reset();
    QOR_LOG(LogService::Unspecified, LogSeverity::Info,
            "Datastore metadata cache has been restored from file %s with capacity %d size %d", path, capacity, count);
  } catch (...) {
    file.reset();
    try {
      Clear();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                        "Failed to clear datastore metadata cache after a failed restore");
    }
    throw;
  }
}

void DatastoreMetadataCache::Persist() {
  std::lock_guard<std::mutex> lock(lruMutex_);
  const Paths paths = PathsFor(configuration_.StoragePath);
  std::vector<uint64_t> stale;
  {
    std::lock_guard<std::mutex> staleLock(staleMutex_);
    stale.assign(staleFiles_.begin(), staleFiles_.end());
  }
  if (!stale.empty()) {
    auto shared = fileCacheLock_.LockShared();
    for (const uint64_t datastoreId : stale) {
      DatastoreMutex mutex = MutexOf(datastoreId);
      std::lock_guard<std::mutex> datastoreLock(*mutex);
      if (!StaleFileGone(datastoreId, paths)) {
        throw QorMisc::FilesystemException(QorMisc::FormatString(
            "The datastore metadata file cache still holds superseded metadata of datastore %llu that cannot be "
            "deleted",
            datastoreId));
      }
    }
  }
  if (lru_.Capacity() == 0) return;
  const std::string path = paths.PersistFile;
  // Written in place: the file is trusted only after a clean shutdown, which
  // is recorded after Persist has returned.
  auto file = Files(services_).OpenOrCreateFile(path, OpenMode::ReadWrite, CreateMode::CreateAlways, NoSession);
  lru_.Serialize(*file);
  try {
    // Closing makes the file durable.
    file->Close();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "Failed to close file %s", path);
    throw std::runtime_error("Unexpected end of file");
  }
  // The names must last as the bytes do: those of the entries spilled to the
  // file cache so far (the persisted order names them), then the persist
  // file's.
  auto& files = Files(services_);
  if (files.DirectoryExists(paths.FileCacheDirectory, NoSession)) {
    files.SyncDirectory(paths.FileCacheDirectory, NoSession);
  }
  files.SyncDirectory(paths.Storage.empty() ? std::string(".") : paths.Storage, NoSession);
}

void DatastoreMetadataCache::StartCacheCleanup() {
  std::lock_guard<std::mutex> lock(cleanupMutex_);
  if (cleanupCall_) return;
  cleanupCall_ = services_.Scheduler.Schedule([this] { CacheCleanupRoutine(); }, CleanupIntervalMilliseconds);
}

void DatastoreMetadataCache::StopCacheCleanup() {
  std::lock_guard<std::mutex> lock(cleanupMutex_);
  if (!cleanupCall_) return;
  services_.Scheduler.Cancel(*cleanupCall_);
  cleanupCall_.reset();
}

std::vector<DatastoreMetadataCache::EvictionWrite> DatastoreMetadataCache::RegisterEvictions(
    SizeBoundedLruCache::Evicted& evicted) {
  std::vector<EvictionWrite> writes;
  writes.reserve(evicted.size());
  for (auto& [datastoreId, metadata] : evicted) {
    std::shared_ptr<PendingEvictions>& pending = pendingEvictions_[datastoreId];
    if (!pending) pending = std::make_shared<PendingEvictions>();
    ++pending->Writers;
    writes.push_back({datastoreId, std::move(metadata), pending, pending->Superseded.load()});
  }
  return writes;
}

void DatastoreMetadataCache::SupersedeEvictions(uint64_t datastoreId) {
  const auto found = pendingEvictions_.find(datastoreId);
  if (found != pendingEvictions_.end()) found->second->Superseded.fetch_add(1);
}

void DatastoreMetadataCache::UnregisterEvictions(const std::vector<EvictionWrite>& writes) {
  if (writes.empty()) return;
  std::lock_guard<std::mutex> lock(lruMutex_);
  for (const EvictionWrite& write : writes) {
    const auto found = pendingEvictions_.find(write.DatastoreId);
    if (found == pendingEvictions_.end() || found->second != write.Pending) continue;
    if (--found->second->Writers == 0) pendingEvictions_.erase(found);
  }
}

void DatastoreMetadataCache::OnEntryEvictedFromInMemoryCache(const std::vector<EvictionWrite>& evicted,
                                                             const Paths& paths) {
  for (const EvictionWrite& write : evicted) {
    const uint64_t datastoreId = write.DatastoreId;
    const MetadataPtr& metadata = write.Metadata;
    DatastoreMutex mutex = MutexOf(datastoreId);
    std::lock_guard<std::mutex> lock(*mutex);
    // A Put or Remove of the datastore since the eviction deleted the file
    // before this write, or is yet to delete it.
    if (write.Pending->Superseded.load() != write.Seen) continue;
    try {
      // Without the datastore header a file could not be read back as that
      // datastore's metadata.
      if (metadata->Header.Magic != DatastoreHeader::MagicValue) {
        throw QorMisc::InvalidOperationException("Datastore metadata carries no datastore header");
      }
      const std::vector<QorRecordRawMetadata> entries = metadata->RecordsStored.ToDenseRawMetadata(SlotEntry);
      const auto slots = static_cast<uint16_t>(entries.size());
      const FileCacheHeader header = FileCacheHeader::Make(metadata->Header, slots);
      const uint64_t size = header.FileSize();

      bool created = false;
      auto file = Files(services_).OpenOrCreateSimple(paths.FileOf(datastoreId), size, created, NoSession);
      // The total follows the file's length only once it changed: a failed
      // resize leaves the old length, which the deletion below takes off.
      const uint64_t previous = created ? 0 : file->GetSize();
      file->Resize(size);
      if (size > previous) {
        AddFileCacheBytes(size - previous);
      } else {
        SubtractFileCacheBytes(previous - size);
      }
      uint8_t headerBytes[FileCacheHeader::Size];
      header.WriteTo(headerBytes);
      file->Write(0, sizeof(headerBytes), headerBytes, FileIoOrigin::Start);
      if (!entries.empty()) {
        file->Write(FileCacheHeader::Size, entries.size() * FileCacheHeader::EntrySize, entries.data(),
                    FileIoOrigin::Start);
      }
      file->Close();
      // Every byte of the file is this metadata's now.
      MarkStale(datastoreId, false);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                        "Failed to put datastore %lld metadata to file cache", datastoreId);
      // A half-written file is no entry; it would only take up the budget.
      RemoveFileCacheEntry(datastoreId, paths);
    }
  }
}

DatastoreMetadataCache::MetadataPtr DatastoreMetadataCache::TryReadMdFromFile(uint64_t datastoreId,
                                                                              const Paths& paths) {
  if (!StaleFileGone(datastoreId, paths)) return nullptr;
  try {
    const std::string path = paths.FileOf(datastoreId);
    if (!Files(services_).FileExists(path, NoSession)) return nullptr;
    auto file = Files(services_).OpenOrCreateFile(path, OpenMode::Read, CreateMode::OpenExisting, NoSession);
    const uint64_t size = file->GetSize();

    // Only a file of exactly one header and its slots is an entry; anything
    // else (a header without slots, a torn or foreign file) is a miss, and
    // the file goes so that it is not met again.
    std::vector<uint8_t> bytes;
    bool valid = size > FileCacheHeader::Size;
    if (valid) {
      bytes.resize(static_cast<size_t>(size));
      file->Read(0, size, bytes.data(), FileIoOrigin::Start);
      const FileCacheHeader header = FileCacheHeader::ReadFrom(bytes.data());
      valid = header.IsPlausible() && header.FileSize() == size;
    }
    if (!valid) {
      file->Close();
      file.reset();
      Files(services_).RemoveFile(path, NoSession);
      SubtractFileCacheBytes(size);
      return nullptr;
    }
    file->Close();

    const FileCacheHeader header = FileCacheHeader::ReadFrom(bytes.data());
    const uint16_t slots = header.SlotCount();
    std::vector<QorRecordRawMetadata> entries(slots);
    std::memcpy(static_cast<void*>(entries.data()), bytes.data() + FileCacheHeader::Size,
                static_cast<size_t>(slots) * FileCacheHeader::EntrySize);

    auto metadata = std::make_shared<DatastoreMetadata>();
    metadata->DatastoreId = QorDataStructs::QorDatastoreId::FromUInt64(datastoreId);
    metadata->Header = header.Header;
    metadata->Footer = QorDataStructs::DatastoreFooter::Valid();
    metadata->RecordType = header.Header.RecordType;
    metadata->RecordsStored.FromRawMetadata<QorRecordRawMetadata>(
        entries.data(), entries.size(), [](const QorRecordRawMetadata& entry) { return MetadataHolder(entry); });
    metadata->Header.EntryCount = static_cast<uint16_t>(metadata->RecordsStored.GetCount());
    return metadata;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                      "Failed to get datastore %lld metadata from file cache", datastoreId);
    return nullptr;
  }
}

bool DatastoreMetadataCache::TryGetRecordsMetadataFromFile(uint64_t datastoreId,
                                                           const std::vector<QorDataStructs::QorRecordId>& recordIds,
                                                           const Paths& paths,
                                                           std::vector<QorRecordRawMetadata>& entries,
                                                           DatastoreHeader& header) {
  if (!StaleFileGone(datastoreId, paths)) return false;
  try {
    const std::string path = paths.FileOf(datastoreId);
    if (!Files(services_).FileExists(path, NoSession)) return false;
    auto file = Files(services_).OpenOrCreateFile(path, OpenMode::Read, CreateMode::OpenExisting, NoSession);
    const uint64_t size = file->GetSize();

    bool valid = size > FileCacheHeader::Size;
    FileCacheHeader fileHeader;
    if (valid) {
      uint8_t headerBytes[FileCacheHeader::Size];
      file->Read(0, sizeof(headerBytes), headerBytes, FileIoOrigin::Start);
      fileHeader = FileCacheHeader::ReadFrom(headerBytes);
      valid = fileHeader.IsPlausible() && fileHeader.FileSize() == size;
    }
    if (!valid) {
      file->Close();
      file.reset();
      Files(services_).RemoveFile(path, NoSession);
      SubtractFileCacheBytes(size);
      return false;
    }

    // The file's length matches its slots, so every index up to the slot
    // count lies wholly inside it.
    std::vector<QorRecordRawMetadata> read(recordIds.size());
    for (size_t i = 0; i < recordIds.size(); ++i) {
      const uint16_t index = recordIds[i].GetRecordIndex();
      if (index == 0 || index > fileHeader.SlotCount()) break;
      file->Read(FileCacheHeader::EntryOffset(index), FileCacheHeader::EntrySize, &read[i], FileIoOrigin::Start);
    }
    file->Close();
    entries = std::move(read);
    header = fileHeader.Header;
    return true;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                      "Failed to get datastore %lld records metadata from file cache", datastoreId);
    return false;
  }
}

void DatastoreMetadataCache::RemoveFileCacheEntry(uint64_t datastoreId, const Paths& paths, bool logFailure) {
  try {
    const std::string path = paths.FileOf(datastoreId);
    if (Files(services_).FileExists(path, NoSession)) {
      const uint64_t size = Files(services_).GetFileSize(path, NoSession);
      Files(services_).RemoveFile(path, NoSession);
      SubtractFileCacheBytes(size);
    }
    MarkStale(datastoreId, false);
  } catch (const std::exception& e) {
    // The file stays, still readable, with what the caller superseded: served,
    // it would be taken for the datastore's current metadata.
    MarkStale(datastoreId, true);
    if (!logFailure) return;
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                      "Failed to delete datastore %lld metadata from file cache; it is not read until it goes",
                      datastoreId);
  }
}

bool DatastoreMetadataCache::StaleFileGone(uint64_t datastoreId, const Paths& paths) {
  if (!IsMarkedStale(datastoreId)) return true;
  RemoveFileCacheEntry(datastoreId, paths, false);
  return !IsMarkedStale(datastoreId);
}

bool DatastoreMetadataCache::IsMarkedStale(uint64_t datastoreId) {
  std::lock_guard<std::mutex> lock(staleMutex_);
  return staleFiles_.count(datastoreId) != 0;
}

void DatastoreMetadataCache::MarkStale(uint64_t datastoreId, bool stale) {
  std::lock_guard<std::mutex> lock(staleMutex_);
  if (stale) {
    staleFiles_.insert(datastoreId);
  } else {
    staleFiles_.erase(datastoreId);
  }
}

void DatastoreMetadataCache::CacheCleanupRoutine() {
  try {
    uint64_t budget = 0;
    Paths paths;
    {
      std::lock_guard<std::mutex> lock(lruMutex_);
      budget = configuration_.OnDiskMaxSizeBytes;
      paths = PathsFor(configuration_.StoragePath);
    }
    if (fileCacheSizeBytes_.load() <= budget) return;

    auto exclusive = fileCacheLock_.LockExclusive();
    std::vector<std::pair<uint64_t, std::string>> files;
    Files(services_).ForEachFile(
        paths.FileCacheDirectory, "",
        [&](const std::string& path) {
          if (IsOwnFileName(path)) files.emplace_back(QorMisc::Filesystem::GetLastAccessTime(path), path);
        },
        NoSession, true, false, OwnFilesOnly);
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });

    // At least half goes, the longest unused first, so that the cache does
    // not hover at its budget and get trimmed at every run.
    const size_t half = files.size() / 2;
    for (size_t i = 0; i < files.size(); ++i) {
      if (i >= half && fileCacheSizeBytes_.load() <= budget) break;
      // A file the disk refuses to delete is never read again once stale,
      // so it stays the oldest: stopping at it would stop every run there,
      // and it still takes up its bytes.
      try {
        const uint64_t size = Files(services_).GetFileSize(files[i].second, NoSession);
        Files(services_).RemoveFile(files[i].second, NoSession);
        SubtractFileCacheBytes(size);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                          "Failed to delete the datastore metadata file cache file %s", files[i].second);
      }
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                      "Datastore metadata cache cleanup routine has failed");
  } catch (...) {
    // Periodic work never throws into the shared scheduler.
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Datastore metadata cache cleanup routine has failed");
  }
}

}  // namespace QorCore
