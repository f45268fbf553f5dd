#pragma once
// The local-file plug-in's datastore factory. It owns the configured storage
// locations with each one's current datastore number, places every new
// datastore on the next location that still has room (round robin over the
// locations the space-information service reports writable), builds active,
// protected and mutable datastores over their files, enumerates the
// datastores on disk, and keeps the datastore numbers across restarts through
// the instance registry.
//
// Storage location ids name a datastore's location in its id's first byte:
// an id above 255, or one configured twice, is refused when the factory is
// built (InvalidOperationException code 8), because datastores of different
// locations would otherwise share ids.
//
// Numbers: a location's current number is the number of the last datastore
// created there (0: none yet). No number is handed out before the instance
// registry holds it or a larger one: numbers are reserved there in blocks
// (NumbersReservedAtOnce, one registry write per block, by the creation that
// uses half of the block before, or by the first past the stored numbers;
// a registry failure fails the creation that wrote, and the next one writes
// again), so numbers never repeat,
// also across crashes, which skip at most the rest of a block and the next.
// The registry write runs outside the factory's mutex: other creations go on
// with numbers stored already, and one past them waits for it. After a clean
// shutdown the numbers come from the registry; after a dirty one (or when any
// location has none stored) each location takes the larger of its stored
// number and the largest number among its metadata files. A number is
// consumed by every creation attempt, also one that fails. Record ids carry
// 24 bits of the number: a location at 0xFFFFFF takes no more datastores
// (the others go on), and with none left a creation fails
// (InvalidOperationException code 7).
//
// Live active datastores: reads of a datastore that a write session is still
// filling must reach the live object. The factory asks an injected finder
// (the server's write sessions); without one every read opens the committed
// datastore.
//
// Failures: "No storage locations for write available" (code 7) when no
// location is writable; "Cannot find sto specification for datastore <value>"
// (code 7) for an id whose location is not configured; "Invalid record type
// in datastore id." (code 3) for record-type flags without bit 0 or 1; "Ugly
// records are not supported by the local-file storage plug-in" (code 7) for a
// new ugly-record datastore, before anything is created; the datastores' own
// errors otherwise (logged with the operation and the id).
//
// Descriptors: the files of all active datastores share one OpenFileLimit
// (by default half of the process's descriptor limit); past it, files of
// idle datastores are closed and opened again on their next use, so write
// sessions a client leaves unfinished cannot take the process's descriptors.
//
// Thread safety: every operation may be called concurrently; the location
// choice and number increment are serialised by the factory's mutex, which
// no registry write holds.
//
// Destruction syncs and closes the patched metadata files (failures logged).

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "plugins/filesystem/BucketDirectories.h"
#include "plugins/filesystem/FileDatastoreServices.h"
#include "plugins/filesystem/OpenFileLimit.h"
#include "server/config/DatastoreConfiguration.h"
#include "server/config/StorageLocationParameters.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/foundation/files/DirectoryEntrySyncs.h"
#include "server/foundation/files/IFileFactory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace QorFilesystem {

struct FileDatastoreParameters;
class PatchedMetadataFiles;

class FileDatastoreFactory : public QorCore::IDatastoreFactory {
 public:
  // The live active datastore with the given id in any write session, or null.
  using ActiveDatastoreFinder =
      std::function<std::shared_ptr<QorCore::IActiveDatastore>(const QorDataStructs::QorDatastoreId&)>;

  // Checks the location ids, creates every location's data and metadata
  // directories (missing parents included), syncs each of them once so that
  // the bucket directories found in them count as durable (BucketDirectories)
  // and restores the datastore numbers. Without `openFiles` the factory makes one with
  // OpenFileLimit::DefaultMaximum().
  FileDatastoreFactory(const QorMisc::DatastoreConfiguration& configuration,
                       const QorMisc::StorageLocationList& locations, const FileDatastoreServices& services,
                       std::shared_ptr<QorMisc::Filesystem::IFileFactory> files = nullptr,
                       ActiveDatastoreFinder activeDatastoreFinder = nullptr,
                       std::shared_ptr<OpenFileLimit> openFiles = nullptr);
  ~FileDatastoreFactory() override;

  std::unique_ptr<QorCore::IActiveDatastore> CreateActiveDatastore(
      uint32_t recordTypeFlags, const QorRemoteCommon::WriteSession& session) override;
  std::unique_ptr<QorCore::IProtectedDatastore> OpenProtectedDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override;
  std::unique_ptr<QorCore::IProtectedDatastore> OpenProtectedDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
      const QorRemoteCommon::WriteSession& session) override;
  std::unique_ptr<QorCore::IMutableDatastore> OpenMutableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
      const QorRemoteCommon::WriteSession& session) override;
  std::unique_ptr<QorCore::IMutableDatastore> OpenMutableDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override;
  std::shared_ptr<QorCore::IReadableDatastore> OpenReadableDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override;
  std::shared_ptr<QorCore::IReadableDatastore> OpenReadableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
      const QorRemoteCommon::WriteSession& session) override;
  bool HasDatastores() override;
  void SaveCurrentDatastoreNumbers() override;
  // Local files keep nothing remote.
  void CleanupRemoteResources() override {}
  // Sync the metadata files that mutable datastores patched (see
  // FileMutableDatastore.h); SyncAllChanges also closes them.
  void SyncSessionChanges(const QorRemoteCommon::WriteSession& session) override;
  void SyncDatastoreChanges(uint64_t datastoreId) override;
  void SyncAllChanges() override;
  // Every datastore whose metadata file lies below a location's metadata
  // directory, once: a rewrite's ".updated" and ".backup" files beside it are
  // not reported again (a ".backup" stands for its datastore only while the
  // metadata file itself is missing), and files whose names are no
  // datastore's are skipped.
  void ForEachDatastore(const std::function<void(const QorDataStructs::QorDatastoreId&)>& callback) override;

  // Removes what a crash left of this instance's active datastores; the
  // plug-in runs it once at start, before any write session exists, so no
  // datastore it finds is still being written. A datastore's commit writes
  // its metadata (at least the 47-byte blob) into the metadata file and syncs
  // it before it returns, so an empty metadata file proves that the commit
  // never happened, and no session end acknowledged its records, or that a
  // deletion emptied it (FileMutableDatastore::Delete): either way both of its
  // files go, the data file first, so that a crash in between leaves the same
  // finding for the next start. An empty data file without a metadata file
  // (a crash between the creation of the two) goes too. Left alone: anything
  // with rewrite files beside it (the next open finishes that rewrite), files
  // of other instances or locations, names that are no datastore's, and data
  // files that hold bytes but have no metadata file (a metadata directory
  // that is missing, say unmounted, must never cost data). Returns the number
  // of datastores removed; a failure is logged per datastore and never thrown.
  size_t RemoveAbandonedActiveDatastores();

  const OpenFileLimit& GetOpenFileLimit() const { return *openFiles_; }

  // Current datastore numbers, in configuration order.
  std::vector<uint32_t> GetCurrentDatastoreNumbers() const;

  static constexpr uint32_t NumbersReservedAtOnce = 64;
  // How many of a location's next datastore numbers have their bucket
  // directories prepared in the background (BucketDirectories::Prepare).
  static constexpr uint32_t BucketsPreparedAhead = 4;

  // Throws when a location id is above 255 or configured twice.
  static void CheckStorageLocations(const QorMisc::StorageLocationList& locations);

 private:
  struct Location {
    QorMisc::StorageLocationParameters specification;
    std::atomic<uint32_t> currentNumber{0};
    // The largest number the registry holds for this location as far as this
    // factory knows (its reservation); under mutex_.
    uint32_t reservedNumber = 0;
    // A creation is storing the next reservation (outside mutex_); under
    // mutex_.
    bool reserving = false;
  };

  void RestoreDatastoreNumbers();
  uint32_t ScanLargestNumber(const Location& location) const;
  // Index of the chosen location and the new datastore number.
  std::pair<size_t, uint32_t> ChooseLocation();
  // Prepares the buckets of the location's numbers after `number`.
  void PrepareBucketsAfter(const Location& location, uint32_t number);
  const Location& FindLocation(const QorDataStructs::QorDatastoreId& id) const;
  QorMisc::IStatService* StatService() const;
  bool KeepsPatchedFilesOpen() const;

  std::unique_ptr<QorCore::IProtectedDatastore> OpenProtected(const QorDataStructs::QorDatastoreId& id,
                                                              std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
                                                              const QorRemoteCommon::WriteSession& session);
  std::unique_ptr<QorCore::IMutableDatastore> OpenMutable(const QorDataStructs::QorDatastoreId& id,
                                                          std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
                                                          const QorRemoteCommon::WriteSession& session);
  std::shared_ptr<QorCore::IReadableDatastore> FindLiveDatastore(const QorDataStructs::QorDatastoreId& id);
  // The datastores of this instance in `location` that a crash left
  // uncommitted (see RemoveAbandonedActiveDatastores).
  std::vector<QorDataStructs::QorDatastoreId> FindAbandonedActiveDatastores(const Location& location) const;

  const FileDatastoreServices services_;
  const QorMisc::DatastoreConfiguration configuration_;
  const std::shared_ptr<QorMisc::Filesystem::IFileFactory> files_;
  const ActiveDatastoreFinder activeDatastoreFinder_;
  const std::shared_ptr<OpenFileLimit> openFiles_;
  // Patched metadata files stay open between changes only when no other
  // instance may open them (single-instance mode, or no configuration).
  std::unique_ptr<PatchedMetadataFiles> patched_;
  // The bucket directories of every location whose names are durable.
  const std::shared_ptr<BucketDirectories> buckets_;
  // Shared by the commits of all active datastores: commits of datastores in
  // one bucket directory share its syncs.
  const std::shared_ptr<QorMisc::Filesystem::DirectoryEntrySyncs> entrySyncs_;
  std::vector<std::unique_ptr<Location>> locations_;
  std::mutex mutex_;
  // Notified when a location's reservation ends.
  std::condition_variable reservationEnded_;
  uint32_t roundRobinCounter_ = 0;
};

}  // namespace QorFilesystem
