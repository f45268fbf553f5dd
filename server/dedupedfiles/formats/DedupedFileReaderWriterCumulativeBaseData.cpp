// The data path of cumulative deduped files: writes at any byte offset
// (partial blocks read, patched and re-encoded), key matches with waiting
// transactions, reads with zero records for unwritten positions, flush, and
// the index and bitmap primitives they work through.

#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/LoggedReferences.h"

#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/validation/IDataCompressor.h"
#include "server/dedupedfiles/formats/DedupedFileClock.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/writing/IDataWritingService.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

namespace QorCore::DedupedFileIo {

namespace {

using QorDataStructs::ChunkDescriptor;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordMetadata;
using QorMisc::Filesystem::FileIoOrigin;

// ReadIndexRange and WriteIndexRange cast arrays of ids straight to bytes and find position p at
// HeaderSize + 8 * p in the index file. A change of the id's size would shift each entry of
// existing files.
static_assert(sizeof(QorRecordId) == 8, "index entries are the ids' 8-byte images");

// One simple-file transfer moves less than 4 GiB.
constexpr uint64_t kCrwMaxTransfer = uint64_t{1} << 30;
// ProcessingInfo bit of an encrypted record.
constexpr uint32_t kCrwEncryptedBit = uint32_t{1} << 26;

// A record still in the pending cache counts as stored, because it already has an id that the
// index can name. WriteRawData uses this both to accept a write and to pick the ids it must give
// back when another record fails.
bool CrwStored(QorErrorCodes code) {
  return code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache;
}

bool CrwHasKey(const std::array<uint8_t, 32>& key) {
  return std::any_of(key.begin(), key.end(), [](uint8_t byte) { return byte != 0; });
}

// How one write chunk covers its blocks: a partial head block (Head bytes at
// HeadOffset), Whole blocks carried as processed records, a partial tail
// block (Tail bytes at offset 0). A chunk inside one block that it covers
// only in part is all head.
struct CrwChunkPlan {
  // Example with 4096-byte blocks: Offset 1000 and Length 10000 end at byte 10999, so First is 0,
  // Last is 2 and Blocks is 3. Head is 3096 bytes at HeadOffset 1000, Tail is 2808 bytes, and the
  // 4096 bytes left between them make Whole 1.
  uint64_t First = 0;
  uint64_t Last = 0;
  uint64_t Blocks = 0;
  uint64_t HeadOffset = 0;
  uint64_t Head = 0;
  uint64_t Whole = 0;
  uint64_t Tail = 0;
  // Indices of the head and tail blocks among the partial blocks.
  size_t HeadSlot = 0;
  // HeadSlot and TailSlot mean something only while Head or Tail is not 0. Two chunks that touch
  // the same block share one slot, which is how both patches reach the same image in AlignIo.
  size_t TailSlot = 0;

  bool Aligned() const { return Head == 0 && Tail == 0; }
};

}  // namespace

// Does not return: callers go on after a Refuse as if the condition they checked holds, and the
// planning code relies on the same of the callback it is given.
void DedupedFileReaderWriterCumulativeBase::Refuse(const std::string& what, uint64_t code) const {
  throw QorMisc::InvalidOperationException(QorMisc::FormatString("Deduped file %s: %s", GetName(), what), code);
}

// --- Requests ------------------------------------------------------------------

void DedupedFileReaderWriterCumulativeBase::CheckChunkRuns(uint64_t chunksCount, const ChunkDescriptor* chunks,
                                                           uint64_t expected) const {
  if (chunksCount != 0 && chunks == nullptr)
    Refuse("chunk descriptors are missing", QorDataStructs::QorInvalidParameter);
  uint64_t total = 0;
  for (uint64_t i = 0; i < chunksCount; ++i) {
    const ChunkDescriptor& chunk = chunks[i];
    // The order of the tests matters: StartIndex is compared with MaxPositions first, so that the
    // subtraction after it cannot wrap. Comparing StartIndex + RecordsCount with the limit instead
    // could overflow and let a huge chunk pass.
    if (chunk.RecordsCount > std::numeric_limits<uint32_t>::max() || chunk.StartIndex > MaxPositions ||
        chunk.RecordsCount > MaxPositions - chunk.StartIndex) {
      Refuse(QorMisc::FormatString("chunk of %llu records at position %llu does not fit", chunk.RecordsCount,
                                   chunk.StartIndex),
             QorDataStructs::QorInvalidParameter);
    }
    total += chunk.RecordsCount;
  }
  // Ids, keys and records are later consumed chunk after chunk from one flat array, so the sum of
  // the runs must equal the number of entries the request carries.
  if (total != expected) {
    Refuse(QorMisc::FormatString("chunks name %llu positions, the request carries %llu", total, expected),
           QorDataStructs::QorInvalidParameter);
  }
}

// --- Index ---------------------------------------------------------------------------

std::vector<QorRecordId> DedupedFileReaderWriterCumulativeBase::ReadIndexRange(uint64_t start, uint64_t n) {
  // Takes the end of the file as it is at this moment. The other overload lets a caller pass a
  // last used position it has already determined.
  return ReadIndexRange(start, n, LastUsedPosition());
}

// The result has n entries whatever the file holds. Positions behind lastUsed stay empty ids
// without any file access, and callers take an empty id to mean a position that was not written.
// With lastUsed 9, start 8 and n 5, two ids are read, 16 bytes from HeaderSize + 64, and the other
// three stay empty.
std::vector<QorRecordId> DedupedFileReaderWriterCumulativeBase::ReadIndexRange(uint64_t start, uint64_t n,
                                                                               int64_t lastUsed) {
  std::vector<QorRecordId> ids(n, QorDataStructs::gEmptyRecordId);
  // A negative lastUsed means that no position is in use. It is tested before the cast, which
  // would turn -1 into the largest unsigned value.
  if (lastUsed < 0 || start > static_cast<uint64_t>(lastUsed)) return ids;
  const uint64_t count = std::min(static_cast<uint64_t>(lastUsed) + 1 - start, n);
  const std::string path = CurrentPaths().Index;
  auto* bytes = reinterpret_cast<uint8_t*>(ids.data());
  const uint64_t size = count * sizeof(QorRecordId);
  for (uint64_t done = 0; done < size;) {
    // The transfer takes a 32-bit size, so a long range goes in parts of at most 2^30 bytes. A
    // part that fails throws, and the ids read so far are dropped with the vector.
    const uint64_t part = std::min(size - done, kCrwMaxTransfer);
    const QorErrorCodes code =
        services_.SimpleFiles.ReadSimpleFile(bytes + done, path, HeaderSize + start * sizeof(QorRecordId) + done,
                                             static_cast<uint32_t>(part), FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) {
      throw QorMisc::InvalidOperationException(QorMisc::FormatString("Failed to read from index file %s", path), code);
    }
    done += part;
  }
  return ids;
}

// Neither atomic nor durable: a failure in a later part leaves the earlier parts in the file, and
// nothing is flushed here. WriteChunkRecordIds therefore keeps the old ids for RestoreIndexRange,
// and FlushInternal flushes the index file.
void DedupedFileReaderWriterCumulativeBase::WriteIndexRange(uint64_t start, uint64_t n, const QorRecordId* ids) {
  const std::string path = CurrentPaths().Index;
  const auto* bytes = reinterpret_cast<const uint8_t*>(ids);
  const uint64_t size = n * sizeof(QorRecordId);
  for (uint64_t done = 0; done < size;) {
    const uint64_t part = std::min(size - done, kCrwMaxTransfer);
    const QorErrorCodes code =
        services_.SimpleFiles.WriteSimpleFile(bytes + done, path, HeaderSize + start * sizeof(QorRecordId) + done,
                                              static_cast<uint32_t>(part), FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) {
      throw QorMisc::InvalidOperationException(QorMisc::FormatString("Failed to write to index file %s", path), code);
    }
    done += part;
  }
}

// Puts ids into the index, the first chunk taking the first RecordsCount ids, the next chunk those
// after them, and so on. From here on this method answers for the ids' references: each ends up
// either held by an index position or given back in the catch block. Both callers hold fileLock_
// exclusively, so the old entries read here cannot change before they are overwritten.
void DedupedFileReaderWriterCumulativeBase::WriteChunkRecordIds(const std::vector<QorRecordId>& ids,
                                                                uint64_t chunksCount, const ChunkDescriptor* chunks,
                                                                const QorRemoteCommon::WriteSession& session,
                                                                const std::vector<boost::uuids::uuid>& logSessions) {
  uint64_t total = 0;
  for (uint64_t k = 0; k < chunksCount; ++k) {
    // The check of all chunks runs before any state changes. The min keeps the subtraction from
    // wrapping. With 5 ids and two chunks of 3, the first passes (3 against 5) and the second
    // throws, since only 2 ids are left for it.
    if (chunks[k].RecordsCount > ids.size() - std::min<uint64_t>(total, ids.size())) {
      throw QorMisc::InvalidOperationException(
          "Invalid chunk descriptors, record ids buffer size is less than sum of chunks' RecordsCount.",
          QorDataStructs::QorInvalidOperation);
    }
    total += chunks[k].RecordsCount;
  }
  // Before the index changes: a write that fails halfway may have landed
  // some of it.
  if (!session.IsNone() &&
      std::find(uncommittedWriters_.begin(), uncommittedWriters_.end(), session) == uncommittedWriters_.end()) {
    // FlushInternal commits the records of each session in this list before it makes the index
    // durable. A session is listed once, however many writes it makes, and leaves the list when
    // its records are committed.
    uncommittedWriters_.push_back(session);
  }
  // Ids from `unstored` on are in no index position: their references go
  // back when a chunk fails, so a failed write leaks none (those matched in
  // log mode once their logs are applied). A failed index write may have
  // landed part of its bytes, though: the failing chunk's ids go back only
  // once the chunk's old content is back in the index durably.
  uint64_t unstored = 0;
  // The positions of a chunk whose index write failed.
  uint64_t failingStart = 0;
  // Not 0 only while an index write is under way. This lets the catch block tell a chunk whose
  // entries may be half written from a failure before or after that write, where there is nothing
  // to restore.
  uint64_t failing = 0;
  std::vector<QorRecordId> replaced;
  std::vector<QorRecordId> previous;
  try {
    for (uint64_t k = 0; k < chunksCount; ++k) {
      const ChunkDescriptor& chunk = chunks[k];
      // Read before the overwrite for two uses: to find the records this chunk replaces, and to
      // put the entries back if the write fails. It is declared outside the try block so that the
      // catch block can still reach it.
      previous = ReadIndexRange(chunk.StartIndex, chunk.RecordsCount);
      // The records this chunk replaces and this file holds the reference of.
      replaced.clear();
      const PositionBitmap::Bits owned = ownBitmap_.Slice(chunk.StartIndex, chunk.RecordsCount);
      for (size_t i = owned.find_first(); i != PositionBitmap::Bits::npos; i = owned.find_next(i)) {
        replaced.push_back(previous[i]);
      }
      // The own file must durably stop claiming these positions before their index entries change.
      // In the reverse order, an interruption could leave an own bit on disk beside an entry that
      // names a different record, and a later release would take a reference this file does not
      // hold.
      GiveUpOwnedOnDisk(chunk.StartIndex, chunk.RecordsCount);
      failingStart = chunk.StartIndex;
      failing = chunk.RecordsCount;
      // Entries that are already stored shift the source: with chunks of 3 and 2 records, the
      // second write starts at ids[3].
      WriteIndexRange(chunk.StartIndex, chunk.RecordsCount, ids.data() + unstored);
      failing = 0;
      // In the index now: the chunk counts as stored, and what it replaced
      // goes back after the session's next flush, which writes the own bits
      // set here. Not before: the new records may sit in a datastore that is
      // not durable yet.
      unstored += chunk.RecordsCount;
      replaced_.Add(session, std::move(replaced));
      // Sets the own bits in memory only. They reach the disk in FlushInternal, after the index
      // that names their records has been flushed.
      MarkPositionsWritten(chunk.StartIndex, static_cast<uint32_t>(chunk.RecordsCount));
    }
  } catch (...) {
    // Example with chunks of 3 and 2 records where the second index write fails: unstored is 3 and
    // failing is 2. When the old entries are back, ids 3 and 4 are released. When they are not,
    // unstored becomes 5 and nothing is released, because the index may still name those two
    // records.
    if (failing != 0 && !RestoreIndexRange(failingStart, previous)) {
      unstored += failing;
    }
    // The release has its own try block, so that an error in it is logged and the exception that
    // made the write fail is the one the caller gets.
    try {
      DeleteRecords(std::vector<QorRecordId>(ids.begin() + static_cast<std::ptrdiff_t>(unstored),
                                             ids.begin() + static_cast<std::ptrdiff_t>(total)),
                    session, logSessions);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                        "Failed to release the records of deduped file %s that were not stored", GetName());
    }
    throw;
  }
}

// Returns true only once the old entries are written and flushed; only then may the caller release
// the new ids. On false the caller must keep them.
bool DedupedFileReaderWriterCumulativeBase::RestoreIndexRange(uint64_t start,
                                                              const std::vector<QorRecordId>& previous) {
  try {
    WriteIndexRange(start, previous.size(), previous.data());
    services_.SimpleFiles.FlushSimpleFile(CurrentPaths().Index);
    return true;
  } catch (const std::exception& e) {
    // The positions may name the new records, the old ones or a mix of
    // both: the file holds none of them from here (a leak, never a record
    // given back twice).
    {
      ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
      // Clears the own bits that are set in the range, so a later rewrite of these positions does
      // not collect their entries as replaced records. The copy on disk needs no change, since
      // GiveUpOwnedOnDisk cleared it before the index write.
      ownBitmap_.ClearSelected(start, ownBitmap_.Slice(start, previous.size()));
    }
    QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                      "Failed to write back the index of deduped file %s after a failed write: the records of "
                      "positions %llu to %llu are kept",
                      GetName(), start, start + previous.size());
    return false;
  }
}

// --- Bitmaps ----------------------------------------------------------------------------

void DedupedFileReaderWriterCumulativeBase::GiveUpOwnedOnDisk(uint64_t start, uint64_t count) {
  // Returns without any file access when the own file claims none of the positions, as for fresh
  // positions or ones rewritten since the last flush. The min keeps the slice inside the bitmap
  // when the range runs past its end.
  if (count == 0 || start >= ownOnDisk_.Size() ||
      ownOnDisk_.Slice(start, std::min(count, ownOnDisk_.Size() - start)).none()) {
    return;
  }
  // Widens the range to whole groups, so that rewrites of nearby positions find their bits cleared
  // already and skip the write and flush. If the group were 1024, start 1500 and count 100 would
  // clear positions 1024 to 2047. The neighbours keep their bits in ownBitmap_, and the next
  // FlushInternal writes them back.
  const uint64_t first = start / OwnedRewriteGroup * OwnedRewriteGroup;
  const uint64_t end =
      std::min(ownOnDisk_.Size(), (start + count - 1) / OwnedRewriteGroup * OwnedRewriteGroup + OwnedRewriteGroup);
  ownOnDisk_.ClearSelected(first, ownOnDisk_.Slice(first, end - first));
  const std::string path = CurrentPaths().Own;
  ownOnDisk_.WriteRange(services_.SimpleFiles, path, first, end - first);
  // The flush has to finish before this method returns, because the caller overwrites the index
  // entries next.
  services_.SimpleFiles.FlushSimpleFile(path);
}

// Publishes the own bits of all writes so far. FlushInternal calls it after the index flush, so
// that no own bit reaches the disk ahead of the entry it speaks for.
void DedupedFileReaderWriterCumulativeBase::WriteOwnBitmap() {
  // Every bit of ownOnDisk_ is in ownBitmap_: from here the file may hold
  // any of ownBitmap_'s, even when the write fails halfway.
  ownOnDisk_ = ownBitmap_;
  ownOnDisk_.WriteWhole(services_.SimpleFiles, CurrentPaths().Own);
}

// Writes just the given range through to the file and leaves making it durable to a later flush.
void DedupedFileReaderWriterCumulativeBase::MarkPresent(uint64_t start, uint64_t count) {
  presentBitmap_.SetRange(start, count);
  presentBitmap_.WriteRange(services_.SimpleFiles, CurrentPaths().Present, start, count);
}

void DedupedFileReaderWriterCumulativeBase::MarkPositionsWritten(uint64_t start, uint32_t count) {
  // WriteChunkRecordIds gets here with fileLock_ already held exclusively by its callers, so the
  // lock must let one thread take it again.
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  ownBitmap_.SetRange(start, count);
  const uint32_t format = WithHeader([](CumulativeDedupedFileHeader& header) { return header.Common.IndexFileFormat; });
  // An incremental file gets no present bits here, and WritePresentBitmap makes the same
  // exception. A change to one of the two tests must be made in the other.
  if (format != QorDataStructs::IfCumulativeIncremental) MarkPresent(start, count);
}

// Makes this file the holder of the records at the selected positions, where bit i stands for
// position start + i. Only the range up to the last set bit is written: with start 100 and bits 0
// and 3, that is positions 100 to 103. With no bit set nothing is touched. Unlike
// MarkPositionsWritten, it takes no lock itself.
void DedupedFileReaderWriterCumulativeBase::TakeOwnership(uint64_t start, const PositionBitmap::Bits& bits) {
  size_t last = PositionBitmap::Bits::npos;
  for (size_t i = bits.find_first(); i != PositionBitmap::Bits::npos; i = bits.find_next(i)) last = i;
  if (last == PositionBitmap::Bits::npos) return;
  ownBitmap_.SetSelected(start, bits);
  // The positions' index entries name the records handed over, durable
  // already; bits this file set since its last flush stay off the disk.
  ownOnDisk_.SetSelected(start, bits);
  ownOnDisk_.WriteRange(services_.SimpleFiles, CurrentPaths().Own, start, last + 1);
}

void DedupedFileReaderWriterCumulativeBase::WritePresentBitmap() {
  const uint32_t format = WithHeader([](CumulativeDedupedFileHeader& header) { return header.Common.IndexFileFormat; });
  if (format != QorDataStructs::IfCumulativeIncremental) {
    presentBitmap_.WriteWhole(services_.SimpleFiles, CurrentPaths().Present);
  }
}

void DedupedFileReaderWriterCumulativeBase::FlushBitmaps() {
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  // Writes ownOnDisk_ and not ownBitmap_: own bits set since the last flush belong to index
  // entries and records that may not be durable yet, and only FlushInternal may publish those.
  ownOnDisk_.WriteWhole(services_.SimpleFiles, CurrentPaths().Own);
  WritePresentBitmap();
}

// --- Writes ------------------------------------------------------------------------------

uint32_t DedupedFileReaderWriterCumulativeBase::GetCompressionFlag() const {
  // Callers combine the result with further flag bits before they pass it to the compressor. The
  // setting is looked up on each call, and an algorithm without a case here throws instead of
  // writing blocks under a wrong flag.
  switch (services_.Compressor.GetPipelineSettings()->algorithm) {
    case Compression::caLzo:
      return 2;
    case Compression::caZStd:
      return 8;
    case Compression::caNone:
      // Stored uncompressed: partial blocks and the zero record work
      // without a compression algorithm configured.
      return 0;
    default:
      throw QorMisc::InvalidOperationException("Unknown compression algorithm", QorDataStructs::QorInvalidOperation);
  }
}

namespace {

// Plans the chunks of a write request of block size `blockSize` and checks
// them: ascending, not overlapping, Length >= 1, positions within
// `maxPositions`, at most 2^32 - 1 blocks each, aligned chunks' StartIndex
// and RecordsCount matching. `partial` receives the partial blocks in order,
// once each.
std::vector<CrwChunkPlan> CrwPlanChunks(const QorCore::ExecutionQueueItems::DedupedFileWrite& request,
                                        uint64_t maxPositions, std::vector<uint64_t>& partial,
                                        const std::function<void(const std::string&)>& refuse) {
  const uint64_t b = request.RecordSizeBeforeProcessing;
  std::vector<CrwChunkPlan> plans(request.ChunksCount);
  uint64_t previousEnd = 0;
  for (uint64_t k = 0; k < request.ChunksCount; ++k) {
    const ChunkDescriptor& chunk = request.Chunks[k];
    const uint64_t o = chunk.Offset;
    const uint64_t n = chunk.Length;
    // An empty chunk would make the last byte, o + n - 1, wrap or lie before the chunk. The second
    // test keeps o + n itself from overflowing, which the arithmetic below relies on.
    if (n == 0 || o > std::numeric_limits<uint64_t>::max() - n) refuse("a write chunk is empty or too long");
    // Chunks may touch, since o == previousEnd passes. The ascending order is also what makes the
    // check of partial.back() below enough to find a shared block.
    if (k != 0 && o < previousEnd) refuse("write chunks overlap or are out of order");
    previousEnd = o + n;
    CrwChunkPlan& plan = plans[k];
    const uint64_t e = o + n - 1;
    plan.First = o / b;
    plan.Last = e / b;
    if (plan.Last >= maxPositions) refuse("a write chunk lies past the largest file");
    plan.Blocks = plan.Last - plan.First + 1;
    if (plan.Blocks > std::numeric_limits<uint32_t>::max()) refuse("a write chunk holds too many blocks");
    const uint64_t h = o % b;
    const uint64_t t = (o + n) % b;
    // A chunk that lies inside one block needs its own case. With 4096-byte blocks, Offset 100 and
    // Length 200, the general formulas would give a head of 3996 and a tail of 300 bytes, and
    // Whole would wrap. Here it becomes a head of 200 bytes at offset 100.
    if (plan.First == plan.Last && n != b) {
      plan.HeadOffset = h;
      plan.Head = n;
    } else {
      plan.HeadOffset = h;
      plan.Head = h != 0 ? b - h : 0;
      plan.Tail = t != 0 ? (e % b) + 1 : 0;
      plan.Whole = (n - plan.Head - plan.Tail) / b;
    }
    if (plan.Aligned()) {
      // Only aligned chunks have their positions checked against their bytes, because they may be
      // passed on with their own descriptors. Once any chunk of the request is partial, AlignIo
      // builds new descriptors from the plans.
      if (chunk.StartIndex != plan.First || chunk.RecordsCount != plan.Blocks) {
        refuse("an aligned write chunk's positions do not match its bytes");
      }
      continue;
    }
    if (plan.Head != 0) {
      // As chunks ascend, a block shared with an earlier chunk can only be the last one in the
      // list. Chunks of bytes 0 to 999 and 2000 to 2999 with 4096-byte blocks both land in block 0
      // and get the same slot.
      if (partial.empty() || partial.back() != plan.First) partial.push_back(plan.First);
      plan.HeadSlot = partial.size() - 1;
    }
    if (plan.Tail != 0) {
      if (partial.empty() || partial.back() != plan.Last) partial.push_back(plan.Last);
      plan.TailSlot = partial.size() - 1;
    }
  }
  return plans;
}

}  // namespace

// Turns a write at any byte offset into one of whole blocks by reading the partial blocks,
// patching them and encoding them again. It stores nothing and leaves the index alone, so a throw
// from here leaves the file as it was. The caller must hold fileLock_ exclusively until the index
// is written; otherwise another write could change a block between its read here and its
// replacement.
std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> DedupedFileReaderWriterCumulativeBase::AlignIo(
    const ExecutionQueueItems::DedupedFileWrite& request, const TransactionIds* waiting) {
  using ExecutionQueueItems::DedupedFileWrite;
  const uint64_t b = request.RecordSizeBeforeProcessing;
  const auto refuse = [this](const std::string& what) { Refuse(what, QorDataStructs::QorInvalidParameter); };
  std::vector<uint64_t> partial;
  const std::vector<CrwChunkPlan> plans = CrwPlanChunks(request, MaxPositions, partial, refuse);

  // The request carries exactly what its chunks need.
  uint64_t whole = 0;
  // The request's data run chunk by chunk: the head's plain bytes, the processed bytes of the
  // whole blocks, then the tail's plain bytes. A chunk with a head of 3096 bytes, one record of
  // 1500 processed bytes and a tail of 2808 bytes must come with a DataLength of 7404.
  uint64_t plain = 0;
  uint64_t blocks = 0;
  for (const CrwChunkPlan& plan : plans) {
    whole += plan.Whole;
    plain += plan.Head + plan.Tail;
    blocks += plan.Blocks;
  }
  uint64_t recordBytes = 0;
  for (uint64_t i = 0; i < request.RecordCount; ++i) recordBytes += request.Metadata[i].DataSize;
  if (waiting != nullptr) {
    const auto holes = static_cast<uint64_t>(
        std::count_if(waiting->begin(), waiting->end(), [](const QorRecordId& id) { return id.IsEmpty(); }));
    // After a partial match the write names all the positions again but carries only the records
    // the match did not find. If 3 of 5 keys were found, it must span 5 blocks and bring 2
    // records. Partial blocks are refused, as the waiting ids stand for whole blocks.
    if (!partial.empty() || blocks != waiting->size() || holes != request.RecordCount) {
      Refuse(QorMisc::FormatString("transaction %llu waits for %llu records at %llu positions, the write carries "
                                   "%llu records at %llu positions",
                                   request.WriteId, holes, waiting->size(), request.RecordCount, blocks),
             QorDataStructs::QorDedupedFileBadTxn);
    }
    if (request.DataLength != recordBytes) refuse("the data do not match the records' sizes");
  } else if (whole != request.RecordCount || request.DataLength != plain + recordBytes) {
    refuse("the data and records do not match the chunks");
  }

  if (partial.empty()) {
    // Whole blocks only: passed on as they came.
    auto same = std::make_shared<DedupedFileWrite>(request.Session, request.Data, request.Metadata,
                                                   request.RefCountMode, request.RecordCount, request.TotalDataBytes,
                                                   request.WriteId, request.File, request.ChunksCount, request.Chunks,
                                                   request.Dedupe, request.RecordSizeBeforeProcessing);
    same->DataLength = request.DataLength;
    same->EncryptionKey = request.EncryptionKey;
    return same;
  }

  // The partial blocks' current ids, in groups read at once.
  std::vector<QorRecordId> current(partial.size(), QorDataStructs::gEmptyRecordId);
  // Collects neighbouring partial blocks into one index read as long as they span at most
  // PartialBlockGroup positions. If that were 64, blocks 3, 10 and 90 would take two groups: 3 to
  // 10, then 90, because 3 to 90 spans 88 positions.
  for (size_t g = 0; g < partial.size();) {
    size_t k = g;
    while (k + 1 < partial.size() && partial[k + 1] - partial[g] + 1 <= PartialBlockGroup) ++k;
    bool any = false;
    // A group in which no block has content needs no index read; its ids stay empty and its images
    // stay zeros.
    for (size_t i = g; i <= k && !any; ++i) any = HasContent(partial[i]);
    if (any) {
      const std::vector<QorRecordId> range = ReadIndexRange(partial[g], partial[k] - partial[g] + 1);
      for (size_t i = g; i <= k; ++i) current[i] = range[partial[i] - partial[g]];
    }
    g = k + 1;
  }

  // Their images: decoded where a record exists, zeros elsewhere.
  const bool hasKey = CrwHasKey(request.EncryptionKey);
  std::vector<uint8_t> images(partial.size() * b, 0);
  std::vector<QorRecordId> existing;
  for (const QorRecordId& id : current) {
    if (!id.IsEmpty()) existing.push_back(id);
  }
  if (!existing.empty()) {
    std::vector<uint8_t> stored(existing.size() * b);
    const auto read = services_.DataReader.ReadRecordsDataFromDatastore(existing.data(), existing.size(), stored.data(),
                                                                        static_cast<uint32_t>(b), request.Session);
    // One old block that cannot be read fails the whole write. Going on with zeros in its place
    // would lose the bytes around the patch.
    if (read->Errors.size() != existing.size() || read->RawMetadata.size() != existing.size() ||
        std::any_of(read->Errors.begin(), read->Errors.end(),
                    [](QorErrorCodes code) { return code != QorDataStructs::QorNoError; })) {
      throw QorMisc::InvalidOperationException("Failed to read records data", QorDataStructs::QorInvalidOperation);
    }
    std::vector<QorRecordMetadata> metadata(existing.size());
    for (size_t i = 0; i < existing.size(); ++i) {
      metadata[i] = read->RawMetadata[i].ToApi();
      // Checked before decoding, so that an encrypted block is not patched without a key to decode
      // and encode it again.
      if (!hasKey && (metadata[i].ProcessingInfo & kCrwEncryptedBit) != 0) {
        throw QorMisc::InvalidOperationException("Encryption key is needed for unaligned IO",
                                                 QorDataStructs::QorInvalidOperation);
      }
    }
    std::vector<QorRecordMetadata> metadataCopy;
    std::vector<uint8_t> decoded;
    std::vector<QorErrorCodes> codes;
    services_.Compressor.ProcessRecordsForRead(stored.data(), metadata, metadataCopy, existing.size(),
                                               static_cast<uint32_t>(b), request.EncryptionKey.data(), decoded, codes);
    if (decoded.size() < existing.size() * b || std::any_of(codes.begin(), codes.end(), [](QorErrorCodes code) {
          return code != QorDataStructs::QorNoError;
        })) {
      throw QorMisc::InvalidOperationException("Failed to decompress records data",
                                               QorDataStructs::QorInvalidOperation);
    }
    // The decoded blocks are packed without gaps for the empty ids, so they need a cursor of their
    // own. With current ids A, empty, C, decoded block 0 goes to image 0, image 1 stays zeros and
    // decoded block 1 goes to image 2.
    size_t next = 0;
    for (size_t i = 0; i < partial.size(); ++i) {
      if (current[i].IsEmpty()) continue;
      std::memcpy(images.data() + i * b, decoded.data() + next * b, b);
      ++next;
    }
  }

  // Patch the images with the request's plain bytes.
  {
    // These cursors walk the request in its own layout, and the bytes of whole blocks are only
    // skipped here. All chunks are patched before anything is encoded, so a block touched by two
    // chunks holds both changes.
    uint64_t data = 0;
    uint64_t record = 0;
    for (const CrwChunkPlan& plan : plans) {
      if (plan.Head != 0) {
        std::memcpy(images.data() + plan.HeadSlot * b + plan.HeadOffset, request.Data + data, plan.Head);
        data += plan.Head;
      }
      for (uint64_t i = 0; i < plan.Whole; ++i) data += request.Metadata[record + i].DataSize;
      record += plan.Whole;
      if (plan.Tail != 0) {
        std::memcpy(images.data() + plan.TailSlot * b, request.Data + data, plan.Tail);
        data += plan.Tail;
      }
    }
  }

  // Re-encode them once each.
  std::vector<uint8_t> processed;
  std::vector<QorRecordMetadata> processedMetadata;
  std::vector<QorErrorCodes> codes;
  // The presence of a key selects the flags for the new blocks, and the compressor gets the same
  // key that decoded the old ones.
  const uint32_t flags = GetCompressionFlag() | (hasKey ? 5u : 1u);
  services_.Compressor.ProcessRecordsForWrite(images.data(), partial.size(), static_cast<uint32_t>(b), flags,
                                              request.EncryptionKey.data(), processed, processedMetadata, codes);
  if (processedMetadata.size() != partial.size() ||
      std::any_of(codes.begin(), codes.end(), [](QorErrorCodes code) { return code != QorDataStructs::QorNoError; })) {
    throw QorMisc::InvalidOperationException("Failed to compress records data", QorDataStructs::QorInvalidOperation);
  }
  // Running sums that locate each encoded block in the packed output. Sizes 100, 50 and 70 give
  // offsets 0, 100, 150 and 220, so slot 1 is bytes 100 to 149. The check of the last offset below
  // keeps each of these slices inside the buffer.
  std::vector<uint64_t> processedOffsets(partial.size() + 1, 0);
  for (size_t i = 0; i < partial.size(); ++i) {
    processedOffsets[i + 1] = processedOffsets[i] + processedMetadata[i].DataSize;
  }
  if (processedOffsets.back() > processed.size()) {
    throw QorMisc::InvalidOperationException("Failed to compress records data", QorDataStructs::QorInvalidOperation);
  }

  // The request of whole blocks: a patched block is carried once for each
  // chunk that touches it.
  std::vector<uint8_t> newData;
  std::vector<QorRecordMetadata> newMetadata;
  std::vector<ChunkDescriptor> newChunks;
  newMetadata.reserve(blocks);
  newChunks.reserve(plans.size());
  uint64_t dataCursor = 0;
  uint64_t recordCursor = 0;
  // May run twice for one slot, when one chunk ends and the next starts in the same block. The
  // index position is then written twice, and the second pass in WriteChunkRecordIds finds the
  // first id owned and records it as replaced, so the extra reference is given back after a flush.
  auto appendPatched = [&](size_t slot) {
    newMetadata.push_back(processedMetadata[slot]);
    newData.insert(newData.end(), processed.begin() + static_cast<std::ptrdiff_t>(processedOffsets[slot]),
                   processed.begin() + static_cast<std::ptrdiff_t>(processedOffsets[slot + 1]));
  };
  for (const CrwChunkPlan& plan : plans) {
    if (plan.Head != 0) {
      appendPatched(plan.HeadSlot);
      dataCursor += plan.Head;
    }
    uint64_t wholeBytes = 0;
    for (uint64_t i = 0; i < plan.Whole; ++i) {
      newMetadata.push_back(request.Metadata[recordCursor + i]);
      wholeBytes += request.Metadata[recordCursor + i].DataSize;
    }
    newData.insert(newData.end(), request.Data + dataCursor, request.Data + dataCursor + wholeBytes);
    dataCursor += wholeBytes;
    recordCursor += plan.Whole;
    if (plan.Tail != 0) {
      appendPatched(plan.TailSlot);
      dataCursor += plan.Tail;
    }
    // The new descriptor names positions only; its Offset and Length are 0. Code that needs the
    // byte range of the write has to look at the original request, as WriteRawData does for the
    // file size.
    newChunks.push_back(ChunkDescriptor{plan.First, plan.Blocks, 0, 0});
  }
  uint64_t total = 0;
  for (const QorRecordMetadata& entry : newMetadata) total += entry.DataSize;
  // The new request takes over the buffers built here, since they would end with this method
  // otherwise.
  auto aligned = std::make_shared<ExecutionQueueItems::DedupedFileWriteOwnsDataChunks>(
      request.Session, std::move(newData), std::move(newMetadata), request.RefCountMode, total, request.WriteId,
      request.File, std::move(newChunks), request.Dedupe, request.RecordSizeBeforeProcessing);
  aligned->EncryptionKey = request.EncryptionKey;
  return aligned;
}

// Stores the records first and names them in the index second, so that the index does not point at
// records without an id. A record that cannot be stored is reported through the result's Errors
// and not by an exception, so callers must look at both.
std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> DedupedFileReaderWriterCumulativeBase::WriteRawData(
    std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> item) {
  if (IsReadOnly()) Refuse("has been opened read-only", QorDataStructs::QorDedupedFileReadOnly);
  const uint32_t blockSize = WithHeader([](CumulativeDedupedFileHeader& header) { return header.Common.BlockSize; });
  if (item->ChunksCount == 0 || item->Chunks == nullptr) {
    Refuse("a write needs at least one chunk", QorDataStructs::QorInvalidParameter);
  }
  if (item->RecordSizeBeforeProcessing != blockSize) {
    Refuse(QorMisc::FormatString("the write's block size %u is not the file's %u", item->RecordSizeBeforeProcessing,
                                 blockSize),
           QorDataStructs::QorInvalidParameter);
  }
  if (item->RecordCount > std::numeric_limits<uint32_t>::max() ||
      (item->RecordCount != 0 && item->Metadata == nullptr) || (item->DataLength != 0 && item->Data == nullptr)) {
    Refuse("the write's records are missing", QorDataStructs::QorInvalidParameter);
  }
  // Held to the end of the write: the old content AlignIo reads, the index update and the new file
  // size must belong together.
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();

  // A waiting transaction leaves the table for the write and comes back
  // when nothing is stored. An empty entry is a match still in progress.
  TransactionIds waiting;
  bool hasWaiting = false;
  std::optional<boost::uuids::uuid> waitingLogSession;
  {
    // The mutex is taken inside fileLock_, the same order as in MatchKeysIncRefs and
    // FlushInternal. Taking them the other way round somewhere could deadlock.
    std::lock_guard transactions(pendingTransactionsMutex_);
    const auto found = pendingTransactions_.find(item->WriteId);
    if (found != pendingTransactions_.end() && !found->second.empty()) {
      waiting = std::move(found->second);
      pendingTransactions_.erase(found);
      hasWaiting = true;
      if (const auto logged = loggedTransactions_.find(item->WriteId); logged != loggedTransactions_.end()) {
        waitingLogSession = logged->second;
        loggedTransactions_.erase(logged);
      }
    }
  }
  // Puts the transaction back with its log session, so that a retry under the same WriteId finds
  // both. Clearing hasWaiting makes a second call do nothing, which matters because waiting has
  // been moved from.
  auto restore = [&] {
    if (!hasWaiting) return;
    std::lock_guard transactions(pendingTransactionsMutex_);
    pendingTransactions_.emplace(item->WriteId, std::move(waiting));
    if (waitingLogSession) loggedTransactions_.emplace(item->WriteId, *waitingLogSession);
    hasWaiting = false;
  };

  std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> aligned;
  try {
    aligned = AlignIo(*item, hasWaiting ? &waiting : nullptr);
  } catch (...) {
    restore();
    throw;
  }

  auto result = std::make_shared<ExecutionQueueItems::DedupedFileWriteResult>();
  QorErrorCodes overall = QorDataStructs::QorNoError;
  services_.DataWriter.WriteRawRecords(aligned->Session, aligned->Data, aligned->Metadata, result->RecordIds,
                                       aligned->RecordCount, overall, result->Errors,
                                       aligned->RefCountMode == IDedupeDataWriter::RefCountLogs, aligned->Dedupe,
                                       aligned->RecordSizeBeforeProcessing);
  // The write counts as a whole: an error of the call comes first, then an answer with the wrong
  // number of entries, then the first record that was not stored.
  QorErrorCodes failure = overall;
  if (failure == QorDataStructs::QorNoError &&
      (result->RecordIds.size() != aligned->RecordCount || result->Errors.size() != aligned->RecordCount)) {
    failure = QorDataStructs::QorGenericError;
  }
  for (size_t i = 0; failure == QorDataStructs::QorNoError && i < result->Errors.size(); ++i) {
    if (!CrwStored(result->Errors[i])) failure = result->Errors[i];
  }
  if (failure != QorDataStructs::QorNoError) {
    // Nothing is stored: the records that got an id give their reference
    // back, and the waiting transaction waits on for a retry.
    std::vector<QorRecordId> taken;
    // If records 0 and 2 were stored as A and C and record 1 failed, A and C are collected for
    // release and their entries get record 1's error. The caller then sees no id that it could
    // take for stored.
    for (size_t i = 0; i < result->RecordIds.size(); ++i) {
      if (i < result->Errors.size() && CrwStored(result->Errors[i]) && !result->RecordIds[i].IsEmpty()) {
        taken.push_back(result->RecordIds[i]);
        result->RecordIds[i] = QorDataStructs::gEmptyRecordId;
        result->Errors[i] = failure;
      }
    }
    // The writer's answer may be shorter than the request, so missing entries are filled in as
    // failed. This comes after the loop above, which has to see the ids as they were returned.
    result->Errors.resize(aligned->RecordCount, failure);
    result->RecordIds.resize(aligned->RecordCount, QorDataStructs::gEmptyRecordId);
    // Runs before the release, so the transaction is back in the table even if DeleteRecords
    // throws.
    restore();
    DeleteRecords(std::move(taken), item->Session, LoggedReferenceSessions(aligned->RefCountMode, item->Session));
    return result;
  }

  if (hasWaiting) {
    size_t next = 0;
    for (QorRecordId& id : waiting) {
      // The new ids fill the holes in order: waiting ids A, empty, C, empty and stored ids X, Y
      // become A, X, C, Y. AlignIo has checked that there are as many holes as records, so next
      // stays in range.
      if (id.IsEmpty()) id = result->RecordIds[next++];
    }
    // From here WriteChunkRecordIds answers for all the ids, the matched ones included, and
    // releases those it cannot store. Putting the transaction back as well would leave it naming
    // references that are gone.
    hasWaiting = false;
    // The match's references may sit in its session's logs, the write's in
    // the writing session's.
    std::vector<boost::uuids::uuid> logSessions = LoggedReferenceSessions(aligned->RefCountMode, item->Session);
    if (waitingLogSession &&
        std::find(logSessions.begin(), logSessions.end(), *waitingLogSession) == logSessions.end()) {
      logSessions.push_back(*waitingLogSession);
    }
    WriteChunkRecordIds(waiting, aligned->ChunksCount, aligned->Chunks, item->Session, logSessions);
  } else {
    WriteChunkRecordIds(result->RecordIds, aligned->ChunksCount, aligned->Chunks, item->Session,
                        LoggedReferenceSessions(aligned->RefCountMode, item->Session));
  }
  uint64_t end = 0;
  // Taken from the original request, because aligned chunks may carry no byte range and would
  // round up to whole blocks. Offset 1000 and Length 10000 give an end of 11000 and not 12288.
  for (uint64_t k = 0; k < item->ChunksCount; ++k) end = std::max(end, item->Chunks[k].Offset + item->Chunks[k].Length);
  WithHeader([&](CumulativeDedupedFileHeader& header) {
    // The size only grows here, so a rewrite in the middle of the file leaves it alone. The header
    // changes in memory, and FlushInternal writes it out.
    header.Common.FileSize = std::max(header.Common.FileSize, end);
    header.Common.LastModificationTime = DedupedFileNow();
  });
  return result;
}

// Looks up keys and takes a reference on each record found. If all are found, the ids go into the
// index and the write is done. If some are, the ids are parked under WriteId until WriteRawData
// brings the missing records. If none are, no transaction remains, and the records come as an
// ordinary write.
std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> DedupedFileReaderWriterCumulativeBase::MatchKeysIncRefs(
    std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> item) {
  if (IsReadOnly()) Refuse("has been opened read-only", QorDataStructs::QorDedupedFileReadOnly);
  if (item->ChunksCount == 0) Refuse("a match needs at least one chunk", QorDataStructs::QorInvalidParameter);
  CheckChunkRuns(item->ChunksCount, item->Chunks, item->KeysCount);
  if (item->RecordKeys == nullptr) Refuse("the match's keys are missing", QorDataStructs::QorInvalidParameter);
  {
    // Reserved while the cache is asked: a second match of the id is
    // refused before any reference changes.
    std::lock_guard transactions(pendingTransactionsMutex_);
    if (!pendingTransactions_.try_emplace(item->WriteId).second) {
      Refuse(QorMisc::FormatString("transaction %llu has been started already", item->WriteId),
             QorDataStructs::QorDedupedFileBadTxn);
    }
  }
  bool parked = false;
  // Removes the reservation on each way out that does not park ids: a full match, no match at all,
  // or an exception. An entry left behind would block both a new match of this id and each flush
  // of the file.
  auto unreserve = QorMisc::OnScopeExit([&] {
    if (parked) return;
    std::lock_guard transactions(pendingTransactionsMutex_);
    pendingTransactions_.erase(item->WriteId);
  });

  uint32_t recordType = 0;
  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> answer;
  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> asked;
  try {
    // The lookup runs before fileLock_ is taken here, so reads and writes of the file need not
    // wait for it. The reserved entry keeps a second match of the same id out meanwhile.
    answer = services_.DataWriter.AskRecordIdsIncrementRefs(item->KeysCount, item->RecordKeys, item->Session,
                                                            item->RefCountMode, recordType, asked);
  } catch (...) {
    // The ask referenced the records pending for the session before the
    // lookup failed; nothing names them here, so they go back now (added in
    // their datastore, never logged).
    if (asked) {
      try {
        DeleteRecords(asked->PendingIds(), item->Session);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                          "Failed to give back the references of a failed key match in deduped file %s", GetName());
      }
    }
    throw;
  }
  // Without one answer for each key, the ids cannot be assigned to positions. The references the
  // lookup took are given back before the request is refused.
  if (answer->RecordIds.size() != item->KeysCount || answer->Errors.size() != item->KeysCount) {
    DeleteRecords(answer->RecordIds, item->Session, LoggedReferenceSessions(item->RefCountMode, item->Session));
    Refuse("the dedupe cache answered a different number of keys", QorDataStructs::QorGenericError);
  }
  const auto found = static_cast<uint64_t>(std::count_if(answer->RecordIds.begin(), answer->RecordIds.end(),
                                                         [](const QorRecordId& id) { return !id.IsEmpty(); }));
  {
    ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
    if (found == item->KeysCount) {
      WriteChunkRecordIds(answer->RecordIds, item->ChunksCount, item->Chunks, item->Session,
                          LoggedReferenceSessions(item->RefCountMode, item->Session));
      uint64_t endPosition = 0;
      for (uint64_t k = 0; k < item->ChunksCount; ++k) {
        endPosition = std::max(endPosition, item->Chunks[k].StartIndex + item->Chunks[k].RecordsCount);
      }
      WithHeader([&](CumulativeDedupedFileHeader& header) {
        // A match covers whole blocks, so the end is computed from positions: a chunk of 3 records
        // at position 4 with 4096-byte blocks ends at 7 * 4096 = 28672.
        const uint64_t end = endPosition * header.Common.BlockSize;
        header.Common.FileSize = std::max(header.Common.FileSize, end);
        header.Common.LastModificationTime = DedupedFileNow();
      });
    } else if (found != 0) {
      std::lock_guard transactions(pendingTransactionsMutex_);
      // The list is parked with its empty ids, which mark the places WriteRawData fills. As at
      // least one key was found it is not empty, so it cannot be mistaken for a match still in
      // progress.
      pendingTransactions_[item->WriteId] = answer->RecordIds;
      if (item->RefCountMode == IDedupeDataWriter::RefCountLogs) {
        // The write that completes the transaction may come from another session, and
        // AbandonTransactions has none at all. Both need the match's session to find the logs that
        // hold its references.
        loggedTransactions_[item->WriteId] = QorMisc::ToBoostUuid(item->Session.Id);
      }
      parked = true;
    }
  }
  auto result = std::make_shared<ExecutionQueueItems::DedupedFileWriteResult>();
  result->Errors = answer->Errors;
  result->RecordIds = answer->RecordIds;
  return result;
}

// --- Reads --------------------------------------------------------------------------------

std::shared_ptr<ExecutionQueueItems::DedupedFileReadResult> DedupedFileReaderWriterCumulativeBase::ReadRawData(
    std::shared_ptr<ExecutionQueueItems::DedupedFileRead> item) {
  const uint32_t blockSize = WithHeader([](CumulativeDedupedFileHeader& header) { return header.Common.BlockSize; });
  if (item->RecordSize != blockSize) {
    Refuse(QorMisc::FormatString("the read's block size %u is not the file's %u", item->RecordSize, blockSize),
           QorDataStructs::QorInvalidParameter);
  }
  CheckChunkRuns(item->ChunksCount, item->Chunks, item->RecordCount);
  // Tested by division, as RecordCount * blockSize could overflow and make a too large request
  // look small.
  if (item->RecordCount != 0 &&
      (item->Buffer == nullptr || item->RecordCount > std::numeric_limits<uint64_t>::max() / blockSize)) {
    Refuse("the read buffer does not fit the request", QorDataStructs::QorInvalidParameter);
  }
  auto result = std::make_shared<ExecutionQueueItems::DedupedFileReadResult>();
  result->Buffer = item->Buffer;
  if (item->RecordCount == 0) return result;

  // Held until the data are read, because Flush releases replaced records under the exclusive lock
  // and could otherwise remove one between the index lookup and the read.
  ReadWriteLock::ReadGuard lock = fileLock_.LockShared();
  std::vector<QorRecordId> ids;
  ids.reserve(item->RecordCount);
  for (uint64_t k = 0; k < item->ChunksCount; ++k) {
    const std::vector<QorRecordId> chunk = ReadIndexRange(item->Chunks[k].StartIndex, item->Chunks[k].RecordsCount);
    ids.insert(ids.end(), chunk.begin(), chunk.end());
  }
  std::vector<QorRecordId> existing;
  existing.reserve(ids.size());
  for (const QorRecordId& id : ids) {
    if (!id.IsEmpty()) existing.push_back(id);
  }
  const bool complete = existing.size() == ids.size();
  result->Metadata.assign(ids.size(), QorRecordMetadata{});
  result->Errors.assign(ids.size(), QorDataStructs::QorNoError);

  if (complete) {
    // Straight into the caller's buffer; the read refuses records larger
    // than a block (8), so it never passes RecordCount blocks.
    const auto read = services_.DataReader.ReadRecordsDataFromDatastore(ids.data(), ids.size(), item->Buffer, blockSize,
                                                                        item->Session);
    for (size_t i = 0; i < ids.size(); ++i) {
      // An answer with fewer entries than asked for marks the rest as failed instead of leaving
      // them as successful reads.
      result->Errors[i] = i < read->Errors.size() ? read->Errors[i] : QorDataStructs::QorGenericError;
      if (i < read->RawMetadata.size()) result->Metadata[i] = read->RawMetadata[i].ToApi();
      if (result->Errors[i] == QorDataStructs::QorNoError) result->TotalBytesRead += result->Metadata[i].DataSize;
    }
  } else {
    // The stored records are read into a buffer of their own first, because zero records have to
    // go between them in the caller's buffer.
    std::vector<uint8_t> scratch(existing.size() * blockSize);
    std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>> read;
    // When no position has a record, read stays null. The loop below does not touch it then, as
    // each id takes the branch for empty ones.
    if (!existing.empty()) {
      read = services_.DataReader.ReadRecordsDataFromDatastore(existing.data(), existing.size(), scratch.data(),
                                                               blockSize, item->Session);
    }
    // The zero record, once per read.
    const std::vector<uint8_t> zeros(blockSize, 0);
    const std::array<uint8_t, 32> noKey{};
    std::vector<uint8_t> zeroData;
    std::vector<QorRecordMetadata> zeroMetadata;
    std::vector<QorErrorCodes> zeroCodes;
    services_.Compressor.ProcessRecordsForWrite(zeros.data(), 1, blockSize, GetCompressionFlag() | 1u, noKey.data(),
                                                zeroData, zeroMetadata, zeroCodes);
    // The zero record must fit in one block, since the caller's buffer is only known to hold a
    // block for each position.
    if (zeroMetadata.size() != 1 || zeroCodes.size() != 1 || zeroCodes[0] != QorDataStructs::QorNoError ||
        zeroMetadata[0].DataSize > zeroData.size() || zeroMetadata[0].DataSize > blockSize) {
      throw QorMisc::InvalidOperationException("Failed to compress zero data", QorDataStructs::QorInvalidOperation);
    }
    // For ids A, empty, B with sizes 1000, 30 for the zero record, and 500, the output offsets are
    // 0, 1000 and 1030. The two records come from scratch offsets 0 and 1000, and the total is
    // 1530 bytes.
    uint64_t out = 0;
    uint64_t in = 0;
    size_t next = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i].IsEmpty()) {
        result->Metadata[i] = zeroMetadata[0];
        std::memcpy(item->Buffer + out, zeroData.data(), zeroMetadata[0].DataSize);
        out += zeroMetadata[0].DataSize;
        continue;
      }
      // Advanced before the error check, so that a failed record still uses up its entry in the
      // answer and the ones after it keep theirs.
      const size_t r = next++;
      result->Errors[i] = r < read->Errors.size() ? read->Errors[r] : QorDataStructs::QorGenericError;
      if (r < read->RawMetadata.size()) result->Metadata[i] = read->RawMetadata[r].ToApi();
      // A failed record keeps its error code and metadata but moves neither cursor, so it takes no
      // room in the caller's buffer.
      if (result->Errors[i] != QorDataStructs::QorNoError) continue;
      const uint64_t size = result->Metadata[i].DataSize;
      std::memcpy(item->Buffer + out, scratch.data() + in, size);
      out += size;
      in += size;
    }
    result->TotalBytesRead = out;
  }
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastAccessTime = DedupedFileNow(); });
  return result;
}

// --- Flush ----------------------------------------------------------------------------------

void DedupedFileReaderWriterCumulativeBase::Flush(const QorRemoteCommon::WriteSession& session, bool final) {
  if (IsReadOnly()) Refuse("is opened for reading, flush is not allowed.", QorDataStructs::QorDedupedFileReadOnly);
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  FlushInternal(session, final);
}

// Makes the file durable in a fixed order: records, then the index that names them, then the own
// bits that claim them, and only then the release of what was replaced. The method does not take
// fileLock_ itself; Flush holds it exclusively around the call.
void DedupedFileReaderWriterCumulativeBase::FlushInternal(const QorRemoteCommon::WriteSession& session, bool final) {
  {
    std::lock_guard transactions(pendingTransactionsMutex_);
    // A match still in progress counts too, since its reserved entry is in the table. No state has
    // changed yet when this throws.
    if (!pendingTransactions_.empty()) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Flush of deduped file %s requested, however there are unfinished transactions.",
                                GetName()),
          QorDataStructs::QorDedupedFileBadTxn);
    }
  }
  // The records first: an index made durable names only records that are.
  // Those of the sessions that stored ids here since their last flush of
  // this file are committed too (all there is to commit for a flush without
  // a session: Close, the deletion queue's Delete): after a failed flush, or
  // a writer gone without one, the index already names them.
  std::vector<QorRemoteCommon::WriteSession> writers = uncommittedWriters_;
  if (!session.IsNone() && std::find(writers.begin(), writers.end(), session) == writers.end()) {
    writers.push_back(session);
  }
  // Taken before the records commit: the rewrites that ended by now wrote
  // their records before this flush, which commits them; those recorded
  // later wait for the next.
  std::vector<ReplacedRecords::Batch> releasable;
  for (const QorRemoteCommon::WriteSession& writer : writers) {
    std::vector<ReplacedRecords::Batch> taken = replaced_.Take(writer);
    std::move(taken.begin(), taken.end(), std::back_inserter(releasable));
  }
  // Covers each early end, including a failed commit and the return for an unknown header: batches
  // not yet due for release go back to replaced_ and wait for a later flush.
  auto restore = QorMisc::OnScopeExit([&] { replaced_.Restore(std::move(releasable)); });
  for (const QorRemoteCommon::WriteSession& writer : writers) {
    // Only the session that asked for the final flush is finished; the others are committed but
    // may go on writing. A session leaves the list after its own commit succeeded, so a throw here
    // keeps it and those after it for the next flush.
    services_.DataWriting.Flush(writer, final && writer == session);
    std::erase(uncommittedWriters_, writer);
  }
  if (!headerKnown_) return;
  const uint64_t owned = ownBitmap_.Count();
  const int64_t lastUsed = LastUsedPosition();
  WithHeader([&](CumulativeDedupedFileHeader& header) {
    // Counts the positions whose records this file holds a reference of, which can be fewer than
    // the positions in use.
    header.Common.BlockCount = owned;
    // A size not yet known is derived from the last used position: 6 with 4096-byte blocks gives
    // 28672. For an empty file lastUsed is -1 and the size stays 0.
    if (header.Common.FileSize == 0) {
      header.Common.FileSize = static_cast<uint64_t>(lastUsed + 1) * header.Common.BlockSize;
    }
  });
  WriteHeader();
  WritePresentBitmap();
  if (customMetadata_) WriteCustomMetadata();
  const Paths paths = CurrentPaths();
  // Each flush makes its file durable under its name too: the first syncs
  // the folder of the four, whose names were all made or opened before it.
  // The own bits follow the index that names their records.
  services_.SimpleFiles.FlushSimpleFile(paths.Index);
  WriteOwnBitmap();
  for (const std::string* path : {&paths.Present, &paths.Own, &paths.Metadata}) {
    services_.SimpleFiles.FlushSimpleFile(*path);
  }
  // The new records and the index naming them are durable now. A replaced
  // record's reference may still sit in the session's ref-count logs (a
  // match in log mode, whatever mode the rewrite ran in): they are applied
  // first, so that the release cannot take a count to 0 that a log raises.
  std::vector<ReplacedRecords::Batch> released = std::move(releasable);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly. Otherwise the
  // scope exit could hand batches back to replaced_ that are about to be released, and a later
  // flush would release them a second time.
  releasable.clear();
  for (ReplacedRecords::Batch& batch : released) {
    // Each batch has its own try block. The flush itself has succeeded by now, so a failed release
    // is logged and the remaining batches still get their turn.
    try {
      DeleteRecords(std::move(batch.Ids), batch.Session, {QorMisc::ToBoostUuid(batch.Session.Id)});
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                        "Failed to give back the records that rewrites replaced in deduped file %s", GetName());
    }
  }
}

// Gives back the references of matches whose write did not come. The entries leave the tables
// under the mutex, which gives this call sole ownership of their ids, and the releases run after
// it is let go.
void DedupedFileReaderWriterCumulativeBase::AbandonTransactions() {
  std::unordered_map<uint64_t, TransactionIds> abandoned;
  std::unordered_map<uint64_t, boost::uuids::uuid> logged;
  {
    std::lock_guard transactions(pendingTransactionsMutex_);
    for (auto entry = pendingTransactions_.begin(); entry != pendingTransactions_.end();) {
      // An empty entry is a match in progress on another thread: it owns it.
      if (entry->second.empty()) {
        ++entry;
        continue;
      }
      if (const auto session = loggedTransactions_.find(entry->first); session != loggedTransactions_.end()) {
        logged.insert(loggedTransactions_.extract(session));
      }
      // The iterator moves on before the node is taken out, because extract invalidates only the
      // iterator to the extracted element.
      abandoned.insert(pendingTransactions_.extract(entry++));
    }
  }
  for (auto& [transaction, ids] : abandoned) {
    try {
      const auto session = logged.find(transaction);
      // There is no writing session to name here. Only a match made in log mode brings a session,
      // whose logs may still hold the references to be released.
      DeleteRecords(std::move(ids), QorRemoteCommon::WriteSession::None(),
                    session == logged.end() ? std::vector<boost::uuids::uuid>{}
                                            : std::vector<boost::uuids::uuid>{session->second});
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                        "Failed to give back the references of transaction %llu of deduped file %s", transaction,
                        GetName());
    }
  }
}

}  // namespace QorCore::DedupedFileIo
