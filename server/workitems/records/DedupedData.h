#pragma once
// The result of deduplicating one batch: the distinct records' data back to
// back in Records order, and the distinct records. Always held through a
// std::shared_ptr, shared by the batch's chunks; it lives as long as any chunk
// does. The buffer either owns a copy of the distinct records' data or refers
// to the caller's batch buffer (when no record repeats) or to a copy in a
// block that the object holds itself (the chunker's kept blocks, through a
// type derived from this one; never destroyed through a DedupedData*).
//
// Filled once by the chunker, then only read (by any number of threads).

#include "server/workitems/records/DedupedRecord.h"
#include "server/workitems/records/RecordDataBuffer.h"

#include <vector>

namespace QorCore {

template <typename T>
struct DedupedData {
  RecordDataBuffer Buffer;
  std::vector<DedupedRecord<T>> Records;
};

}  // namespace QorCore
