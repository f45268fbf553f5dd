#pragma once
// The dedupe cache service over the built-in table (UseBuiltInDedupeCache on).
// It owns the cache's life:
// - start-up loads "qordedupecache.bin" from the cache directory; a missing,
//   damaged or unreadable file ends in an empty cache (and is removed). Then the cache learns
//   again what a crash made it miss (RestoreLearnedKeys): with a loaded file,
//   the keys of the datastores committed after its last persist, which the
//   learned-datastores journal "qordedupecache.learned" names (see
//   LearnedDatastoresJournal); without one, the keys of every stored
//   datastore. It reads them from the datastores' metadata and logs how many
//   keys it restored, so that a crash costs no deduplication. A datastore
//   whose metadata it fails to read (not one that is gone) is tried again
//   before each persist; until it is learned, the files the cache writes
//   claim no generation it is recorded in (and the journal keeps a record
//   of it, so that the next start tries it too). Then a file
//   made for another size is resized to the configured one (a failed resize
//   keeps the loaded size). Sizes below 100 MiB are replaced by 1.5 GiB where
//   that happens. Only a failure to allocate the table fails the
//   construction.
// - every committed datastore whose keys the cache learns is recorded in the
//   journal (made durable) with the cache's generation; a clean Stop, whose
//   persist covers all of them, removes the journal (kept when a commit
//   admitted before the stop recorded a datastore after that persist began). Once the journal has
//   grown to JournalTrimBytes, each persist that did not fail cuts it back to
//   the records the cache file does not cover (a failed cut is logged; the
//   journal then stays as it was, or is opened again by the next commit).
// - persists every PersistIntervalMinutes minutes on the services' scheduler
//   (0: never), on request (PersistDedupeCache, which raises its failure) and
//   at Stop, each time only when something changed.
// - resizes on request in the background on the global pool, building
//   "resizedcache.bin" beside the cache file, reading it back whole, then
//   renaming it over the cache file (one atomic replacement, synced into the
//   directory before the resize counts as finished) and using its table; the
//   progress record tells the states 1 to 5, and ErrorCode when the resize
//   failed. A failed resize leaves the cache's table in use and its file in
//   place, so no key is lost. A new resize is accepted when none has run, the
//   last one finished, or the last one failed.
//
// While a persist runs, lookups, puts and deletes go on without waiting for
// the file, and no change is lost (the cache holds the changes aside and
// applies them after the persist; see BuiltInDedupeCache). While a resize or
// another whole-table operation runs lookups and puts fail at once with code
// 121, which this back-end calls unavailable; deletes are deferred until it
// ends, and reach the table a resize installs, as do the puts that come
// after the resize copied the table and before its table is installed.
//
// Stop (once, at shutdown): cancels the periodic persist, waits for a running
// resize, persists, and makes the key operations answer 121 from then on; a
// failed persist is logged and raised once all of that is done (the journal
// then stays, so the next start learns again what the file lacks). The destructor stops the queue first, then releases
// everything without persisting.
//
// Thread safety: every operation may be called from any thread (Stop once).

#include "server/config/ExecutionQueueSize.h"
#include "server/dedupecache/BuiltInDedupeCache.h"
#include "server/dedupecache/DedupeCacheServiceBase.h"
#include "server/dedupecache/LearnedDatastoresJournal.h"
#include "server/foundation/concurrency/ScheduledCall.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorMisc {
class IServiceConfiguration;
}  // namespace QorMisc

namespace QorCore {

class IDatastoreFactory;

class DedupeCacheServiceBuiltIn : public DedupeCacheServiceBase {
 public:
  using ResizeProgress = IBuiltInDedupeCache::ResizeProgress;

  static constexpr const char* CacheFileName = "qordedupecache.bin";
  static constexpr const char* ResizeFileName = "resizedcache.bin";
  static constexpr const char* JournalFileName = "qordedupecache.learned";
  static constexpr uint64_t MinimalCacheSize = 104857600;   // 100 MiB
  static constexpr uint64_t DefaultCacheSize = 1610612736;  // 1.5 GiB

  struct Configuration {
    // "BuiltInDedupeCacheSize", bytes.
    uint64_t CacheSize = 0;
    // "PersistBuiltInDedupeCachePath".
    std::string CacheDirectory;
    // "PersistBuiltInDedupeCacheIntervalMinutes"; 0: no periodic persist.
    uint32_t PersistIntervalMinutes = 0;
    // Bytes of the learned-datastores journal from which a persist cuts it
    // back to the records the cache file does not cover (not configurable:
    // tests lower it). Below it a persist costs the journal nothing.
    uint64_t JournalTrimBytes = 4194304;  // 4 MiB

    static Configuration FromServiceConfiguration(const QorMisc::IServiceConfiguration& configuration);
  };

  // Start-up takes a configured size below MinimalSize for a mistake and
  // uses ReplacementSize instead.
  struct SizeFloor {
    uint64_t MinimalSize;
    uint64_t ReplacementSize;
  };
  static constexpr SizeFloor DefaultSizeFloor{MinimalCacheSize, DefaultCacheSize};

  // With a persist interval `services` must give the scheduler
  // (InvalidOperationException otherwise).
  DedupeCacheServiceBuiltIn(const QorMisc::ExecutionQueueSize& queueSize, const Configuration& configuration,
                            const BuiltInDedupeCacheServices& services);
  // The same with another size floor, for tests: what start-up, restarts and
  // failures do does not depend on the size, and small caches keep their
  // files small. The server always uses DefaultSizeFloor.
  DedupeCacheServiceBuiltIn(const QorMisc::ExecutionQueueSize& queueSize, const Configuration& configuration,
                            const BuiltInDedupeCacheServices& services, const SizeFloor& sizeFloor);
  ~DedupeCacheServiceBuiltIn() override;

  void PersistDedupeCache() override;
  void Stop() override;
  QorDataStructs::DedupeCacheProperties GetDedupeCacheProperties() override;
  void StartResizingDedupeCache(uint64_t newSizeInBytes) override;
  ResizeProgress GetResizeDedupeCacheProgress() override;

  const std::string& GetCacheFilePath() const { return cacheFilePath_; }

  // `directory` joined with `fileName` (a separator added when missing; an
  // empty directory gives the bare name).
  static std::string JoinPath(const std::string& directory, const std::string& fileName);

 protected:
  void Get(const std::vector<QorDataStructs::Md5Key>& keys, std::vector<QorDataStructs::QorRecordId>& results) override;
  void InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                       const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  void Delete(const std::vector<QorDataStructs::Md5Key>& keys,
              const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  // Code 121 only.
  bool IsCacheUnavailableError(const std::shared_ptr<QorMisc::QorException>& error) override;

 private:
  std::unique_ptr<BuiltInDedupeCache> CreateCache();
  // Removes a cache file that is still in place after its load failed (it
  // could not be read, rather than being rejected). This run learns every
  // datastore again and records its commits in generations that file knows
  // nothing of: a later start that could read it would take those records
  // for covered by it. The journal's next open syncs the directory, which
  // makes the removal last before any record relies on it. A failure is
  // logged.
  void RemoveUnloadedCacheFile();
  // Learns the keys the cache lacks after a start: with a loaded file, those
  // of the datastores the journal records after the generation the file
  // covers; without one, those of every stored datastore. Then raises the
  // cache's generation above every recorded one and keeps only the uncovered
  // journal records (a journal it could not read, all of them, as it is).
  // Logs how many keys it restored.
  void RestoreLearnedKeys(BuiltInDedupeCache& cache, bool fileLoaded);
  // Puts the keys of the datastore's live records that the cache lacks;
  // returns how many.
  static uint64_t LearnDatastoreKeys(BuiltInDedupeCache& cache, IDatastoreFactory& factory, uint64_t datastoreId);
  // LearnDatastoreKeys, adding to `restored` (and 1 to `read` when it read
  // the datastore): true when learned or gone (no keys to offer), false when
  // its metadata could not be read (logged).
  bool TryLearnDatastoreKeys(BuiltInDedupeCache& cache, uint64_t datastoreId, uint64_t& restored, uint64_t& read);
  // Tries again the datastores the start failed to learn; once all are
  // learned, lifts the limit on the generation the cache files claim.
  void LearnMissedDatastores();
  bool HasMissedDatastores();
  void ResizeCache(uint64_t newSizeInBytes, BuiltInDedupeCache& cache,
                   const IBuiltInDedupeCache::ResizeProgressCallback& callback);
  void ResizeTask(uint64_t newSizeInBytes);
  void PersistCacheInternal(bool raiseFailures);
  // Cuts the journal back once it has grown to JournalTrimBytes.
  void TrimJournal();
  // Throws 121 once the service has stopped.
  BuiltInDedupeCache& CacheForKeys();

  const BuiltInDedupeCacheServices backEnd_;
  const SizeFloor sizeFloor_;
  const uint64_t configuredSize_;
  const std::string cacheDirectory_;
  const uint32_t persistIntervalMinutes_;
  const uint64_t journalTrimBytes_;
  const std::string cacheFilePath_;
  std::unique_ptr<LearnedDatastoresJournal> journal_;
  std::unique_ptr<BuiltInDedupeCache> cache_;
  // Datastores recorded as learned whose keys the start could not read
  // (their storage failed): while any is left, the files the cache writes
  // claim no generation they are recorded in. Held by the persists' retries.
  std::mutex missedMutex_;
  std::vector<uint64_t> missed_;
  std::unique_ptr<QorMisc::ScheduledCallHandle> persistCall_;
  std::atomic<bool> stopped_{false};
  std::mutex progressMutex_;
  ResizeProgress progress_;
  std::future<void> resizeTask_;
};

}  // namespace QorCore
