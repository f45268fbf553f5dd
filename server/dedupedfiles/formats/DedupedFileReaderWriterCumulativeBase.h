#pragma once
// The reader/writer of a cumulative deduped file (index formats 3 and 4): a
// row of fixed-size blocks, one record per position, kept as four simple
// files in the root directory:
//   "<name>"          CumulativeDedupedFileHeader, then one u64 record id per
//                     position at 32965 + 8 x p (unaligned in the file)
//   "<name>.bmp"      present bitmap: the position holds a record somewhere in
//                     the file's chain
//   "<name>.ownbmp"   own bitmap: this file wrote the position and holds the
//                     reference of its record
//   "<name>.custommd" the custom metadata block, empty until first used
// (bitmap files: PositionBitmap; sizes are whole 64-bit words).
//
// Chains: a child starts as a copy of its parent's index and present bitmap
// and owns nothing; it owns (and holds the reference of) only what it
// rewrites. A file with a child never changes its content. Deleting a file
// hands the records its children still see over to them (one reference per
// child that does not own the position) and releases the rest.
//
// Every reference change of a deletion happens once across crashes: the
// deletion first records its plan (what each child takes over,
// CumulativeReleasePlan) in a release journal beside the marked file
// (ReleaseJournal), then runs numbered steps: with several children, per
// child the increments of what it takes over (a step per RecordBatch
// positions) and then its hand-over; with one child its hand-over (its
// reference is this file's); then the detaching from the chain; then the
// releases of what is left, a step per RecordBatch positions. Hand-overs and
// detaching are repeatable; the files go only once every step is done. A
// deletion resumed after a crash whose children are no longer those of its
// plan refuses to go on (the file stays in the deletion folder). Shrinking
// gives owned positions up in the own bitmap, durably, before handing them
// over or releasing them: repeated after a crash, it gives no reference back
// twice (a crash in between leaks it). With several children, each child's
// reference is added before that: a failure or crash past it leaks them,
// and never leaves a child seeing a record without one. A rewrite gives the
// owned record it replaces back only after the next successful flush of the
// writing session, which makes the new record and then the index naming it
// durable (ReplacedRecords), the session's ref-count logs applied first; a failed
// flush keeps it for the next one. Close and the deletion queue's Delete
// have no session: their flush first commits the records of every session
// that stored ids here since its last successful flush of this file (and
// then gives back what those sessions' rewrites replaced), so that no index
// made durable names a record that is not; while that commit fails they
// fail with nothing made durable, the file still open. A file dropped
// without any such flush leaks what its rewrites replaced.
//
// The own bitmap file holds only bits whose positions' records and index
// entries are durable: a deletion after a power loss releases what the file
// on disk owns, and the system may write the index's pages back at any time
// before the flush commits the records they name (a matched record's raised
// count among them). So a write sets its own bits in memory only, and the
// flush writes them after the records are committed and the index is synced.
// A write that replaces positions owned on disk first gives up their own bits
// there, durably (all those of the OwnedRewriteGroup positions around them,
// so that rewrites nearby cost no further sync until the flush): a power loss
// before the flush then leaks those references instead of releasing records
// the file may not hold.
//
// Writes may start and end inside a block: the block is read, decoded,
// patched and re-encoded with the request's key (7 "Encryption key is needed
// for unaligned IO" onto an encrypted record without one). Reads of
// positions never written get the zero record (one block of zeros, encoded
// with the configured algorithm, uncompressed for caNone).
//
// Requests are checked before use, else 8: at least one chunk for writes and
// matches; write chunks ascending, not overlapping, Length >= 1, their
// StartIndex/RecordsCount matching Offset/Length where a chunk is aligned;
// block size = the header's; data, metadata and read buffers exactly what
// the chunks need; positions within the index's 63-bit offsets; a chunk's
// RecordsCount within 32 bits. Transactions as for formats 1 and 2: a match
// on a waiting id is refused (88) before the dedupe cache is asked; the
// completing write carries exactly one record per hole (88 otherwise) in
// aligned chunks covering the waiting positions; a write that stores
// nothing gives back the references its records got, and so does a match
// whose lookup fails after the dedupe cache answered (the records it found
// pending for the session). FileSize and the
// modification time move only when ids were stored.
//
// Refusals are InvalidOperationException with the codes of each operation
// (IDedupeFileCumulative); storage failures carry the simple file service's
// code; a bitmap file that is not whole words fails the assertion
// "(size % sizeof(TBitmap::block_type)) == 0".
//
// Locks, outermost first: the service's relatives lock (LockRelatives:
// Delete, Rename, MarkForDeletion, a shrinking SetSize), this file's
// ReadWriteLock (exclusive and reentrant for structural changes, writes,
// flush and metadata; shared for reads), its parent's lock, one child's lock
// at a time; headerMutex_ is a leaf guarding the in-memory header, so the
// queries (GetInfo, IsReadOnly, ...) take no file lock. Suspend keeps the
// exclusive hold until Resume.
//
// Ownership: created by ReaderWriterFactory (Create, Open) or by a parent's
// CreateChild; owned by the deduped file service's open-file context. The
// relatives a structural operation works on are held open through the
// service (OpenRelatives/CloseRelatives) for exactly that operation.

#include "qor/QorRecordId.h"
#include "server/dedupedfiles/formats/CumulativeDedupedFileHeader.h"
#include "server/dedupedfiles/formats/IDedupeFileCumulative.h"
#include "server/dedupedfiles/formats/PositionBitmap.h"
#include "server/dedupedfiles/formats/ReaderWriterServices.h"
#include "server/dedupedfiles/formats/ReplacedRecords.h"
#include "server/foundation/concurrency/ReadWriteLock.h"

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

class ReleaseJournal;

class DedupedFileReaderWriterCumulativeBase final : public IDedupeFileCumulative {
 public:
  static constexpr uint64_t HeaderSize = CumulativeDedupedFileHeader::Size;
  // Positions whose index offsets stay below 2^63.
  static constexpr uint64_t MaxPositions = (uint64_t{INT64_MAX} - HeaderSize) / 8;
  // Record walks of deletion and shrinking handle this many positions per
  // reference-count call.
  static constexpr uint64_t RecordBatch = 1048576;
  // Partial blocks whose ids one index read may fetch together.
  static constexpr uint64_t PartialBlockGroup = 4096;
  // Positions whose own bits a rewrite gives up on disk together (a
  // multiple of the bitmap's words).
  static constexpr uint64_t OwnedRewriteGroup = 4096;

  // A new format-3 file (open mode 1) from `info` (BlockCount: positions to
  // reserve). A failed step removes the files made before it.
  static std::unique_ptr<DedupedFileReaderWriterCumulativeBase> Create(const std::string& name,
                                                                       const QorDataStructs::DedupedFileInfo& info,
                                                                       const std::string& rootPath,
                                                                       const ReaderWriterServices& services);
  // Opens the four files of an existing file (closing them again when one
  // fails); nothing is read until Load.
  static std::unique_ptr<DedupedFileReaderWriterCumulativeBase> Open(const std::string& name,
                                                                     const std::string& rootPath, int32_t openMode,
                                                                     const ReaderWriterServices& services);

  ~DedupedFileReaderWriterCumulativeBase() override;
  DedupedFileReaderWriterCumulativeBase(const DedupedFileReaderWriterCumulativeBase&) = delete;
  DedupedFileReaderWriterCumulativeBase& operator=(const DedupedFileReaderWriterCumulativeBase&) = delete;

  // IDedupedFileReaderWriter.
  void Load() override;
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
  // Flushes a writable file, hands over or releases the owned records and
  // relinks the chain (children move to the parent or become bases), in the
  // recorded steps above, then deletes the four files and the journal.
  // Releases that fail for good (records or datastores gone, zombies) are
  // logged; any other failure leaves the files and the journal in place and
  // the object open, for the next start.
  void Delete(const QorRemoteCommon::WriteSession& session) override;
  bool IsReadOnly() const override;
  bool IsOpen() const override { return opened_.load(); }
  bool IsMarkedForDeletion() const override;
  QorDataStructs::DedupedFileInfo GetInfo() const override;
  std::string GetName() const override;
  // Renames the four files (checked first: 79 when a target exists) and the
  // links of the parent and children, durable as the move is; any failure
  // puts every file and link back.
  void Rename(const std::string& newName, const QorRemoteCommon::WriteSession& session,
              bool replacesAFile = false) override;
  void MarkForDeletion(const QorRemoteCommon::WriteSession& session, const std::string& deletionName = {}) override;
  void UnmarkForDeletion(const std::string& name, const QorRemoteCommon::WriteSession& session) override;
  // For a start that found a move of this file cut short (MoveNote), the
  // index now under this file's name and `otherName` the move's other name:
  // the parent's slot and each child's parent link that still name
  // `otherName` name this file again, written and made durable. Links that
  // name this file are left as they are, so it may run again; a relative
  // that fails to open or write throws, for a later start.
  void RelinkAfterMove(const std::string& otherName, const QorRemoteCommon::WriteSession& session);
  void Suspend() override;
  void Resume() override;
  void SetName(const std::string& name) override;

  // IDedupeFileCumulative.
  std::unique_ptr<IDedupedFileReaderWriter> CreateChild(const std::string& name) override;
  void GetCustomMetadata(CustomMetadataBlock& destination) override;
  std::string GetMetadataValue(const std::string& key) override;
  void SetMetadataValue(const std::string& key, const std::string& value) override;
  void DeleteMetadataValue(const std::string& key) override;
  void SetSize(uint64_t size, const QorRemoteCommon::WriteSession& session) override;
  // Own bits reach the own bitmap file at the next flush (see above).
  void MarkPositionsWritten(uint64_t start, uint32_t count) override;
  // Writes the present bitmap whole and the own bits that may be on disk.
  void FlushBitmaps() override;

  // State for tests and for the family's operations (callers hold the
  // file's lock).
  int64_t LastUsedPosition() const;
  int64_t LastOwnedPosition() const { return ownBitmap_.Highest(); }
  uint64_t OwnedPositionCount() const { return ownBitmap_.Count(); }
  bool IsOwned(uint64_t position) const { return ownBitmap_.Test(position); }
  bool HasContent(uint64_t position) const { return ownBitmap_.Test(position) || presentBitmap_.Test(position); }
  // References of replaced records not given back yet.
  size_t ReplacedRecordsWaiting() const { return replaced_.Count(); }
  CumulativeDedupedFileHeader HeaderCopy() const;

  // Index primitives (callers hold the file's lock): n ids from `start`,
  // empty past LastUsedPosition (or `lastUsed`) without reading.
  std::vector<QorDataStructs::QorRecordId> ReadIndexRange(uint64_t start, uint64_t n);
  std::vector<QorDataStructs::QorRecordId> ReadIndexRange(uint64_t start, uint64_t n, int64_t lastUsed);
  void WriteIndexRange(uint64_t start, uint64_t n, const QorDataStructs::QorRecordId* ids);
  // Stores the ids chunk by chunk, keeping the owned records they replace
  // for the next flush of `session` to give back. When a chunk fails, the
  // ids not stored go back, after the logs of `logSessions` (the sessions
  // whose ref-count logs may hold their references) are applied. A chunk
  // whose index write failed may have landed part of its bytes: its ids go
  // back only once its old content is back in the index durably; when that
  // fails they stay referenced and its positions no longer owned (a leak).
  void WriteChunkRecordIds(const std::vector<QorDataStructs::QorRecordId>& ids, uint64_t chunksCount,
                           const QorDataStructs::ChunkDescriptor* chunks, const QorRemoteCommon::WriteSession& session,
                           const std::vector<boost::uuids::uuid>& logSessions);
  // Writes `previous` back at `start` and makes the index durable; when
  // that fails, gives up the own bits of those positions and answers false.
  bool RestoreIndexRange(uint64_t start, const std::vector<QorDataStructs::QorRecordId>& previous);

  // Where the files of the cumulative file `name` lie: its index and its
  // side files beside it.
  struct Paths {
    std::string Index;
    std::string Present;
    std::string Own;
    std::string Metadata;
  };
  static Paths PathsOf(const std::string& rootPath, const std::string& name);

 private:
  using Guard = ReadWriteLock::WriteGuard;
  using TransactionIds = std::vector<QorDataStructs::QorRecordId>;

  DedupedFileReaderWriterCumulativeBase(const std::string& name, const std::string& rootPath, int32_t openMode,
                                        const ReaderWriterServices& services);

  Paths CurrentPaths() const;

  // Header (callers hold the file's lock).
  void ReadHeader();
  // The present and own bitmaps from their files, replacing those in memory
  // (callers hold the file's lock).
  void ReadBitmaps();
  // Reads the header and the bitmaps when neither was read nor made here
  // (takes the file's lock).
  void ReadUnread();
  void WriteHeader();
  template <typename F>
  auto WithHeader(F&& action) const {
    std::lock_guard lock(headerMutex_);
    return action(*header_);
  }

  // Data path (DedupedFileReaderWriterCumulativeBaseData.cpp).
  std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> AlignIo(const ExecutionQueueItems::DedupedFileWrite& request,
                                                                 const TransactionIds* waiting);
  void FlushInternal(const QorRemoteCommon::WriteSession& session, bool final);
  uint32_t GetCompressionFlag() const;
  void CheckChunkRuns(uint64_t chunksCount, const QorDataStructs::ChunkDescriptor* chunks, uint64_t expected) const;
  [[noreturn]] void Refuse(const std::string& what, uint64_t code) const;

  // Bitmaps.
  // Before positions [start, start + count) take new ids: gives up, durably,
  // the own bits on disk of the OwnedRewriteGroup groups that hold any of
  // them owned there.
  void GiveUpOwnedOnDisk(uint64_t start, uint64_t count);
  // The records and index are durable: the own bitmap file gets every own
  // bit (then synced by the caller).
  void WriteOwnBitmap();
  // Format 3 only: format 4 keeps no present bits of its own.
  void WritePresentBitmap();
  void MarkPresent(uint64_t start, uint64_t count);
  void TakeOwnership(uint64_t start, const PositionBitmap::Bits& bits);

  // Family.
  struct Relatives {
    std::string ParentName;
    std::vector<std::string> ChildNames;
    DedupedFileReaderWriterCumulativeBase* Parent = nullptr;
    std::vector<DedupedFileReaderWriterCumulativeBase*> Children;
  };

  // Metadata and release (DedupedFileReaderWriterCumulativeBaseRelease.cpp).
  CustomMetadataBlock& LoadCustomMetadata();
  void WriteCustomMetadata();
  // With several children, before this file gives up the positions `owned`
  // (bit i: position first + i): adds a reference, per child, to each
  // record of a position it sees; returns those positions per child (none
  // with fewer than two children). A failure leaves what was raised leaked.
  std::vector<PositionBitmap::Bits> RaiseForChildren(
      uint64_t first, const PositionBitmap::Bits& owned,
      const std::vector<DedupedFileReaderWriterCumulativeBase*>& children, const QorRemoteCommon::WriteSession& session,
      int64_t lastUsed);
  // Hands the positions `owned`, which this file no longer owns, over to the
  // children that still see them (with several, those of `raised`, which
  // RaiseForChildren returned) and releases the rest; ids are read up to
  // `lastUsed`.
  void ReleaseRecords(uint64_t first, const PositionBitmap::Bits& owned,
                      const std::vector<DedupedFileReaderWriterCumulativeBase*>& children,
                      const std::vector<PositionBitmap::Bits>& raised, const QorRemoteCommon::WriteSession& session,
                      int64_t lastUsed);
  // The positions of `owned` (bit i: position first + i) that `child` sees
  // without owning them: its index names this file's record there (ids of
  // this file read up to `lastUsed`). After a power loss a child's index may
  // name the record of a write it never flushed, which it does not hold:
  // such a position is not the child's to take over. The child's lock is
  // held.
  PositionBitmap::Bits SeenBy(const PositionBitmap::Bits& owned, uint64_t first,
                              DedupedFileReaderWriterCumulativeBase& child, int64_t lastUsed);
  // The child takes over `selected`, durably.
  void HandOver(DedupedFileReaderWriterCumulativeBase& child, uint64_t first, const PositionBitmap::Bits& selected);
  // The child takes over, durably, those of `candidates` it sees (SeenBy,
  // with the child's lock held throughout): returns them.
  PositionBitmap::Bits HandOverSeen(DedupedFileReaderWriterCumulativeBase& child, uint64_t first,
                                    const PositionBitmap::Bits& candidates, int64_t lastUsed);
  // The non-empty ids of the selected positions of batch `batch` (RecordBatch
  // positions each), read up to `lastUsed`.
  std::vector<QorDataStructs::QorRecordId> SelectedIds(const PositionBitmap::Bits& selection, uint64_t firstPosition,
                                                       uint64_t batch, int64_t lastUsed);
  void ForEachSelectedRecordBatch(const PositionBitmap::Bits& selection, uint64_t firstPosition, int64_t lastUsed,
                                  const std::function<void(std::vector<QorDataStructs::QorRecordId>&)>& callback);
  // The deletion's plan, made with the relatives' locks taken one by one.
  std::vector<uint8_t> MakeReleasePlan(const Relatives& relatives);
  // The deletion's steps (see Delete) from the journal's next step on.
  void RunReleasePlan(ReleaseJournal& journal, const Relatives& relatives, const QorRemoteCommon::WriteSession& session,
                      std::unique_lock<std::mutex>& relativesLock);
  // `logSessions`: the sessions whose ref-count logs hold the references
  // (LoggedReferences.h); applied first, and nothing is given back when that
  // fails.
  void DeleteRecords(std::vector<QorDataStructs::QorRecordId> ids, const QorRemoteCommon::WriteSession& session,
                     const std::vector<boost::uuids::uuid>& logSessions = {});
  // Adds a reference to each non-empty id. Records that do not exist (never
  // stored, or their datastore is gone) are logged and skipped; any other
  // failure throws.
  void IncrementRecords(std::vector<QorDataStructs::QorRecordId> ids, const QorRemoteCommon::WriteSession& session);

  // Opens the relatives named in the header (the parent when `withParent`)
  // through the service; `release` gives them back (never throws).
  Relatives OpenRelatives(bool withParent, const QorRemoteCommon::WriteSession& session);
  void CloseRelatives(const Relatives& relatives, const QorRemoteCommon::WriteSession& session) noexcept;
  void DetachFromChain(const Relatives& relatives);
  void RenameWithRelatives(const std::string& newName, const QorRemoteCommon::WriteSession& session, bool writeHeader);
  void CloseFiles(const Paths& paths);
  void DropState();

  const ReaderWriterServices services_;
  mutable ReadWriteLock fileLock_;
  std::mutex pendingTransactionsMutex_;
  std::unordered_map<uint64_t, TransactionIds> pendingTransactions_;
  // Waiting transactions matched in log mode, with the session whose logs
  // hold their references. Guarded by pendingTransactionsMutex_.
  std::unordered_map<uint64_t, boost::uuids::uuid> loggedTransactions_;
  // Rewritten owned positions' old records, until a flush lets them go.
  ReplacedRecords replaced_;
  // The sessions that stored ids here since their last successful flush of
  // this file, whose records the index may name before they are durable.
  // Guarded by fileLock_ (exclusive).
  std::vector<QorRemoteCommon::WriteSession> uncommittedWriters_;
  const std::string rootPath_;
  std::atomic<bool> opened_{true};
  const bool forceReadOnly_;
  Guard suspendedLock_;
  mutable std::mutex headerMutex_;
  const std::unique_ptr<CumulativeDedupedFileHeader> header_;
  // The header was read (Load) or made here: only then may it be written.
  bool headerKnown_ = false;
  // The bitmaps were read (Load) or made here. A rename or a mark of a file
  // never loaded reads its header alone: its deletion must still find every
  // position it owns.
  bool bitmapsKnown_ = false;
  std::unique_ptr<CustomMetadataBlock> customMetadata_;
  PositionBitmap presentBitmap_;
  PositionBitmap ownBitmap_;
  // The own bits the own bitmap file may hold (a subset of ownBitmap_):
  // those of the last flush, less what rewrites gave up since, plus
  // hand-overs.
  PositionBitmap ownOnDisk_;
  mutable std::mutex nameMutex_;
  std::string fileName_;
};

}  // namespace QorCore::DedupedFileIo
