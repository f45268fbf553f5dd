#pragma once
// The server's cache of datastore metadata, in two levels:
//  1. in memory: a SizeBoundedLruCache of shared metadata objects, bounded by
//     a number of datastores (0 disables the whole cache) and optionally by an
//     estimated byte size;
//  2. the file cache, when an on-disk budget is configured: entries evicted
//     from memory are written to "<storage path>/datastores/<id in decimal>"
//     (MetadataCacheFileFormat.h), read back on a miss (and left there), and
//     trimmed every 600 seconds by a cleanup on the scheduler once their
//     total size exceeds the budget (a file it cannot delete is skipped and
//     still counted).
// The memory level is saved to "<storage path>/qor-ds-md-cache.bin" by Persist
// at shutdown and read back by Restore after a clean shutdown; after a dirty
// one the server calls Clear. The file is rewritten in place and made durable
// before Persist returns: a crash during Persist leaves no clean shutdown, so
// the torn file is never read. An empty storage path means the current
// directory, except for Clear, which refuses it.
//
// Files: every file of both levels is read and written through the local
// file factory; the cache's files are those at the top of the file-cache
// directory named by an id in decimal: counting, trimming and deleting its
// files never enter its subdirectories nor touch another name (the directory
// may be a folder the server shares, such as its active datastores folder).
// Clear removes the persist file and those files with direct calls, whose
// error numbers its failures name.
//
// An id sits in one level at a time: Put deletes the file of the id it
// stores. An evicted entry's file is written after the entry left memory,
// unless the id was put or removed meanwhile (that entry is newer, or gone).
//
// Partial metadata: GetRecordsMetadata, on a file-cache hit, builds a metadata
// holding only the requested records. Put recognises such an object and
// ignores it (nothing changes in either level), so no reader of the cache
// ever mistakes it for a datastore's whole metadata. IsPartial tells callers.
//
// Failures: reading or writing a file-cache file, and the cleanup, never fail
// their caller; they are logged at warning and yield nothing. A file that Put
// or Remove cannot delete, or that is left when the file cache goes out of
// use under the storage path in use, is never read again in this run
// (Persist then fails, so that the next run clears it). Put passes the in-memory level's
// std::logic_error "space is greater than m_max_size_bytes" (memory
// unchanged; the id's file-cache file, an older copy, is deleted).
// Constructor and Clear throw the file factory's QorMisc::FilesystemException
// (14) when a directory cannot be created; Clear, Restore and Persist throw
// as their comments say.
//
// Thread safety: every operation may be called from any thread; Restore and
// Persist are meant for start-up and shutdown, while no service runs. Lock
// order, never reversed: the in-memory mutex, then the file-cache lock (shared
// for readers and writers of files, exclusive for the cleanup and Clear), then
// one datastore's mutex, then the mutex of the per-datastore mutex map.
// Per-datastore mutexes are shared-owned, so Remove may drop a mutex from the
// map while another thread still holds or waits for it.

#include "qor/QorRecordId.h"
#include "qor/QorRecordRawMetadata.h"
#include "server/config/DatastoreMetadataCacheConfiguration.h"
#include "server/datastores/cache/DatastoreMetadataCacheServices.h"
#include "server/datastores/cache/SizeBoundedLruCache.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/foundation/concurrency/ReadWriteLock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace QorMisc {
class ScheduledCallHandle;
}  // namespace QorMisc

namespace QorCore {

class DatastoreMetadataCache final : public IDatastoreMetadataCache {
 public:
  using MetadataPtr = std::shared_ptr<QorDataStructs::DatastoreMetadata>;

  static constexpr const char* PersistFileName = "qor-ds-md-cache.bin";
  static constexpr const char* FileCacheDirectoryName = "datastores";
  static constexpr uint64_t CleanupIntervalMilliseconds = 600ull * 1000;

  // Creates the storage path and the file-cache directory and sums the sizes
  // of the files found there. Without the cache (capacity 0) or without the
  // file level (on-disk budget 0) those files are deleted first, as
  // UpdateConfiguration does: this run would not keep them current. A failed
  // deletion is logged at warning.
  DatastoreMetadataCache(const QorMisc::DatastoreMetadataCacheConfiguration& configuration,
                         const DatastoreMetadataCacheServices& services);
  // Stops the cleanup; does not persist.
  ~DatastoreMetadataCache() override;
  DatastoreMetadataCache(const DatastoreMetadataCache&) = delete;
  DatastoreMetadataCache& operator=(const DatastoreMetadataCache&) = delete;

  // The cached metadata, or null. A memory hit becomes the most recently
  // used; a file-cache hit is returned without entering memory.
  MetadataPtr Get(uint64_t datastoreId) override;
  // As Get for a memory hit (the whole metadata). On a file-cache hit, a new
  // partial metadata holding only the requested records that lie inside the
  // file, read in request order up to the first one past its end; then
  // `readFromFile` is set to true (it is left alone otherwise).
  MetadataPtr GetRecordsMetadata(uint64_t datastoreId, const std::vector<QorDataStructs::QorRecordId>& recordIds,
                                 bool& readFromFile) override;
  // Stores the metadata as the most recently used entry and deletes the id's
  // file; evicted entries go to the file cache when it is on. A null or
  // partial metadata is ignored, and so is any while the cache is off, also
  // when it went off during the call. A metadata that costs more than the byte
  // budget throws std::logic_error and still deletes the id's file.
  void Put(uint64_t datastoreId, MetadataPtr metadata) override;
  // Forgets the datastore in both levels.
  void Remove(const uint64_t& datastoreId) override;
  // Empties memory and deletes the persist file and the cache's files of the
  // file-cache directory (nothing else under the storage path), then
  // recreates the directories.
  // An empty storage path throws QorMisc::FilesystemException and changes
  // nothing; so does a file or directory that cannot be removed ("remove_all
  // on directory %s failed with error %d").
  void Clear() override;
  // New bounds and paths. Entries evicted by smaller bounds are dropped; a
  // new storage path is used from now on but not created here. When the file
  // cache goes out of use (capacity 0, on-disk budget 0 or another storage
  // path), its files are deleted: changes made meanwhile would not delete
  // them, so they could come back stale. For the same reason a switch to
  // another storage path deletes the files and the persist file found under
  // that path, whether or not the cache is used there. When the cache goes out of use under its path (capacity
  // 0 or another storage path), the persist file there is deleted durably,
  // so that the next start cannot restore an older one. A failed deletion is
  // logged at warning.
  void UpdateConfiguration(const QorMisc::DatastoreMetadataCacheConfiguration& configuration) override;
  // Reads the persist file into memory; its capacity replaces the configured
  // one. A missing file throws QorMisc::FilesystemException "_wfopen_s on
  // file %s failed with error 2" and changes nothing, as does any other open
  // failure (the file factory's FilesystemException); bad content, or a read
  // that fails, clears the cache (Clear) and rethrows.
  void Restore() override;
  // Writes memory to the persist file and closes it, which makes it durable,
  // then syncs the directories of the file cache and of the persist file, so
  // that the names last too (nothing when the capacity is 0). Throws the file
  // factory's FilesystemException when the file cannot be opened or a
  // directory cannot be synced, QorMisc::FilesystemException before writing
  // anything while a file-cache file holding superseded metadata still cannot
  // be deleted (a shutdown recorded clean would have the next run serve it),
  // and
  // std::runtime_error "Unexpected end of file" when a write or the close
  // fails (the cause is logged).
  void Persist() override;
  // Schedules the file-cache cleanup every 600 s (first run after 600 s).
  void StartCacheCleanup() override;
  void StopCacheCleanup() override;

  // True for the partial metadata that GetRecordsMetadata builds.
  static bool IsPartial(const MetadataPtr& metadata);

  // For diagnostics and tests.
  uint64_t GetCapacity() const { return capacity_.load(); }
  uint64_t GetFileCacheSizeBytes() const { return fileCacheSizeBytes_.load(); }
  uint64_t GetCount();
  // The ids in memory, most recently used first.
  std::vector<uint64_t> GetIds();
  std::string GetPersistFilePath();
  std::string GetFileCachePath(uint64_t datastoreId);

 private:
  struct Paths {
    std::string Storage;
    std::string PersistFile;
    std::string FileCacheDirectory;
    std::string FileOf(uint64_t datastoreId) const;
  };
  using DatastoreMutex = std::shared_ptr<std::mutex>;
  // The evictions of one datastore whose files are still to be written.
  // Writers is guarded by lruMutex_; a Put or Remove of the datastore bumps
  // Superseded under lruMutex_, before it deletes the datastore's file.
  struct PendingEvictions {
    size_t Writers = 0;
    std::atomic<uint64_t> Superseded{0};
  };
  // One evicted entry to write, with the Superseded it was evicted at.
  struct EvictionWrite {
    uint64_t DatastoreId = 0;
    MetadataPtr Metadata;
    std::shared_ptr<PendingEvictions> Pending;
    uint64_t Seen = 0;
  };

  static Paths PathsFor(const std::string& storagePath);
  Paths CurrentPaths();
  void MakeDirectories(const Paths& paths);
  DatastoreMutex MutexOf(uint64_t datastoreId);

  // Under lruMutex_: the evicted entries as writes to make, registered as
  // pending; and the bump of a datastore's pending evictions.
  std::vector<EvictionWrite> RegisterEvictions(SizeBoundedLruCache::Evicted& evicted);
  void SupersedeEvictions(uint64_t datastoreId);
  // Takes lruMutex_ (the caller holds no lock of the cache): ends the writes.
  void UnregisterEvictions(const std::vector<EvictionWrite>& writes);

  // File-cache operations; the caller holds the file-cache lock shared (or
  // exclusive) and, except for OnEntryEvictedFromInMemoryCache, the
  // datastore's mutex. An eviction whose datastore was put or removed since
  // is not written: its file would hide what came after it.
  void OnEntryEvictedFromInMemoryCache(const std::vector<EvictionWrite>& evicted, const Paths& paths);
  MetadataPtr TryReadMdFromFile(uint64_t datastoreId, const Paths& paths);
  bool TryGetRecordsMetadataFromFile(uint64_t datastoreId, const std::vector<QorDataStructs::QorRecordId>& recordIds,
                                     const Paths& paths, std::vector<QorDataStructs::QorRecordRawMetadata>& entries,
                                     QorDataStructs::DatastoreHeader& header);
  // Deletes the datastore's file: what it holds was superseded. A file that
  // cannot be deleted is marked stale and never read; the mark goes when a
  // later deletion succeeds or an eviction writes the whole file anew. A
  // failure is logged when `logFailure`.
  void RemoveFileCacheEntry(uint64_t datastoreId, const Paths& paths, bool logFailure = true);
  // False while a stale file of the datastore is left (one more deletion is
  // tried first). Every read of a stale datastore retries, so a retry that
  // fails again is not logged: the first failure was, and Persist names the
  // file while it is left.
  bool StaleFileGone(uint64_t datastoreId, const Paths& paths);
  bool IsMarkedStale(uint64_t datastoreId);
  void MarkStale(uint64_t datastoreId, bool stale);
  // Under lruMutex_: supersedes every pending eviction and deletes the files
  // of the file-cache directory under `paths`, taking their sizes off the
  // file cache's total when `counted`; failures are logged, and a file left
  // under the storage path in use is marked stale and counted, one left
  // under another path is not counted.
  void DeleteFileCacheFiles(const Paths& paths, bool counted);
  // Deletes the persist file under `paths` durably; failures are logged.
  void DeletePersistFile(const Paths& paths);
  void CacheCleanupRoutine();

  void AddFileCacheBytes(uint64_t bytes) { fileCacheSizeBytes_.fetch_add(bytes); }
  // Never below 0: a file may be counted out by two deleters.
  void SubtractFileCacheBytes(uint64_t bytes);

  std::atomic<uint64_t> capacity_;
  SizeBoundedLruCache lru_;
  std::mutex lruMutex_;
  std::mutex datastoreMutexesMutex_;
  std::unordered_map<uint64_t, DatastoreMutex> datastoreMutexes_;
  std::atomic<uint64_t> fileCacheSizeBytes_{0};
  ReadWriteLock fileCacheLock_;
  // Guarded by lruMutex_.
  QorMisc::DatastoreMetadataCacheConfiguration configuration_;
  std::unordered_map<uint64_t, std::shared_ptr<PendingEvictions>> pendingEvictions_;
  // The datastores whose file-cache file holds superseded metadata and could
  // not be deleted; changed under the datastore's mutex (or with the
  // file-cache lock exclusive). staleMutex_ is taken last, alone.
  std::mutex staleMutex_;
  std::unordered_set<uint64_t> staleFiles_;
  std::mutex cleanupMutex_;
  std::unique_ptr<QorMisc::ScheduledCallHandle> cleanupCall_;
  const DatastoreMetadataCacheServices services_;
};

}  // namespace QorCore
