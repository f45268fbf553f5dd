#pragma once
// A committed datastore opened for change: reference counts, corrupted
// flags, zombie marking, compaction (EraseRecords) and deletion. It reads
// like the protected datastore.
//
// Durability: entries changed in place (UpdateRecordsMetadata: reference
// counts) are positioned writes into the metadata file kept open by the
// factory's PatchedMetadataFiles; they become durable when the writing
// session's changes are synced (the factory's SyncSessionChanges, called at
// the session's flush), or when the file is released. With
// `keepPatchedFilesOpen` clear (other instances may open the files) every
// change is synced and the file closed before the call returns. Whole-blob
// changes (UpdateMetadata: zombie and corrupted marks) are synced before
// they return. Compaction and deletion release the patched file first, so
// no open file outlives the files it was opened on. Once a sync of the
// patched file failed, every later count change, whole-blob change,
// compaction and deletion of the datastore throws that failure before it
// changes anything, until the process restarts (PatchedMetadataFiles.h).
//
// TRaw is the stored entry type: QorRecordRawMetadata (record type 1) or
// QorUglyRecordRawMetadata (record type 2). This plug-in stores no ugly
// records, so an ugly-record datastore has no entries to change.
//
// Compaction writes the remaining records into "<data>.updated" and the new
// metadata into "<metadata>.updated" and swaps them in (DatastoreFilesRewrite.h):
// a failure or a crash at any point leaves either the old or the new
// datastore. The metadata object is changed only once the new files are in
// place.
//
// Thread safety: none beyond the protected datastore's loading: callers hold
// the datastore's write lock, so one thread at a time uses the object and no
// other object has the datastore's files open during a compaction or a
// deletion. After Delete the object must not be used for reads.

#include "qor/QorRecordRawMetadata.h"
#include "plugins/filesystem/FileProtectedDatastore.h"
#include "plugins/filesystem/PatchedMetadataFiles.h"
#include "server/datastores/interfaces/IMutableDatastore.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QorFilesystem {

template <typename TRaw>
class FileMutableDatastore final : public QorCore::IMutableDatastore {
 public:
  // `metadata` null: read from the metadata file on first use. `patched`
  // (the factory's) must outlive the object.
  FileMutableDatastore(const std::filesystem::path& dataRoot, const std::filesystem::path& metadataRoot,
                       const FileDatastoreParameters& parameters,
                       std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
                       const QorMisc::Filesystem::WriteSessionId& session, QorMisc::IStatService* statService,
                       std::shared_ptr<QorMisc::Filesystem::IFileFactory> files, PatchedMetadataFiles& patched,
                       bool keepPatchedFilesOpen);
  ~FileMutableDatastore() override;

  // IReadableDatastore
  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadFullMetadata() override;
  void ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) override;
  QorDataStructs::DatastoreHeader GetHeader() override;
  bool IsActive() const override { return false; }
  uint64_t ModificationTime() override;
  bool SupportsSingleLargeRead() const override { return false; }

  // IMutableDatastore
  // Writes the packed blob in place and syncs it (the blob must not be longer
  // than the file, which holds while the records stay the same), then takes a
  // copy of `metadata` as the datastore's metadata.
  void UpdateMetadata(const QorDataStructs::DatastoreMetadata& metadata) override;
  // Copies only the kept records' bytes, a bounded piece at a time (bytes of
  // the data file past its records are dropped); adds them to the session's
  // read bytes, and the records erased and the bytes freed to its statistics.
  // Kept entries that reach past the data file or together claim more bytes
  // than it holds (overlapping records) are DatastoreException 57
  // (QorDatastoreCorrupted), before anything is written.
  std::shared_ptr<QorDataStructs::DatastoreMetadata> EraseRecords(
      const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  // Empties the metadata file, then removes the data file and the metadata
  // file, each step durable before the next (missing files are no error), and
  // adds their sizes to the session's BytesFreed. A failure or a crash part
  // way leaves the whole datastore, or an empty metadata file with or without
  // its data file: a datastore whose open or metadata read fails (code 57,
  // or 56 without the data file) until the next start removes it
  // (FileDatastoreFactory::RemoveAbandonedActiveDatastores).
  void Delete() override;
  void MarkCorruptedRecords(const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  uint64_t GetSize() override;
  // Entry updates are positioned writes of the source's entries.
  bool UpdatesEntriesFromSourceOnly() const override { return true; }

  // IMutableDatastoreBase
  // Writes the listed entries of `source` in place, at the position each
  // entry names, for this object's session (see Durability above); the
  // datastore's own metadata object stays as it is. Every position is checked
  // first: one past the file throws InvalidOperationException "Invalid record
  // metadata offset" and nothing is written. Positions read from the metadata
  // file are each entry's own (checked when it is read); metadata given by the
  // opener is trusted to come from there.
  void UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                             const QorDataStructs::DatastoreMetadata& source) override;
  // True once a failed update had begun its writes (or failed to sync them
  // when the file is released at once).
  bool LastUpdateFailedInPart() const override { return failedInPart_; }
  std::shared_ptr<QorDataStructs::DatastoreMetadata> GetMetadata() override;
  void MakeZombie(uint64_t errorCode) override;

 private:
  // Bytes of kept records a compaction copies at a time.
  static constexpr uint64_t CopyPieceSize = uint64_t{1} << 20;
  // `length` bytes of the old data file from `from` go to `to` in the new one.
  struct CopiedRun {
    uint64_t from;
    uint64_t to;
    uint64_t length;
  };

  void WriteUpdatedFile(const std::string& path, const uint8_t* bytes, uint64_t length);
  // Writes the new data file of a compaction: `length` bytes, filled by
  // copying `runs` from the old data file.
  void WriteUpdatedData(const std::string& path, const std::vector<CopiedRun>& runs, uint64_t length);

  FileProtectedDatastore core_;
  PatchedMetadataFiles& patched_;
  const bool keepPatchedFilesOpen_;
  bool failedInPart_ = false;
};

extern template class FileMutableDatastore<QorDataStructs::QorRecordRawMetadata>;
extern template class FileMutableDatastore<QorDataStructs::QorUglyRecordRawMetadata>;

}  // namespace QorFilesystem
