#pragma once
// The records every phase hands to the server: `mib` MiB of 64 KiB records
// in a fixed order, half of them duplicates. Distinct records hold
// pseudo-random bytes (incompressible); each duplicate repeats a uniformly
// chosen earlier distinct record, and duplicates are scattered uniformly over
// the sequence. Everything follows from the seed, so two runs (and the dumps
// other tools read) see the same bytes.
//
// Only the distinct records are kept in memory (half the logical size) with
// their precomputed keys; logical record i is a view of one of them.
//
// Thread safety: immutable after construction; any number of readers.
// Errors: the dumps throw std::runtime_error on a failed write.

#include "qor/QorRecordKey.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace QorBench {

class ClientKeyCalculator;

class BlockSet {
 public:
  static constexpr uint32_t kRecordSize = 64 * 1024;

  BlockSet(uint64_t mib, uint64_t seed, const ClientKeyCalculator& keys);

  uint64_t RecordCount() const { return sequence_.size(); }
  uint64_t DistinctCount() const { return keys_.size(); }
  uint64_t LogicalBytes() const { return RecordCount() * kRecordSize; }
  uint64_t DistinctBytes() const { return distinct_.size(); }

  // The bytes and precomputed key of logical record i.
  const uint8_t* Record(uint64_t i) const { return distinct_.data() + uint64_t{sequence_[i]} * kRecordSize; }
  const QorDataStructs::QorRecordKey& Key(uint64_t i) const { return keys_[sequence_[i]]; }
  // The index of the distinct record that logical record i shows.
  uint32_t DistinctIndex(uint64_t i) const { return sequence_[i]; }
  const uint8_t* DistinctRecord(uint64_t d) const { return distinct_.data() + d * kRecordSize; }

  // Every logical record in order, as one file.
  void DumpAsOneFile(const std::filesystem::path& file) const;
  // Every logical record as its own file, named by its eight-digit index.
  void DumpAsFiles(const std::filesystem::path& directory) const;

 private:
  std::vector<uint8_t> distinct_;
  std::vector<uint32_t> sequence_;
  std::vector<QorDataStructs::QorRecordKey> keys_;
};

}  // namespace QorBench
