#pragma once
// Index format 2: after the 65-byte header, a log of 16-byte entries
// (IncrementalIndexEntry: position, record id) in the order they were
// written; the last entry of a position wins, positions never written read
// as the empty id. The header's block count is the number of entries, and
// every entry holds one reference (superseded ones too, until the file is
// deleted). Created with room for the request's block count of entries;
// further entries are appended past it.
//
// A write appends its whole batch in one call, so a failed write adds
// nothing. Reads look positions up in a table of the log built at the first
// read and kept up to date by later writes.
//
// Thread safety as BaseDedupedFileReaderWriter.

#include "server/dedupedfiles/formats/BaseDedupedFileReaderWriter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace QorCore::DedupedFileIo {

class DedupedFileReaderWriterJolvIncremental final : public BaseDedupedFileReaderWriter {
 public:
  // A new index file for `request` (format 2); the writable object. The
  // three times of the header are one reading of the clock; no file id.
  static std::unique_ptr<DedupedFileReaderWriterJolvIncremental> Create(const std::string& name,
                                                                        const QorDataStructs::DedupedFileInfo& request,
                                                                        const std::string& rootPath,
                                                                        const ReaderWriterServices& services);
  // The read-only object of an existing index file; entries the header
  // counts beyond the file's end are not read.
  static std::unique_ptr<DedupedFileReaderWriterJolvIncremental> Open(const std::string& name,
                                                                      const std::string& rootPath,
                                                                      const ReaderWriterServices& services);

  ~DedupedFileReaderWriterJolvIncremental() override = default;

 protected:
  std::vector<QorDataStructs::QorRecordId> WriteRecordIdsLocked(const std::vector<QorDataStructs::QorRecordId>& ids,
                                                                uint64_t chunkCount,
                                                                const QorDataStructs::ChunkDescriptor* chunks,
                                                                bool& keepReferences) override;
  std::vector<QorDataStructs::QorRecordId> ReadRecordIdsLocked(uint64_t count, uint64_t chunkCount,
                                                               const QorDataStructs::ChunkDescriptor* chunks) override;
  std::vector<QorDataStructs::QorRecordId> ReadRecordIdRangeLocked(uint64_t index, uint64_t count) override;
  uint64_t BlockCountLocked() const override { return entries_; }

 private:
  DedupedFileReaderWriterJolvIncremental(std::string name, std::string rootPath, const DedupedFileHeader& header,
                                         bool readOnly, bool sizeFromBlocks, const ReaderWriterServices& services,
                                         uint64_t entries);

  void BuildPositions();

  // Valid entries in the log.
  uint64_t entries_;
  // Position to record id, the last entry winning; built at the first read.
  std::unordered_map<uint64_t, uint64_t> positions_;
  bool positionsBuilt_ = false;
};

}  // namespace QorCore::DedupedFileIo
