#pragma once
// One distinct record of a deduplicated batch: the metadata of the first
// record of the batch that carries its key, every position of the batch that
// carries that key (the first occurrence first, the others in batch order),
// and the byte offset of the first occurrence's data in the batch's buffer.
// Positions beyond the first are the references the batch adds to the record
// beyond the one its write creates.
//
// T is QorDataStructs::QorRecordMetadata or QorDataStructs::QorUglyRecordMetadata.

#include <cstdint>
#include <vector>

namespace QorCore {

template <typename T>
struct DedupedRecord {
  T Metadata{};
  std::vector<uint64_t> Positions;
  uint64_t Offset = 0;
};

}  // namespace QorCore
