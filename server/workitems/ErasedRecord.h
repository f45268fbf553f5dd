#pragma once
// A record that was erased (compaction) or found damaged (validation), as the
// dedupe cache must hear of it: its key and its id. The cache forgets the key
// only while the key still names this id: by then it may name another, live
// copy of the same data, which must stay findable.

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"

namespace QorCore {

struct ErasedRecord {
  QorDataStructs::QorRecordKey Key;
  QorDataStructs::QorRecordId Id;
};

}  // namespace QorCore
