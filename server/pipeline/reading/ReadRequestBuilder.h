#pragma once
// Turns a datastore's read list into as few range reads of its data as the
// records' offsets allow. Records are merged only when their data touch
// exactly (the next starts where the range ends) or are the same bytes as
// the record appended last (same offset and size: a record asked for twice
// is read once); any gap, partial overlap, or range that would reach past
// 4 GiB starts a new range. Each record's buffer offset is its place within
// its range's bytes, so every record's bytes lie inside its range. Records
// sharing an offset come smallest first: a record without data sits at the
// offset of the record written after it. The read list itself is not
// changed.
//
// No state: one builder serves all threads.

#include "server/pipeline/reading/RecordToRead.h"

#include <vector>

namespace QorCore {

class ReadRequestBuilder {
 public:
  // An empty read list fails the assertion "false".
  template <typename T>
  RecordsDataReadRequest<T> BuildRecordsDataReadRequest(const std::vector<RecordToRead<T>>& readList) const;
};

}  // namespace QorCore
