#pragma once
// A cloud datastore being filled: every WriteRecords call cuts its records
// into data blocks of at most the maximum block size (a record never spans
// two blocks; a record larger than that goes alone), uploads them as
// uncommitted blocks of the datastore's block blob, one after another, and
// keeps every written byte in memory (MappedDataBuffer, released by the
// commit), so reads before the commit never go to the cloud. The metadata lives in an ActiveDatastoreMetadata whose local
// mirror file is rewritten once per call, so a datastore left open by a
// crash can be restored and committed. Commit uploads the packed metadata as
// further blocks and commits the list: metadata blocks, then data blocks in
// order. Layout and block ids: BlockId.h, DatastoreBase.h.
//
// Meta is QorRecordMetadata (normal records, type 1) or QorUglyRecordMetadata
// (type 2). Ugly records cannot be stored: an ugly WriteRecords with a record
// throws std::logic_error "QorUglyRecordRawMetadata is not supported" before
// anything is uploaded.
//
// Limits: record indexes 1 to 65535, each handed out once; the data never
// grows past the maximum datastore size (a record that would cross it is
// left to the caller, with full set).
//
// Failures:
//   - construction over a blob that exists: DatastoreException 55 "This
//     datastore already exist. Cannot reopen it for writing."; a damaged
//     mirror file: the mirror's errors (57, 61);
//   - a data block that still fails after the retries ends its WriteRecords
//     call: the records before it keep their ids (position stops at the
//     block's first record), the mirror is written, and AggregateException
//     with the failure's code (10 for a standard exception) is thrown; the
//     datastore then takes no further record (later
//     calls report full) and its commit lists only the blocks that made it;
//   - ReadData after the commit: DatastoreException 54 "Datastore have been
//     already committed."; on a datastore restored from its mirror:
//     InvalidOperationException "Datastore <id> has been restored from disk
//     and doesn't have in-memory data buffer"; a range outside the written
//     data: DatastoreException 57;
//   - a second Commit: DatastoreException 54; a failed commit leaves the
//     mirror file and may be tried again.
// The destructor neither commits nor deletes: the mirror file stays for the
// factory to commit at its next start.
//
// Thread safety: every operation holds the datastore's recursive mutex (Lock
// hands it to a caller), except GetFreeSpace, IsCommitted and IsStale, which
// read atomics.

#include "plugins/azure/ActiveDatastoreMetadata.h"
#include "plugins/azure/DatastoreBase.h"
#include "plugins/azure/MappedDataBuffer.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IMutableDatastoreBase.h"
#include "server/datastores/interfaces/IReadableDatastore.h"
#include "server/foundation/concurrency/MonotonicClock.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/util/Semaphore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace QorAzure {

template <typename Meta>
class ActiveDatastore final
    : public DatastoreBase<Meta>,
      public std::conditional_t<std::is_same_v<Meta, QorDataStructs::QorRecordMetadata>,
                                QorCore::IActiveDatastoreNormalRecords, QorCore::IActiveDatastoreUglyRecords>,
      public QorCore::IReadableDatastore,
      public QorCore::IMutableDatastoreBase {
 public:
  static constexpr bool IsNormal = std::is_same_v<Meta, QorDataStructs::QorRecordMetadata>;
  using Raw = std::conditional_t<IsNormal, QorDataStructs::QorRecordRawMetadata,
                                 QorDataStructs::QorUglyRecordRawMetadata>;
  static constexpr uint32_t ClassRecordType = IsNormal ? 1 : 2;
  static constexpr uint32_t MaxRecordIndex = 65535;
  // Minutes without activity after which the datastore asks to be committed.
  static constexpr uint32_t StaleMinutes = 240;

  // Restores the mirror file of this datastore if there is one, then checks
  // that the blob does not exist yet. `clock` must outlive the object.
  ActiveDatastore(const BlobDatastoreParameters& parameters, BlobReferenceFactory blobs,
                  const boost::uuids::uuid& writeSessionId, QorMisc::IStatService* statistics,
                  std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
                  QorMisc::IMonotonicClock& clock = QorMisc::DefaultMonotonicClock(),
                  QorAzureStorage::Sleeper sleeper = nullptr);
  ~ActiveDatastore() override = default;

  // IActiveDatastore
  void Commit(std::vector<uint8_t>& packedMetadata, QorDataStructs::DatastoreMetadata& metadata,
              QorDataStructs::DatastoreHeader& header, QorDataStructs::DatastoreFooter& footer) override;
  void Commit(std::vector<uint8_t>& packedMetadata, QorDataStructs::DatastoreMetadata& metadata) override;
  void Commit() override;
  // Unknown ids are logged and skipped; a count that would pass INT32_MAX
  // refuses the call (InvalidOperationException, code 7). The new counts are
  // written to the mirror before it returns; when that fails it throws the
  // mirror's failure. A call that throws changes no count.
  bool AddRecordReferences(const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  void UpdateWriteSessionStats(const std::function<void(QorDataStructs::WriteSessionStats&)>& update) override;
  std::unique_lock<std::recursive_mutex> Lock() override;
  // Max size minus the data (and, once committed, the metadata) bytes.
  uint64_t GetFreeSpace() const override;
  // Data bytes plus, once committed, metadata bytes: the committed blob's
  // size, known without asking the cloud.
  uint64_t GetSize() override;
  bool IsCommitted() const override;
  // Before the commit the wall-clock time of the last write or creation;
  // after it the blob's last modification (seconds since 1970).
  uint64_t ModificationTime() override;
  QorDataStructs::QorDatastoreId GetDatastoreId() const override;
  bool IsStale() const override;
  void WriteRecords(const uint8_t* data, const Meta* records, uint64_t count, QorDataStructs::QorRecordId* recordIds,
                    uint64_t& position, uint64_t& bytesWritten, bool& full) override;

  // IReadableDatastore: a fresh copy of the metadata with its header and
  // footer packed; reads from memory.
  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadFullMetadata() override;
  void ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) override;
  QorDataStructs::DatastoreHeader GetHeader() override;
  bool IsActive() const override { return true; }
  bool SupportsSingleLargeRead() const override { return false; }

  // IMutableDatastoreBase: changes in memory; the mirror follows at the next
  // write, reference change, zombie mark or commit.
  void UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                             const QorDataStructs::DatastoreMetadata& source) override;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> GetMetadata() override;
  void MakeZombie(uint64_t errorCode) override;

  const ActiveDatastoreMetadata<Raw>& Metadata() const { return metadata_; }

 private:
  // Uploads records [first, end) of the call, `bytes` bytes at `data`, as
  // one block and records it. Returns the failure, or null.
  std::exception_ptr UploadBlock(const uint8_t* data, const Meta* records, uint64_t first, uint64_t end,
                                 uint64_t bytes, uint32_t firstIndex, uint64_t dataOffset,
                                 QorDataStructs::QorRecordId* recordIds);
  // The metadata as packing sees it, with its header and footer packed into
  // `packed`. Mutex held.
  QorDataStructs::DatastoreMetadata PackedCopy(std::vector<uint8_t>& packed) const;
  void Touch();
  void CountSession(const std::function<void(QorDataStructs::WriteSessionStats&)>& update) const;

  QorMisc::IStatService* statistics_;
  QorMisc::IMonotonicClock& clock_;
  QorMisc::Semaphore uploadPermits_;
  ActiveDatastoreMetadata<Raw> metadata_;
  mutable std::recursive_mutex mutex_;
  std::atomic<bool> committed_{false};
  // Set by a data block that failed for good: no record is taken after it.
  bool failed_ = false;
  bool headerValid_ = false;
  QorDataStructs::DatastoreHeader cachedHeader_;
  std::atomic<uint64_t> metadataBytes_{0};
  // This object's written bytes until the commit, which releases them.
  MappedDataBuffer buffer_;
  std::atomic<int64_t> lastActivity_{0};
  uint64_t lastWriteTime_ = 0;
};

extern template class ActiveDatastore<QorDataStructs::QorRecordMetadata>;
extern template class ActiveDatastore<QorDataStructs::QorUglyRecordMetadata>;

}  // namespace QorAzure
