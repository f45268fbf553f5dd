#pragma once
// One client writing the block set into a deduped file (format 1, or the
// cumulative format 3) of the server's deduped file service and reading it
// back by position, in batches:
// each batch is a transaction (match the keys, then write the records not
// found, dedupe on), the file is flushed and closed at the end; the read-back
// opens it read-only and compares every record's bytes with the source.
// WriteUnaligned writes the same bytes into a cumulative file half a record
// off the block edges (every batch patches the block the previous one
// ended in); it is timed only, its content is not read back.
//
// Errors: std::runtime_error naming the first failure.
// Thread safety: one call at a time.

#include "server/dedupedfiles/service/IDedupedFileService.h"

#include <cstdint>
#include <string>

namespace QorBench {

class BlockSet;

class DedupedFileSession {
 public:
  DedupedFileSession(QorCore::IDedupedFileService& files, const BlockSet& blocks, uint32_t batch);

  // `format`: QorDataStructs::IfJolvBase or IfCumulativeBase.
  void Write(const std::string& name, uint32_t format);
  void WriteUnaligned(const std::string& name);
  void ReadBack(const std::string& name);

 private:
  QorCore::IDedupedFileService& files_;
  const BlockSet& blocks_;
  uint32_t batch_;
};

}  // namespace QorBench
