#pragma once
// Index format 1: after the 65-byte header, one u64 record id per position
// (position p at offset 65 + 8p; 0 where nothing was written). Created with
// room for the request's block count; writes past it grow the file.
//
// The writer counts positions, not ids: the header's block count becomes the
// highest position written plus one (and the file size, when the file was
// created with size 0, that count times the block size). A rewritten
// position gives its old record's reference back once the new id is stored;
// chunks of one write must not overlap (8). A failed write puts back the runs
// it had written before the failure, so the file keeps exactly the
// references it held. Reads past the end of the index file read empty ids;
// an opened file counts no more positions than its index file holds,
// whatever its header says.
//
// Thread safety as BaseDedupedFileReaderWriter.

#include "server/dedupedfiles/formats/BaseDedupedFileReaderWriter.h"

#include <cstdint>
#include <memory>
#include <string>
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

  ~DedupedFileReaderWriterJolvBase() override = default;

 protected:
  std::vector<QorDataStructs::QorRecordId> WriteRecordIdsLocked(const std::vector<QorDataStructs::QorRecordId>& ids,
                                                                uint64_t chunkCount,
                                                                const QorDataStructs::ChunkDescriptor* chunks) override;
  std::vector<QorDataStructs::QorRecordId> ReadRecordIdsLocked(uint64_t count, uint64_t chunkCount,
                                                               const QorDataStructs::ChunkDescriptor* chunks) override;
  std::vector<QorDataStructs::QorRecordId> ReadRecordIdRangeLocked(uint64_t index, uint64_t count) override;
  uint64_t BlockCountLocked() const override;

 private:
  DedupedFileReaderWriterJolvBase(std::string name, std::string rootPath, const DedupedFileHeader& header,
                                  bool readOnly, bool sizeFromBlocks, const ReaderWriterServices& services,
                                  uint64_t indexBytes);

  // Reads positions [start, start + count) into `ids`, empty past the
  // index file's end.
  void ReadPositions(uint64_t start, uint64_t count, QorDataStructs::QorRecordId* ids);

  // Positions that may hold an id: the writer's highest position written
  // plus one (0 at creation).
  uint64_t highWater_ = 0;
  // Bytes of the index file.
  uint64_t indexBytes_;
};

}  // namespace QorCore::DedupedFileIo
