#pragma once
// Turns a datastore's read list into as few range reads of its data as the
// records' offsets allow. Records are merged only when their data touch
// exactly (the next starts where the range ends) or repeat the offset of the
// record appended last (a record asked for twice is read once); any gap or
// partial overlap starts a new range. Each record's buffer offset is its
// place within its range's bytes. The read list itself is not changed.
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
