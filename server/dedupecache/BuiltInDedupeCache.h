#pragma once
// The built-in dedupe cache: one BuiltInDedupeCacheTable guarded by a
// reader-writer lock, with its file and its resize.
//
// Table: absent until Create or Load gives it one; absent again after a Load
// that failed while reading or checking the data (size in bytes 0). Create and
// Resize use 128 slots per bucket and size / 3072 buckets; a size too small
// for one bucket is refused with InvalidOperationException (code 7).
//
// Per-key operations (Get, InsertOrReplace, Delete) never wait for a long
// whole-table operation (Create, Load, Clear, Resize): while one of them holds
// the lock exclusively, or waits for it, Get and InsertOrReplace throw
// InvalidOperationException "Built-in cache is locked" with code 121
// (QorBuiltInDedupeCacheUnavailable), and every per-key operation throws the
// same code when there is no table.
// Otherwise they take a shared hold and the keys' bucket mutexes. Whole-table
// operations (Persist included) run one at a time; GetEntriesCount and
// GetProperties only read.
//
// No deletion is lost to a whole-table operation: the record it names is
// erased, and a key left naming it would be handed out again. A Delete that
// meets the lock held (or awaited) exclusively is deferred instead of refused (it
// returns at once); the next per-key operation, or the end of the
// operation that held the lock, applies it before anything else reads the
// table. A resize copies the table at one moment and the copy becomes the
// table only at LoadResized: every deletion from the start of Resize until
// LoadResized ended (or either failed), and every put from the end of Resize
// on (the puts it meets fail with 121), is applied to the old table as usual
// and kept, and LoadResized applies them all again, in the order they came,
// to the table it installs.
//
// Persist does not stop the per-key operations, and loses none of their
// changes: it holds the lock exclusively only for a moment at its start and
// its end, while key operations wait rather than fail. In between, while it
// writes the file from the table, the table does not change: changes are held
// aside (per key, the latest change wins; a conditional delete is judged
// against what the key names by then), lookups answer from the held changes
// and else from the table without reordering its slots. At its end the held
// changes are applied and logged by count; they count as unsaved changes for
// the next persist.
//
// File ("DDPCCHMD", BuiltInDedupeCacheFileHeader, then the data block):
// - Persist writes the whole table into "<path>.tmp", makes it durable, and
//   renames it over the path, so the previous file stays whole until the new
//   one is complete, and syncs the directory, so the new name lasts. Then the table reports no unsaved changes but
//   those held during the persist (HasUnsavedChanges counts held changes too); a failed persist keeps them recorded and
//   leaves the previous file as it was.
// - Load checks the file (existence, size, magic, geometry) before it touches
//   the table, and removes a file it rejects; a file that passed the checks
//   either replaces the table completely or, when reading or the MD5 check of
//   the data fails, leaves the cache without a table (a file whose MD5 does
//   not match is removed: "Dedupe cache chechsum is invalid. Cache is
//   corrupted", code 7). The loaded table's entry count is that of the
//   occupied slots of its data, whatever the header says; a file that holds
//   the data block and a digest is read and checked also when its header
//   counts no entry (only an empty table's file is its header alone, without
//   a digest). The file's errors
//   are InvalidOperationException with code 7; failures of the file factory
//   pass through.
// - The data block moves in 4 MiB chunks on the global thread pool, which must
//   exist.
//
// Resize builds a table of the new size in "newPath" (its directory made when
// missing, as Persist makes it; memory-mapped through the file factory when
// it can map files, after the file's blocks were claimed with ordinary
// writes, so that a disk without room fails the resize and the file is
// removed, else in memory and then written as Persist writes) and reports
// progress once per slot of the old table; the cache's
// own table is not changed. The new file is durable when Resize
// returns (a mapped one is synced once its mapping is closed).
//
// The file factory is the one given at construction (the built-in dedupe
// cache's). Every member may be called from any thread.

#include "server/dedupecache/BuiltInDedupeCacheFileHeader.h"
#include "server/dedupecache/BuiltInDedupeCacheTable.h"
#include "server/dedupecache/IBuiltInDedupeCache.h"
#include "server/foundation/concurrency/ReadWriteLock.h"

#include <tsl/robin_map.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace QorMisc::Filesystem {
class IFile;
class IFileFactory;
}  // namespace QorMisc::Filesystem

namespace QorCore {

class BuiltInDedupeCache : public IBuiltInDedupeCache {
 public:
  // The unit in which the data block moves between memory and file.
  static constexpr uint64_t TransferChunkSize = 4 * 1024 * 1024;
  static constexpr int64_t NoLimit = -1;

  // Without a table; `files` (not owned), where the cache's files lie, must
  // outlive the cache.
  explicit BuiltInDedupeCache(QorMisc::Filesystem::IFileFactory& files);
  ~BuiltInDedupeCache() override;
  BuiltInDedupeCache(const BuiltInDedupeCache&) = delete;
  BuiltInDedupeCache& operator=(const BuiltInDedupeCache&) = delete;

  // Replaces the table by an empty one. "Failed to create dedupe cache of size
  // %d" (code 7) when it cannot be built; the cache then has no table.
  void Create(uint64_t sizeInBytes) override;
  // results[i] = the id stored under keys[i], or the empty id.
  void Get(const std::vector<QorDataStructs::Md5Key>& keys,
           std::vector<QorDataStructs::QorRecordId>& results) override;
  // Stores recordIds[i] under keys[i], replacing an id already stored; the ids
  // must be at least as many as the keys (ArgumentException "recordIds").
  void InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                       const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  // The same, calling `beforeInsert` first with the generation the keys are
  // learned in, within the same hold: a persist that covers that generation
  // holds these keys (see Generations).
  void InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                       const std::vector<QorDataStructs::QorRecordId>& recordIds,
                       const std::function<void(uint64_t generation)>& beforeInsert);
  // Forgets keys[i] only while it names recordIds[i] (the lists are equally
  // long, ArgumentException "recordIds" otherwise); a key that is not stored,
  // or names another record, is no error. Deferred while a whole-table
  // operation holds the lock (see above).
  void Delete(const std::vector<QorDataStructs::Md5Key>& keys,
              const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  void Load(const std::string& path) override;
  // Installs the file a Resize wrote at `resizedPath`: reads and checks it
  // as Load does into a new table while the current one stays, then renames
  // it over `path`, makes its table the cache's (as Load would), and syncs
  // the directory of `path`. A failure before the rename (the file rejected,
  // a read, the digest, the allocation or the rename itself failing) leaves
  // the table and the file at `path` as they were; the current table and the
  // new one are both in memory meanwhile. A failure of the directory sync
  // comes after the new table was installed.
  void LoadResized(const std::string& resizedPath, const std::string& path);
  void Persist(const std::string& path) override;
  // Empties the table (its changed buckets are marked); nothing without one.
  void Clear() override;
  void Resize(uint64_t newSizeInBytes, const std::string& newPath, ResizeProgressCallback progress) override;
  uint64_t GetEntriesCount() override;
  uint64_t GetSizeInBytes() override;
  // The built-in cache has no limit: -1.
  int64_t GetLimit() override { return NoLimit; }
  QorDataStructs::DedupeCacheProperties& GetProperties(QorDataStructs::DedupeCacheProperties& properties) override;
  bool HasUnsavedChanges() override;
  // False before the first Create or Load and after a failed Load.
  bool HasTable();

  // Generations: keys are learned in the current generation (1 at first). A
  // persist, and a resize, writes a file that covers the current generation
  // (BuiltInDedupeCacheFileHeader::CoveredGeneration: every key learned in it
  // or before is in the file) and starts the next one. A Load raises the
  // current generation above what the loaded file covers.
  // The covered generation of the file last loaded; 0 before any load and
  // for files of earlier versions.
  uint64_t GetLoadedCoveredGeneration();
  // Makes the current generation at least `generation` (start-up: above every
  // generation an earlier run recorded).
  void RaiseGeneration(uint64_t generation);
  uint64_t GetGeneration();
  // Every key learned in this generation or before is in the cache file,
  // durable, and stays in whatever file the cache writes or installs over
  // it later: the generation the last loaded or persisted file covers, or
  // less while a resize whose file covers less may still be installed (the
  // file LoadResized installs covers what its Resize copied). 0 before any.
  uint64_t GetFileCoveredGeneration();
  // Files persisted or resized from now on claim to cover at most
  // `generation` (std::nullopt: no limit): a key of a later generation may
  // still be missing from the table (a datastore whose keys could not be
  // learned yet), and what the file claims to cover is what a start and the
  // journal's cut-backs take for learned. Lift it only once those keys are in
  // the table.
  void LimitCoveredGeneration(std::optional<uint64_t> generation);

 private:
  struct Md5KeyHash {
    size_t operator()(const QorDataStructs::Md5Key& key) const;
  };

  // Throws 121 when a long whole-table operation holds the lock exclusively
  // or has announced that it will; then takes a shared hold (waiting out a
  // persist's short exclusive holds).
  ReadWriteLock::ReadGuard LockForKeys();
  // Made by a long whole-table operation (Create, Load, LoadResized, Clear,
  // Resize) once it holds wholeTableMutex_ and before it asks for the
  // exclusive hold, and outliving that hold: key operations are refused
  // from the announcement on instead of queueing up for the lock behind the
  // operation. The constructor returns once every key operation that missed
  // the announcement has its shared hold.
  class LongHoldAnnouncement {
   public:
    explicit LongHoldAnnouncement(BuiltInDedupeCache& cache);
    ~LongHoldAnnouncement();
    LongHoldAnnouncement(const LongHoldAnnouncement&) = delete;
    LongHoldAnnouncement& operator=(const LongHoldAnnouncement&) = delete;

   private:
    BuiltInDedupeCache& cache_;
  };
  // What the key names while a persist runs. heldMutex_ held.
  QorDataStructs::QorRecordId HeldOrStored(BuiltInDedupeCacheTable& table, const QorDataStructs::Md5Key& key) const;
  // Applies the changes held during a persist and returns their count. Under
  // the exclusive hold.
  size_t ApplyHeldChanges();
  // The deletions of Delete under a shared hold: into the table, or held
  // aside while a persist runs.
  void DeleteUnderSharedHold(BuiltInDedupeCacheTable& table, const std::vector<QorDataStructs::Md5Key>& keys,
                             const std::vector<QorDataStructs::QorRecordId>& recordIds);
  // The puts of InsertOrReplace under a shared hold: into the table, or held
  // aside while a persist runs.
  void PutUnderSharedHold(BuiltInDedupeCacheTable& table, const std::vector<QorDataStructs::Md5Key>& keys,
                          const std::vector<QorDataStructs::QorRecordId>& recordIds);
  // Records deletions for later (see the class comment). Takes deferredMutex_.
  void DeferDeletes(const std::vector<QorDataStructs::Md5Key>& keys,
                    const std::vector<QorDataStructs::QorRecordId>& recordIds);
  // Appends puts or deletions to the kept changes. deferredMutex_ held.
  void KeepChanges(const std::vector<QorDataStructs::Md5Key>& keys,
                   const std::vector<QorDataStructs::QorRecordId>& recordIds, bool puts);
  // Under a shared hold: applies and forgets the deferred deletions, unless a
  // resize still needs them for its new table.
  void ApplyDeferredDeletesShared(BuiltInDedupeCacheTable& table);
  // Under the exclusive hold: applies every kept change to the table in
  // order, then forgets them unless a resize still keeps them; `endResize`
  // ends that keeping first.
  void ApplyDeferredDeletesExclusive(bool endResize);
  BuiltInDedupeCacheTable& TableForKeys();
  QorMisc::Filesystem::IFileFactory& FileFactory() const;
  // Writes `table` to `path` through a temporary file (see Persist), with
  // `sizeInBytes` in the header. The caller holds the exclusive hold.
  void PersistTable(const BuiltInDedupeCacheTable& table, const std::string& path, uint64_t sizeInBytes,
                    uint64_t coveredGeneration);
  // Reads and checks the file at `path` into a new owned table and its
  // header; `checked` runs once the checks before the data passed. Removes
  // a file it rejects (see Load). The caller holds the exclusive hold.
  std::unique_ptr<BuiltInDedupeCacheTable> ReadTableFile(const std::string& path,
                                                         QorDataStructs::BuiltInDedupeCacheFileHeader& header,
                                                         const std::function<void()>& checked);
  // Makes a table read from a file with `header` the cache's. Under the
  // exclusive hold.
  void InstallLoadedTable(std::unique_ptr<BuiltInDedupeCacheTable> table,
                          const QorDataStructs::BuiltInDedupeCacheFileHeader& header);
  // Writes zeros over the first `length` bytes of the file at `path` (its
  // size already), so that its blocks are on the disk before it is written
  // through a mapping.
  void ClaimFileBlocks(const std::string& path, uint64_t length);
  // Closes `file` and removes its path.
  void RemoveCacheFile(std::unique_ptr<QorMisc::Filesystem::IFile>& file);
  static QorDataStructs::BuiltInDedupeCacheFileHeader MakeHeader(const BuiltInDedupeCacheTable& table,
                                                                 uint64_t sizeInBytes, uint64_t coveredGeneration);

  QorMisc::Filesystem::IFileFactory& files_;
  // Taken first by every whole-table operation but GetEntriesCount and
  // GetProperties: they never overlap, and the table stays while a persist
  // writes it under a shared hold.
  std::mutex wholeTableMutex_;
  ReadWriteLock lock_;
  // Exclusive holds of a persist taken or awaited now: key operations wait
  // for these instead of failing.
  std::atomic<int32_t> briefHolds_{0};
  // See LongHoldAnnouncement and LockForKeys.
  std::atomic<bool> longHoldAnnounced_{false};
  std::atomic<uint32_t> enteringKeyOperations_{0};
  // Set and cleared under the exclusive hold, read under a shared one.
  std::atomic<bool> persisting_{false};
  std::mutex heldMutex_;
  // The changes held during a persist: key to id, the empty id for a deletion.
  tsl::robin_map<QorDataStructs::Md5Key, QorDataStructs::QorRecordId, Md5KeyHash> held_;
  // Deletions deferred past a whole-table operation, and deletions and puts
  // kept for a resize's new table, in the order they came (parallel lists;
  // deferredPuts_[i]: a put, else a deletion while the key names the
  // record), and whether there are any. While a resize keeps changes, a key
  // operation records its changes and makes them under this mutex, so the
  // lists hold them in the order the table got them.
  std::mutex deferredMutex_;
  std::vector<QorDataStructs::Md5Key> deferredKeys_;
  std::vector<QorDataStructs::QorRecordId> deferredIds_;
  std::vector<bool> deferredPuts_;
  std::atomic<bool> hasDeferred_{false};
  // From the start of a Resize until LoadResized installed its table, or
  // either failed: changes are kept for the new table. Changed under the
  // exclusive hold, read under a shared one.
  std::atomic<bool> keepingForResize_{false};
  // Replaced only under the exclusive hold.
  std::unique_ptr<BuiltInDedupeCacheTable> table_;
  std::atomic<uint64_t> sizeInBytes_{0};
  // Changed under the exclusive hold only, read under a shared one.
  std::atomic<uint64_t> generation_{1};
  uint64_t loadedCoveredGeneration_ = 0;
  // See LimitCoveredGeneration (no limit: the highest value). Read in the
  // exclusive hold that takes a file's generation: a limit lifted after keys
  // were put is seen only by files whose generation those puts preceded.
  std::atomic<uint64_t> coveredLimit_{UINT64_MAX};
  std::mutex fileCoveredMutex_;
  // The generation the file at the cache's path covers (a lower one when
  // unsure), and that of a resized file not yet installed or given up (0:
  // none). Under fileCoveredMutex_.
  uint64_t fileCovered_ = 0;
  uint64_t resizeCovered_ = 0;
};

}  // namespace QorCore
