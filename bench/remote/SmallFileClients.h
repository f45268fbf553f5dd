#pragma once
// The small-file case of deduped files: several clients at once, each creating
// deduped files of one 4 KiB block (index format 1) in a directory of its own,
// writing the block with dedupe on and closing the file, which is durable once
// its close returns. Each client has its own handle (over TCP a connection of
// its own; in process the server's handle) and its own client id.
//
// SmallFileBlocks makes every block and key before any clock starts: `bytes`
// bytes of pseudo-random content then zeros, distinct from one another, so
// nothing deduplicates.
//
// Errors: std::runtime_error naming the first failed call.
// Thread safety: SmallFileBlocks is read-only once made.

#include "qor/IStorageApi.h"
#include "qor/QorRecordKey.h"

#include <array>
#include <cstdint>
#include <vector>

namespace QorBench {

class ClientKeyCalculator;

class SmallFileBlocks {
 public:
  static constexpr uint32_t kBlockSize = 4096;

  SmallFileBlocks(uint64_t count, uint32_t bytes, const ClientKeyCalculator& keys);

  uint64_t Count() const { return keys_.size(); }
  uint32_t ContentBytes() const { return bytes_; }
  const uint8_t* Block(uint64_t i) const { return blocks_.data() + i * kBlockSize; }
  const QorDataStructs::QorRecordKey& Key(uint64_t i) const { return keys_[i]; }

 private:
  uint32_t bytes_;
  std::vector<uint8_t> blocks_;
  std::vector<QorDataStructs::QorRecordKey> keys_;
};

// Seconds from the start of the first client to the end of the last, and the
// median and mean latency of each call (create, write, close) over all
// clients' files.
struct SmallFileRun {
  double Seconds = 0;
  std::array<double, 3> MedianCallSeconds{};
  std::array<double, 3> MeanCallSeconds{};
};

// Client c of `handles` (one per client) writes `files` files from block
// `firstBlock` + c x `files` on, named "<tag>-<c>/<i>".
SmallFileRun RunSmallFileClients(const std::vector<QorApi::IStorageApi*>& handles, const SmallFileBlocks& blocks,
                                 uint64_t firstBlock, uint32_t files, uint8_t tag);

}  // namespace QorBench
