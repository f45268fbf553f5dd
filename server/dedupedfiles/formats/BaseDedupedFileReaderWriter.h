#pragma once
// What the reader/writers of index formats 1 and 2 share: the in-memory
// header and name, the write transactions, reads of record data, flush,
// close, rename, marking for deletion and deletion with release of every
// reference the index holds. The formats supply the layout of record ids
// after the 65-byte header (the *Locked operations).
//
// Transactions: MatchKeysIncRefs parks the ids it found (with holes for the
// keys not found) under the transaction id when some but not all keys were
// found; the WriteRawData of that id fills the holes in order with the ids of
// the records it writes and stores the completed list. A match whose id is
// parked already is refused (88) before the dedupe cache is asked; a write
// whose record count differs from the parked holes is refused (88) before
// anything is written. A write that stores nothing (a failed record write,
// a failed index write) gives back the references its record write took and
// leaves the parked list for a retry, except when a failed index write could
// not be put back: then the references stay and the transaction ends (a
// leak, never a reference given back twice); a match whose ids cannot be stored
// gives back the references it took, and a match whose lookup fails after
// the dedupe cache answered gives back those of the records the cache found
// pending for the session (the ask itself referenced them). Flush refuses
// (88) while a list is parked.
//
// Requests: chunk descriptors map the request's flat list of ids, keys or
// records onto positions (StartIndex, RecordsCount); their counts must add
// up to exactly the list's length (7), and every run must fit the file
// (positions and their byte offsets in 64 bits: 8 otherwise). A write's
// DataLength must hold its records' data (their DataSize added up; 8
// otherwise, before anything is read, written or referenced). Reads never
// pass the caller's buffer: RecordCount x RecordSize bytes, a record larger
// than RecordSize answers 8; a position without a record answers 1
// (QorNoRecord) and takes no room.
//
// References: a writable object holds one reference per id written (format
// 2) or per position (format 1). A rewritten position's old record is given
// back only after the next successful flush of the writing session, which
// makes the new record and then the index naming it durable
// (ReplacedRecords): until then a power loss finds the old one still
// referenced, and a write repeated after it never gives the old one back
// twice. The session's ref-count logs are applied before they go back (a
// reference matched in log mode sits there until then). A failed flush
// keeps them for the next one; a file closed, deleted or dropped without
// such a flush leaks them.
//
// A reference a write takes (a matched record's raised count, a new record)
// is durable only once the session's flush commits it, while the system may
// write the index's pages back at any time. The header's block count bounds
// what a deletion gives back: a flush takes it before the records commit and
// writes it once they are, and ids that count may already cover are kept
// out of the index until a flush has committed their records (format 1). So
// after a power loss the index names, up to its count, only references the
// file held; a write not flushed leaks its reference instead.
//
// Delete releases them in batches of 4,096 ids, skipping empty ids, each
// batch exactly once across crashes (ReleaseJournal, beside the marked
// file), and removes the index only once every batch is done; a batch that
// fails (but for records or datastores that are gone, or zombies) ends
// Delete with its code and leaves the file and its journal for the next
// start.
//
// Locks: fileMutex_ serialises the index file and the header (Suspend keeps
// it until Resume); transactionsMutex_ guards the parked lists and is held
// for the whole of Flush; nameMutex_ guards the name. Record writes, reads
// and reference changes run without fileMutex_; no operation holds
// transactionsMutex_ and fileMutex_ at once except Flush (in that order).
// Flush's index step takes fileMutex_ inside the data writing service's
// flush, which then holds the session's flush lock and the last datastore's
// write lock: nothing may wait for either while holding fileMutex_.
// Replaced records are given back after Flush has let transactionsMutex_
// go.

#include "qor/DedupedFileTypes.h"
#include "qor/QorRecordId.h"
#include "server/dedupedfiles/formats/DedupedFileHeader.h"
#include "server/dedupedfiles/formats/IDedupedFileReaderWriter.h"
#include "server/dedupedfiles/formats/ReaderWriterServices.h"
#include "server/dedupedfiles/formats/ReplacedRecords.h"

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace QorCore::DedupedFileIo {

class BaseDedupedFileReaderWriter : public IDedupedFileReaderWriter {
 public:
  ~BaseDedupedFileReaderWriter() override;
  BaseDedupedFileReaderWriter(const BaseDedupedFileReaderWriter&) = delete;
  BaseDedupedFileReaderWriter& operator=(const BaseDedupedFileReaderWriter&) = delete;

  void Load() override {}
  std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> MatchKeysIncRefs(
      std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> item) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> WriteRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> item) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileReadResult> ReadRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileRead> item) override;
  void Flush(const QorRemoteCommon::WriteSession& session, bool final) override;
  void AbandonTransactions() override;
  void Close() override;
  void DeleteFiles() override;
  void Delete(const QorRemoteCommon::WriteSession& session) override;
  bool IsReadOnly() const override { return readOnly_; }
  bool IsOpen() const override { return opened_.load(); }
  bool IsMarkedForDeletion() const override;
  QorDataStructs::DedupedFileInfo GetInfo() const override;
  std::string GetName() const override;
  void Rename(const std::string& newName, const QorRemoteCommon::WriteSession& session,
              bool replacesAFile = false) override;
  void MarkForDeletion(const QorRemoteCommon::WriteSession& session, const std::string& deletionName = {}) override;
  void UnmarkForDeletion(const std::string& name, const QorRemoteCommon::WriteSession& session) override;
  void Suspend() override;
  void Resume() override;
  void SetName(const std::string& name) override;

  // The format operations, each under fileMutex_. WriteRecordIds stores
  // `ids` at the positions the chunks name (their counts add up to
  // ids.size(), else 7) and keeps, for format 1, the records it replaced
  // to be given back after the next flush of `session`. On failure
  // `keepReferences` is set when the index may name some of `ids`: their
  // references must then stay.
  void WriteRecordIds(const std::vector<QorDataStructs::QorRecordId>& ids, uint64_t chunkCount,
                      const QorDataStructs::ChunkDescriptor* chunks, const QorRemoteCommon::WriteSession& session,
                      bool& keepReferences);
  // One id per position the chunks name (their counts add up to `count`),
  // in chunk order; the empty id where nothing was written.
  std::vector<QorDataStructs::QorRecordId> ReadRecordIds(uint64_t count, uint64_t chunkCount,
                                                         const QorDataStructs::ChunkDescriptor* chunks);
  // At most `count` ids of the index entries from `index` on (format 1:
  // positions; format 2: log entries, superseded ones included); empty from
  // the entry count on.
  std::vector<QorDataStructs::QorRecordId> ReadRecordIdRange(uint64_t index, uint64_t count);
  static constexpr uint64_t GetHeaderSize() { return DedupedFileHeader::Size; }

  // The most blocks a creation request may reserve: their index offsets
  // stay in 63 bits.
  static constexpr uint64_t MaxCreatedBlocks = (uint64_t{INT64_MAX} - DedupedFileHeader::Size) / 16;
  // Ids whose references Delete gives back in one call.
  static constexpr uint64_t ReleaseBatch = 4096;

 protected:
  // `sizeFromBlocks`: the file was created with file size 0, so every flush
  // derives it from the block count.
  BaseDedupedFileReaderWriter(std::string name, std::string rootPath, const DedupedFileHeader& header, bool readOnly,
                              bool sizeFromBlocks, const ReaderWriterServices& services);

  // The format's layout; called with fileMutex_ held. Write returns the
  // non-empty ids it replaced; on failure it leaves the index as it was
  // and changes no count, or, when storage does not let it put the index
  // back, sets `keepReferences` (the index may name some of `ids`).
  virtual std::vector<QorDataStructs::QorRecordId> WriteRecordIdsLocked(
      const std::vector<QorDataStructs::QorRecordId>& ids, uint64_t chunkCount,
      const QorDataStructs::ChunkDescriptor* chunks, bool& keepReferences) = 0;
  virtual std::vector<QorDataStructs::QorRecordId> ReadRecordIdsLocked(
      uint64_t count, uint64_t chunkCount, const QorDataStructs::ChunkDescriptor* chunks) = 0;
  virtual std::vector<QorDataStructs::QorRecordId> ReadRecordIdRangeLocked(uint64_t index, uint64_t count) = 0;
  // The block count of what was written so far (for an opened file, the
  // header's, bound by the index file).
  virtual uint64_t BlockCountLocked() const = 0;
  // A flush's first step, before the session's records commit: the block
  // count its header takes. A deletion after a power loss gives back what
  // the index names up to that count, so the count reaches no write that
  // ends after this step (its reference may be taken after the commit);
  // such writes wait for the next flush.
  virtual uint64_t BeginFlushLocked() { return BlockCountLocked(); }
  // Once the records BeginFlushLocked saw are committed, before the header
  // is written: stores what the format kept out of the index until then.
  // On failure what it kept stays kept for the next flush.
  virtual void EndFlushLocked() {}
  // A writer's last step before its index file closes, with fileMutex_
  // held: the format logs its own failures, and the close goes on.
  virtual void BeforeCloseLocked() noexcept {}
  // The destructor's close (failures logged); a format whose close does
  // more (BeforeCloseLocked) calls it from its own destructor.
  void CloseOnDestruction() noexcept;

  // Raw index transfers (any length: split below the simple files' 32-bit
  // byte counts); failures throw "Failed to read from deduped file %s" or
  // "Failed to write to deduped file %s" with the simple file service's code.
  void ReadIndex(void* buffer, uint64_t offset, uint64_t size);
  void WriteIndex(const void* buffer, uint64_t offset, uint64_t size);
  std::string IndexPath() const;

  // Refuses chunks that do not add up to `expected` (7) or do not fit the
  // file (8).
  void CheckChunks(uint64_t chunkCount, const QorDataStructs::ChunkDescriptor* chunks, uint64_t expected) const;

  // Creates the index file (open afterwards) of `size` bytes and writes
  // `header`, which `completeHeader` may finish first (the file id); on
  // failure the new file is closed and deleted again: "Failed to initialize
  // deduped file %s".
  static void CreateIndexFile(const std::string& name, const std::string& rootPath, uint64_t size,
                              DedupedFileHeader& header, const ReaderWriterServices& services,
                              const std::function<void(DedupedFileHeader&, const std::string& path)>& completeHeader);
  // Opens the index file and reads its header; "Failed to read header of
  // deduped file %s" (the file closed again). The access time moves.
  static DedupedFileHeader OpenIndexFile(const std::string& name, const std::string& rootPath,
                                         const ReaderWriterServices& services);
  // The index path's file size (the file is open).
  static uint64_t IndexFileSize(const std::string& name, const std::string& rootPath,
                                const ReaderWriterServices& services);
  // The highest position a chunk of this file may end at.
  uint64_t MaxPositionEnd() const;

  DedupedFileHeader header_;
  const ReaderWriterServices services_;
  const bool readOnly_;
  mutable std::mutex fileMutex_;
  // Until the first flush of a writer: the index file's registry row may not
  // be durable yet (a new file), which that flush makes so while the records
  // commit (its name is the simple file service's to sync). Guarded by
  // fileMutex_.
  bool nameToSync_;

 private:
  using ParkedIds = std::vector<QorDataStructs::QorRecordId>;

  // Gives back one reference of each non-empty id; failures are logged.
  // `logSessions`: the sessions whose ref-count logs hold the references
  // (matched in log mode); their logs are applied first, and when that fails
  // nothing is given back (a kept reference leaks, a released one still in a
  // log could erase a record that others reference).
  void ReleaseReferences(const std::vector<QorDataStructs::QorRecordId>& ids,
                         const QorRemoteCommon::WriteSession& session, const char* what,
                         const std::vector<boost::uuids::uuid>& logSessions = {});
  // Commits the session's records, then makes the index durable with
  // `blockCount` in its header (Flush without its checks; transactionsMutex_
  // held).
  void FlushRecordsAndIndex(const QorRemoteCommon::WriteSession& session, bool final, uint64_t blockCount);
  // Stores what the format kept for the flush (EndFlushLocked), writes the
  // header with `blockCount` and makes the index durable (with its name when
  // new); takes fileMutex_. Flush's last step, run by the data writing
  // service once the records are durable, possibly on another thread while
  // Flush's caller waits.
  void WriteAndSyncHeader(uint64_t blockCount);
  // With fileMutex_ held.
  void WriteHeaderLocked();
  // Moves the index to `newName` and takes that name (fileMutex_ held).
  // Throws when the move fails; a move that failed but happened all the
  // same is undone, and when that fails too the file keeps the new name.
  // The index's custom metadata file goes along, replacing any at the new
  // name. When that fails: `withMetadata` (a rename), the index is moved
  // back as above and the failure thrown; otherwise (a deletion) it is
  // logged, not thrown (the move is done).
  void MoveLocked(const std::string& newName, bool withMetadata);
  // Moves the custom metadata file of index path `from` to that of `to`,
  // removing any there first; throws when it stays behind.
  void MoveCustomMetadataLocked(const std::string& from, const std::string& to);
  void CloseLocked();
  void TouchModification();
  void TouchAccess();

  mutable std::mutex transactionsMutex_;
  mutable std::mutex nameMutex_;
  std::unique_lock<std::mutex> suspendedLock_;
  // A reserved id (a match in progress) holds an empty list.
  std::unordered_map<uint64_t, ParkedIds> pendingTransactions_;
  // Parked transactions whose references were matched in log mode, with the
  // session whose logs hold them.
  std::unordered_map<uint64_t, boost::uuids::uuid> loggedTransactions_;
  // Rewritten positions' old records, until a flush lets them go.
  ReplacedRecords replaced_;
  const std::string rootPath_;
  std::string name_;
  const bool sizeFromBlocks_;
  std::atomic<bool> opened_{true};
  // The header's deletion mark, readable while the file is suspended.
  std::atomic<bool> markedForDeletion_{false};
};

}  // namespace QorCore::DedupedFileIo
