#pragma once
// One distinct record of a deduplicated batch: the metadata of the first
// record of the batch that carries its key, every position of the batch that
// carries that key (the first occurrence first, the others in batch order),
// and the byte offset of the first occurrence's data in the batch's buffer.
// Positions beyond the first are the references the batch adds to the record
// beyond the one its write creates.
//
// T is QorDataStructs::QorRecordMetadata or QorDataStructs::QorUglyRecordMetadata.

#include <boost/container/small_vector.hpp>

#include <cstdint>

namespace QorCore {

// The first position lives in the record itself: every record of a batch has
// one, and only a key that repeats allocates for the others.
using DedupedRecordPositions = boost::container::small_vector<uint64_t, 1>;

template <typename T>
struct DedupedRecord {
  T Metadata{};
  DedupedRecordPositions Positions;
  uint64_t Offset = 0;
};

}  // namespace QorCore
