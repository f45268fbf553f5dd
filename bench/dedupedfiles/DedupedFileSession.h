#pragma once
// One client writing the block set into a format-1 deduped file of the
// server's deduped file service and reading it back by position, in batches:
// each batch is a transaction (match the keys, then write the records not
// found, dedupe on), the file is flushed and closed at the end; the read-back
// opens it read-only and compares every record's bytes with the source.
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

  void Write(const std::string& name);
  void ReadBack(const std::string& name);

 private:
  QorCore::IDedupedFileService& files_;
  const BlockSet& blocks_;
  uint32_t batch_;
};

}  // namespace QorBench
