#pragma once
// Index format 1: after the 65-byte header, one u64 record id per position
// (position p at offset 65 + 8p; 0 where nothing was written). Created with
// room for the request's block count; writes past it grow the file.
//
// The writer counts positions, not ids: the header's block count becomes the
// highest position written plus one (and the file size, when the file was
// created with size 0, that count times the block size). A rewritten
// position gives its old record's reference back after the next flush that
// stores the new id; chunks of one write must not overlap (8). A failed
// write puts back the old ids of the runs it wrote, the failing one included
// (part of its bytes may have landed), and syncs the index, so the file keeps
// exactly the references it held; when that fails, the ids' references stay
// (a leak, never a reference given back twice), and the positions, which may
// hold part of a new id and part of an old one (naming another record), read
// as their old ids: those are owed to the index, written back and synced
// before anything else is written to it (a write or a flush fails while that
// fails), so no header counts the mixed bytes. Reads past the end of the index file
// read empty ids; an opened file counts no more positions than its index
// file holds, whatever its header says.
//
// Ids are written in place, but for positions the header on disk may count
// already (below the count of the last flush that began): their new ids
// stay in memory, where reads and later writes find them, until a flush has
// committed their records and writes them, just before its header. Written
// back early, such an id would let a deletion after a power loss give back a
// reference the file never durably held (a matched record's raise is lost
// with the power). The memory held is one entry per such position written
// since the last flush; a file closed or dropped without a successful flush
// forgets them, keeping the ids (and the references) the last flush stored.
// The flush reads what those positions hold before it writes them: a write
// that fails is put back and synced, or, when that fails too, owed like a
// failed write's (above). A writer that closes writes back what is still
// owed first; only one closed while that fails can keep part of one id and
// part of another where its header counts.
//
// Thread safety as BaseDedupedFileReaderWriter.

#include "server/dedupedfiles/formats/BaseDedupedFileReaderWriter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QorCore::DedupedFileIo {

class DedupedFileReaderWriterJolvBase final : public BaseDedupedFileReaderWriter {
 public:
  // A new index file for `request` (format 1) at the root joined with
  // `name`; the writable object. The header takes the new file's id.
  static std::unique_ptr<DedupedFileReaderWriterJolvBase> Create(const std::string& name,
                                                                 const QorDataStructs::DedupedFileInfo& request,
                                                                 const std::string& rootPath,
                                                                 const ReaderWriterServices& services);
  // The read-only object of an existing index file.
  static std::unique_ptr<DedupedFileReaderWriterJolvBase> Open(const std::string& name, const std::string& rootPath,
                                                               const ReaderWriterServices& services);

  // Closes the file while this class's part of the close can still run.
  ~DedupedFileReaderWriterJolvBase() override { CloseOnDestruction(); }

 protected:
  std::vector<QorDataStructs::QorRecordId> WriteRecordIdsLocked(const std::vector<QorDataStructs::QorRecordId>& ids,
                                                                uint64_t chunkCount,
                                                                const QorDataStructs::ChunkDescriptor* chunks,
                                                                bool& keepReferences) override;
  std::vector<QorDataStructs::QorRecordId> ReadRecordIdsLocked(uint64_t count, uint64_t chunkCount,
                                                               const QorDataStructs::ChunkDescriptor* chunks) override;
  std::vector<QorDataStructs::QorRecordId> ReadRecordIdRangeLocked(uint64_t index, uint64_t count) override;
  uint64_t BlockCountLocked() const override;
  uint64_t BeginFlushLocked() override;
  void EndFlushLocked() override;
  void BeforeCloseLocked() noexcept override;

 private:
  DedupedFileReaderWriterJolvBase(std::string name, std::string rootPath, const DedupedFileHeader& header,
                                  bool readOnly, bool sizeFromBlocks, const ReaderWriterServices& services,
                                  uint64_t indexBytes);

  // Reads positions [start, start + count) into `ids`, empty past the
  // index file's end, the ids owed and then those kept back winning.
  void ReadPositions(uint64_t start, uint64_t count, QorDataStructs::QorRecordId* ids);
  // Writes the owed ids back and syncs the index; throws, owing them still,
  // when that fails.
  void SettleLocked();

  // Positions that may hold an id: the writer's highest position written
  // plus one (0 at creation).
  uint64_t highWater_ = 0;
  // Bytes of the index file.
  uint64_t indexBytes_;
  // Positions the header on disk may count: the count of the last flush
  // that began (a failed one included).
  uint64_t covered_ = 0;
  // New ids of positions below covered_ since the last flush (position to
  // record id), kept out of the index until a flush commits their records.
  std::unordered_map<uint64_t, uint64_t> keptBack_;
  // Those the running flush stores once its records are committed, by
  // position.
  std::vector<std::pair<uint64_t, uint64_t>> flushing_;
  // Runs (first position, old ids) of a failed write that could not be put
  // back: what those positions hold, whatever their bytes in the index. At
  // most one write's runs, as nothing is written while any are owed.
  std::vector<std::pair<uint64_t, std::vector<QorDataStructs::QorRecordId>>> unsettled_;
};

}  // namespace QorCore::DedupedFileIo
