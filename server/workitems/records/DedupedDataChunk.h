#pragma once
// One chunk of a deduplicated batch, the unit of one WriteData item:
// RecordsCount consecutive records of Owner->Records starting at Records, whose
// data (BytesCount bytes, the sum of their DataSize) start at Data inside
// Owner->Buffer. Owner keeps buffer and records alive while the chunk exists.

#include "server/workitems/records/DedupedData.h"

#include <cstdint>
#include <memory>

namespace QorCore {

template <typename T>
struct DedupedDataChunk {
  uint64_t RecordsCount = 0;
  uint64_t BytesCount = 0;
  const uint8_t* Data = nullptr;
  const DedupedRecord<T>* Records = nullptr;
  std::shared_ptr<DedupedData<T>> Owner;
};

}  // namespace QorCore
