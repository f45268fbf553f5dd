/*
 * Keeps a deduped file's index as a log: each write appends entries of position and record id
 * after the header, and nothing already counted is overwritten. The entry count marks both the
 * append point and the end of what reads consider. Lookups by position go through an in-memory
 * table, built from the log on first use and kept current by later writes, in which the latest
 * entry for a position wins. Range reads skip the table and walk the log itself in write order.
 */
#include "server/dedupedfiles/formats/DedupedFileReaderWriterJolvIncremental.h"

#include "server/dedupedfiles/formats/DedupedFileClock.h"
#include "server/dedupedfiles/formats/IncrementalIndexEntry.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <algorithm>
#include <utility>

namespace QorCore::DedupedFileIo {

namespace {

using QorDataStructs::ChunkDescriptor;
using QorDataStructs::QorRecordId;

// Entries read from storage in one call while the position table is built.
constexpr uint64_t kJolvIncrementalReadBatch = 65536;

// Takes the ordinal of an entry in the log, not a block position: the position is stored inside
// the entry.
uint64_t JolvIncrementalOffset(uint64_t entry) { return DedupedFileHeader::Size + IncrementalIndexEntry::Size * entry; }

}  // namespace

DedupedFileReaderWriterJolvIncremental::DedupedFileReaderWriterJolvIncremental(std::string name, std::string rootPath,
                                                                               const DedupedFileHeader& header,
                                                                               bool readOnly, bool sizeFromBlocks,
                                                                               const ReaderWriterServices& services,
                                                                               uint64_t entries)
    : BaseDedupedFileReaderWriter(std::move(name), std::move(rootPath), header, readOnly, sizeFromBlocks, services),
      entries_(entries) {}

std::unique_ptr<DedupedFileReaderWriterJolvIncremental> DedupedFileReaderWriterJolvIncremental::Create(
    const std::string& name, const QorDataStructs::DedupedFileInfo& request, const std::string& rootPath,
    const ReaderWriterServices& services) {
  if (request.IndexFileFormat == QorDataStructs::IfNone) {
    QorMisc::FailAssertion("QorCore::DedupedFileIo::DedupedFileReaderWriterJolvIncremental::Create",
                           "fileInfo.IndexFileFormat != QorDataStructs::IfNone");
  }
  // Checked before the count is multiplied into a file size below.
  if (request.BlockCount > MaxCreatedBlocks) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file %s cannot hold %llu blocks", name, request.BlockCount),
        QorDataStructs::QorInvalidParameter);
  }
  DedupedFileHeader header;
  header.IndexFileFormat = request.IndexFileFormat;
  // Read once so that the three times of a new file are equal.
  const int64_t now = DedupedFileNow();
  header.LastAccessTime = now;
  header.LastModificationTime = now;
  header.LastMetadataChangeTime = now;
  header.BlockSize = request.BlockSize;
  header.FileSize = request.FileSize;
  // The requested block count only sizes the file. The empty callback leaves the header as filled
  // in above, and the object starts at zero entries, so the first write lands right after the
  // header.
  CreateIndexFile(name, rootPath, JolvIncrementalOffset(request.BlockCount), header, services,
                  [](DedupedFileHeader&, const std::string&) {});
  return std::unique_ptr<DedupedFileReaderWriterJolvIncremental>(
      new DedupedFileReaderWriterJolvIncremental(name, rootPath, header, false, request.FileSize == 0, services, 0));
}

std::unique_ptr<DedupedFileReaderWriterJolvIncremental> DedupedFileReaderWriterJolvIncremental::Open(
    const std::string& name, const std::string& rootPath, const ReaderWriterServices& services) {
  const DedupedFileHeader header = OpenIndexFile(name, rootPath, services);
  auto opened = std::unique_ptr<DedupedFileReaderWriterJolvIncremental>(
      new DedupedFileReaderWriterJolvIncremental(name, rootPath, header, true, false, services, 0));
  const uint64_t bytes = IndexFileSize(name, rootPath, services);
  // The division drops a partial entry at the end of the file.
  const uint64_t stored =
      bytes > DedupedFileHeader::Size ? (bytes - DedupedFileHeader::Size) / IncrementalIndexEntry::Size : 0;
  // The smaller count wins: a header claiming 10 entries over a file with room for 7 gives 7, so
  // reads stay inside the file.
  opened->entries_ = std::min(header.BlockCount, stored);
  return opened;
}

// The ids follow the chunks in order, so their number must equal the sum of the chunks' record
// counts. With 5 entries stored, chunks (start 10, count 2) and (start 3, count 1) become entries
// 5, 6 and 7 for positions 10, 11 and 3, and the count moves to 8.
std::vector<QorRecordId> DedupedFileReaderWriterJolvIncremental::WriteRecordIdsLocked(
    const std::vector<QorRecordId>& ids, uint64_t chunkCount, const ChunkDescriptor* chunks, bool& /*keepReferences*/) {
  std::vector<uint8_t> bytes(ids.size() * IncrementalIndexEntry::Size);
  uint64_t used = 0;
  for (uint64_t i = 0; i < chunkCount; ++i) {
    for (uint64_t j = 0; j < chunks[i].RecordsCount; ++j, ++used) {
      IncrementalIndexEntry{chunks[i].StartIndex + j, ids[used].Record}.Encode(bytes.data() +
                                                                               used * IncrementalIndexEntry::Size);
    }
  }
  WriteIndex(bytes.data(), JolvIncrementalOffset(entries_), bytes.size());
  // Advanced only after the write returns: if it throws, the count still excludes those bytes and
  // the next write starts at the same offset.
  entries_ += ids.size();
  // A table not built yet needs no update, since building it will read these entries from the
  // index.
  if (positionsBuilt_) {
    used = 0;
    for (uint64_t i = 0; i < chunkCount; ++i) {
      for (uint64_t j = 0; j < chunks[i].RecordsCount; ++j, ++used) {
        positions_[chunks[i].StartIndex + j] = ids[used].Record;
      }
    }
  }
  // No id is reported as replaced, because superseded entries stay in the log and still name their
  // records.
  return {};
}

void DedupedFileReaderWriterJolvIncremental::BuildPositions() {
  if (positionsBuilt_) return;
  std::unordered_map<uint64_t, uint64_t> positions;
  // An upper bound, as repeated positions share one slot.
  positions.reserve(entries_);
  std::vector<uint8_t> bytes;
  // Batches bound the read buffer: 150000 entries are read as 65536, 65536 and 18928.
  for (uint64_t first = 0; first < entries_;) {
    const uint64_t count = std::min(entries_ - first, kJolvIncrementalReadBatch);
    bytes.resize(count * IncrementalIndexEntry::Size);
    ReadIndex(bytes.data(), JolvIncrementalOffset(first), bytes.size());
    for (uint64_t k = 0; k < count; ++k) {
      const IncrementalIndexEntry entry = IncrementalIndexEntry::Decode(bytes.data() + k * IncrementalIndexEntry::Size);
      // Entries are visited in write order, so a later one replaces an earlier one for the same
      // position.
      positions[entry.Position] = entry.RecordId;
    }
    first += count;
  }
  // Installed only once every batch has been read; a failed read leaves the table unbuilt and the
  // next lookup starts over.
  positions_ = std::move(positions);
  positionsBuilt_ = true;
}

std::vector<QorRecordId> DedupedFileReaderWriterJolvIncremental::ReadRecordIdsLocked(uint64_t count,
                                                                                     uint64_t chunkCount,
                                                                                     const ChunkDescriptor* chunks) {
  BuildPositions();
  std::vector<QorRecordId> result(count);
  uint64_t used = 0;
  for (uint64_t i = 0; i < chunkCount; ++i) {
    for (uint64_t j = 0; j < chunks[i].RecordsCount; ++j, ++used) {
      const auto found = positions_.find(chunks[i].StartIndex + j);
      // A position never written keeps its default-constructed id.
      if (found != positions_.end()) result[used].Record = found->second;
    }
  }
  return result;
}

// Here the index counts log entries, not positions, so a position written twice yields both of its
// ids.
std::vector<QorRecordId> DedupedFileReaderWriterJolvIncremental::ReadRecordIdRangeLocked(uint64_t index,
                                                                                         uint64_t count) {
  // Also keeps the unsigned subtraction below from wrapping. With 8 entries, index 6 and count 5
  // return 2 ids.
  if (index >= entries_) return {};
  const uint64_t m = std::min(entries_ - index, count);
  std::vector<uint8_t> bytes(m * IncrementalIndexEntry::Size);
  ReadIndex(bytes.data(), JolvIncrementalOffset(index), bytes.size());
  std::vector<QorRecordId> ids(m);
  for (uint64_t k = 0; k < m; ++k) {
    ids[k].Record = IncrementalIndexEntry::Decode(bytes.data() + k * IncrementalIndexEntry::Size).RecordId;
  }
  return ids;
}

}  // namespace QorCore::DedupedFileIo
