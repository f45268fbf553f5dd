#pragma once
// What a datastore's metadata step found readable, and how its data step
// reads it:
// - RecordToRead: one readable record; `Entry` points at the record's stored
//   entry in the request's metadata array (the metadata step copied it there),
//   `Position` is its place in the request, `BufferOffset` where its data
//   start inside its range read (all ones until the request builder sets it).
// - RangeRead: one read of a contiguous byte range of the datastore's data,
//   with the records whose data lie in it in ascending data offset.
//
// T is the stored entry kind, QorRecordRawMetadata or QorUglyRecordRawMetadata.

#include "qor/QorRecordId.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace QorCore {

template <typename T>
struct RecordToRead {
  static constexpr uint64_t NoBufferOffset = std::numeric_limits<uint64_t>::max();

  T* Entry = nullptr;
  QorDataStructs::QorRecordId RecordId;
  uint64_t Position = 0;
  uint64_t BufferOffset = NoBufferOffset;
};

template <typename T>
struct RangeRead {
  std::vector<RecordToRead<T>> Records;
  uint32_t Offset = 0;
  uint32_t Size = 0;
};

// Range reads in ascending offset order.
template <typename T>
using RecordsDataReadRequest = std::vector<RangeRead<T>>;


}  // namespace QorCore
