#pragma once
// A datastore being filled, on two local files: the data file receives the
// records' data by appending (no header, padding or trailer; its length is
// the used bytes), and the metadata file stays empty until Commit writes the
// datastore's metadata blob into it. Until then the record entries live in
// memory.
//
// T is QorRecordMetadata (normal records, record type 1) or
// QorUglyRecordMetadata (record type 2). This plug-in cannot store ugly
// records: WriteRecords of an ugly-record datastore fills in the first id and
// then throws std::logic_error "QorUglyRecordRawMetadata is not supported".
//
// Limits: record indexes 1 to 65535; the datastore is full once its used
// bytes reach the maximum size (the record that reaches it is still
// written); a first record at least as large as the maximum is refused with
// InvalidOperationException "Record size is greater then max datastore size.".
//
// Files: with an OpenFileLimit both files may be closed while the datastore
// is idle and are opened again on its next use (see ReopenableFile), so that
// datastores of idle write sessions hold no descriptors; closing a written
// file syncs it first.
//
// Failures: file errors are FilesystemException (code 14). A failed data
// write stores no entries and leaves the counters as they were: entries never
// point at data that is not in the file. A commit that failed leaves the
// metadata file empty (unless emptying it fails too, which is logged), so a
// datastore dropped after it reads as never committed. It may be tried again
// (the metadata blob is written whole each time), except after its sync of
// the data file failed: the bytes may be lost then, and a later sync would
// not tell, so every later Commit throws that failure. After Commit, reads
// and metadata requests throw DatastoreException 54 "Datastore have been
// already committed." ("Commit"), writes only report full and
// AddRecordReferences returns false. The destructor neither commits nor deletes: a datastore
// dropped without a commit leaves a data file and an empty metadata file.
//
// Thread safety: every operation takes the datastore's recursive mutex
// (Lock hands it to a caller that needs several calls to be atomic), except
// GetFreeSpace, IsCommitted and GetDatastoreId, which read atomics. Commit
// holds it only to check the state and for the steps that must be atomic
// with the entries (the length check, the pack, the metadata write and its
// sync): it syncs the data file and the files' directory entries before, at
// the same time (ConcurrentSteps), so that readers and AddRecordReferences go
// on meanwhile. Commit expects the
// caller to own the datastore for writing (no WriteRecords while it runs); a
// write that comes in anyway is synced under the mutex, so the commit stays
// exact, only slower. Commits of one datastore run one at a time on a mutex
// of their own, taken before the datastore mutex: Commit must not be called
// under Lock while another thread may commit the same datastore. The
// metadata object handed out by GetMetadata is the datastore's own and may
// change while the caller holds it (its callers hold Lock while they use
// it); ReadFullMetadata hands out a copy taken under the mutex, which stays
// as it was, and ReadRecordsMetadata a copy of the header and of the asked
// entries alone, as cheap as the ask is small.

#include "plugins/filesystem/BucketDirectories.h"
#include "plugins/filesystem/DatastoreFilePaths.h"
#include "plugins/filesystem/FileDatastoreParameters.h"
#include "plugins/filesystem/OpenFileLimit.h"
#include "plugins/filesystem/ReopenableFile.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IMutableDatastoreBase.h"
#include "server/datastores/interfaces/IReadableDatastore.h"
#include "server/foundation/files/DirectoryEntrySyncs.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/stats/IStatService.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>

namespace QorFilesystem {

template <typename T>
class FileActiveDatastore final
    : public std::conditional_t<std::is_same_v<T, QorDataStructs::QorRecordMetadata>,
                                QorCore::IActiveDatastoreNormalRecords, QorCore::IActiveDatastoreUglyRecords>,
      public QorCore::IReadableDatastore,
      public QorCore::IMutableDatastoreBase {
 public:
  static constexpr bool IsNormal = std::is_same_v<T, QorDataStructs::QorRecordMetadata>;
  static constexpr uint8_t ClassRecordType = IsNormal ? 1 : 2;
  static constexpr uint32_t MaxRecordIndex = 65535;
  // Written data is handed to the data file's early write-back
  // (IFile::StartWriteback) in steps of at least this many bytes.
  static constexpr uint64_t WritebackChunk = uint64_t{4} << 20;

  // Creates the directories and both files, which must not exist yet ("File
  // '<path>' already exists."). A file this constructor created is removed
  // again when the other one cannot be created. Both files count in
  // `openFiles` when given; without it they stay open until the commit.
  // With `buckets` the two bucket directories' names are durable before the
  // files are created (see BucketDirectories); without it a bucket directory
  // that exists is taken as durable. With `entrySyncs` (one for all
  // datastores of the file factory) the commit's syncs of the files' names
  // are shared with the commits of other datastores in the same bucket
  // directories; without it each commit syncs both directories itself.
  FileActiveDatastore(const std::filesystem::path& dataRoot, const std::filesystem::path& metadataRoot,
                      const FileDatastoreParameters& parameters, const QorMisc::Filesystem::WriteSessionId& session,
                      QorMisc::IStatService* statService, std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
                      std::shared_ptr<OpenFileLimit> openFiles = nullptr,
                      std::shared_ptr<BucketDirectories> buckets = nullptr,
                      std::shared_ptr<QorMisc::Filesystem::DirectoryEntrySyncs> entrySyncs = nullptr);
  ~FileActiveDatastore() override;
  FileActiveDatastore(const FileActiveDatastore&) = delete;
  FileActiveDatastore& operator=(const FileActiveDatastore&) = delete;

  // IActiveDatastore
  void Commit(std::vector<uint8_t>& packedMetadata, QorDataStructs::DatastoreMetadata& metadata,
              QorDataStructs::DatastoreHeader& header, QorDataStructs::DatastoreFooter& footer) override;
  void Commit(std::vector<uint8_t>& packedMetadata, QorDataStructs::DatastoreMetadata& metadata) override;
  void Commit() override;
  // All or nothing: a bad id or a count that would pass INT32_MAX throws
  // before any count is left changed.
  bool AddRecordReferences(const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  void UpdateWriteSessionStats(const std::function<void(QorDataStructs::WriteSessionStats&)>& update) override;
  std::unique_lock<std::recursive_mutex> Lock() override;
  uint64_t GetFreeSpace() const override;
  // Data file plus metadata file, by path once they are closed.
  uint64_t GetSize() override;
  bool IsCommitted() const override;
  // While open: the data file's last-write time (also kept as the commit
  // time); after commit: the commit time.
  uint64_t ModificationTime() override;
  QorDataStructs::QorDatastoreId GetDatastoreId() const override;
  bool IsStale() const override { return false; }
  void WriteRecords(const uint8_t* data, const T* records, uint64_t count, QorDataStructs::QorRecordId* recordIds,
                    uint64_t& position, uint64_t& bytesWritten, bool& full) override;

  // IReadableDatastore
  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadFullMetadata() override;
  // The header and the stored entries among `recordIds` (ids of another
  // datastore are taken by their record index). Throws 54 once committed.
  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadRecordsMetadata(
      const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  void ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) override;
  QorDataStructs::DatastoreHeader GetHeader() override;
  bool IsActive() const override { return true; }
  bool SupportsSingleLargeRead() const override { return false; }

  // IMutableDatastoreBase
  void UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                             const QorDataStructs::DatastoreMetadata& source) override;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> GetMetadata() override;
  void MakeZombie(uint64_t errorCode) override;

  const DatastoreFilePaths& GetPaths() const { return paths_; }
  // Whether the data file holds a descriptor now (tests).
  bool IsDataFileOpen() const { return dataFile_.IsOpen(); }

 private:
  [[noreturn]] void ThrowCommitted() const;
  // Packs the metadata into `packed` and refreshes the cached header and the
  // metadata's header and footer. Mutex held.
  void PackLocked(std::vector<uint8_t>& packed);
  // The header a pack would write now, kept until the entries change. Mutex
  // held.
  const QorDataStructs::DatastoreHeader& HeaderLocked();
  // Gives `metadata` the header and footer a pack would leave in it, without
  // packing every entry. Mutex held.
  void StampPackedLocked(QorDataStructs::DatastoreMetadata& metadata);
  // Syncs the data file (with `flush`; otherwise only when it was written
  // since the last sync) and cuts it to `used` bytes when it is longer. A
  // failure is kept: the datastore never commits then. Commit mutex held (by
  // the committing thread, which may run this on a pool thread and wait).
  void SyncDataFile(uint64_t used, bool flush);

  const FileDatastoreParameters parameters_;
  const QorDataStructs::QorDatastoreId id_;
  const QorMisc::Filesystem::WriteSessionId session_;
  QorMisc::IStatService* const statService_;
  const std::shared_ptr<QorMisc::Filesystem::IFileFactory> files_;
  const DatastoreFilePaths paths_;
  const std::shared_ptr<QorMisc::Filesystem::DirectoryEntrySyncs> entrySyncs_;
  // Taken from entrySyncs_ once both files were created.
  uint64_t namesStamp_ = 0;

  // Serialises commits; guards dataSyncFailure_. Taken before mutex_.
  std::mutex commitMutex_;
  std::exception_ptr dataSyncFailure_;
  mutable std::recursive_mutex mutex_;
  uint32_t nextIndex_ = 1;
  std::atomic<bool> committed_{false};
  bool headerValid_ = false;
  QorDataStructs::DatastoreHeader cachedHeader_;
  uint64_t commitTime_ = 0;
  std::atomic<uint64_t> usedBytes_{0};
  // Where the next data goes: always the used bytes.
  uint64_t fileOffset_ = 0;
  // Where the data whose write-back has not been started yet begins.
  uint64_t writebackFrom_ = 0;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> _datastoreMetadata;
  ReopenableFile dataFile_;
  ReopenableFile metadataFile_;
};

extern template class FileActiveDatastore<QorDataStructs::QorRecordMetadata>;
extern template class FileActiveDatastore<QorDataStructs::QorUglyRecordMetadata>;

}  // namespace QorFilesystem
