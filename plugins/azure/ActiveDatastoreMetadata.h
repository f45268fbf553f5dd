#pragma once
// The metadata of one active datastore (blocks handed out, confirmed block
// ids, data size, records, zombie state), mirrored into a local file
// <ActiveDatastoresPath>/<blob name> after every change that matters, so that
// a datastore left open by a crash can be restored and committed.
//
// Restore (constructor): a missing or empty file means a new datastore. A
// file is trusted only when its size and CRC match and its structure is
// whole (else DatastoreException 57 "Active datastore metadata is corrupted.
// Checksum mismatch detected." or "... Invalid structure detected."), and
// when every block id it names is listed by the blob, committed or not (else
// 57 "Block with id <id> that is present in stored metadata is absent in
// cloud."). The listing is the caller's, normally DatastoreBase::ListAllBlocks:
// transient failures are retried there, a missing blob lists as empty, and
// any other failure leaves the constructor with the file kept as it was.
// A "<file>.tmp" left by an interrupted flush is removed, never read.
//
// Flush writes "<file>.tmp", syncs it, renames it over the file and syncs the
// directory, so a crash leaves the old or the new state, never a mix.
// Failures: opening 63, writing 62, syncing, closing or renaming 64; reading
// 61 (all DatastoreException, the datastore id from the parameters).
//
// Raw is QorRecordRawMetadata (normal records) or QorUglyRecordRawMetadata:
// the ugly kind stores no records (AddWrittenRecord and a file holding
// entries throw std::logic_error "QorUglyRecordRawMetadata is not supported").
//
// Thread safety: one mutex guards the object; the data size, counters and
// parameters may be read without it (callers serialise writers).

#include "qor/QorRecordId.h"
#include "qor/QorRecordRawMetadata.h"
#include "plugins/azure/BlobDatastoreParameters.h"
#include "plugins/azure/storage/BlobClient.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/files/IFileFactory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace QorAzure {

using BlockListing = std::function<std::vector<QorAzureStorage::BlockInfo>()>;

template <typename Raw>
class ActiveDatastoreMetadata {
 public:
  static constexpr uint64_t FirstDataBlockNumber = 1;

  ActiveDatastoreMetadata(const std::string& activeDatastoresPath, const std::string& blobName,
                          const BlockListing& listAllBlocks,
                          std::shared_ptr<QorMisc::Filesystem::IFileFactory> files);

  void SetParameters(const BlobDatastoreParameters& parameters);
  uint64_t NextBlockNumber();
  void AddBlock(uint64_t blockNumber, const std::string& blockId);
  void AddDataSize(uint64_t bytes);
  void AddWrittenRecord(const Raw& entry);
  // One uploaded data block in a single step: its records' entries (every one
  // checked as AddWrittenRecord checks it before any is stored), its id and
  // its bytes (block number 0: records without data, no block). A refused
  // entry changes nothing.
  void AddUploadedBlock(uint64_t blockNumber, const std::string& blockId, std::span<const Raw> entries,
                        uint64_t bytes);
  // Adds 1 to each known record's count; unknown ids are logged (fatal) and
  // skipped. A count that would pass INT32_MAX refuses the whole call
  // (InvalidOperationException, code 7) and no count changes.
  void AddRecordReferences(const std::vector<QorDataStructs::QorRecordId>& ids);
  // Undoes AddRecordReferences of the same ids: takes 1 from each known
  // record's count; unknown ids are skipped silently (the add logged them).
  void TakeBackRecordReferences(const std::vector<QorDataStructs::QorRecordId>& ids);
  void SetZombie(uint8_t flag, uint64_t errorCode);
  void Flush();
  // Removes the file; failures are ignored.
  void RemoveFile();
  // Forgets everything but the zombie state.
  void Reset();

  uint64_t GetDataSize() const { return dataSize_; }
  uint64_t GetBlockCounter() const { return blockCounter_; }
  const BlobDatastoreParameters& GetParameters() const { return parameters_; }
  const QorDataStructs::DatastoreMetadata& GetRecords() const { return records_; }
  uint64_t GetRecordCount() const { return records_.RecordsStored.GetCount(); }
  uint8_t GetZombieFlag() const { return zombieFlag_; }
  uint64_t GetZombieErrorCode() const { return zombieErrorCode_; }
  bool IsRestored() const { return restored_; }
  std::vector<std::string> GetBlockIds() const;
  const std::string& FilePath() const { return path_; }

 private:
  // False when the file is missing or empty.
  bool ReadFile(std::vector<uint8_t>& bytes);
  uint64_t IdFromParameters() const;
  // Throws for an entry AddWrittenRecord refuses. Mutex held.
  void CheckWrittenRecord(const Raw& entry) const;
  void SetBlockLocked(uint64_t blockNumber, const std::string& blockId);
  // TakeBackRecordReferences with the mutex held.
  void TakeBackLocked(std::span<const QorDataStructs::QorRecordId> ids);

  const std::string path_;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> files_;
  mutable std::mutex mutex_;
  uint64_t blockCounter_ = 0;
  uint64_t dataSize_ = 0;
  BlobDatastoreParameters parameters_;
  std::vector<std::string> blockIds_;
  QorDataStructs::DatastoreMetadata records_;
  uint8_t zombieFlag_ = 0;
  uint64_t zombieErrorCode_ = 0;
  bool restored_ = false;
};

extern template class ActiveDatastoreMetadata<QorDataStructs::QorRecordRawMetadata>;
extern template class ActiveDatastoreMetadata<QorDataStructs::QorUglyRecordRawMetadata>;

}  // namespace QorAzure
