#pragma once
// One entry of the dedupe map of a raw-record write, 12 bytes per record after
// the metadata array: where the record's bytes start in the received data
// block (SourceOffset), where they belong in the full block (TargetOffset) and
// how many there are (Size, the protocol's "Length"). The storage API takes
// the same record, so the map is handed on without a copy; its offsets come
// from a peer and are checked by the write path before use.

#include "qor/RecordDataDescriptor.h"

#include <cstddef>

namespace QorRemoteCommon::OverNetworkStructures {

using DedupeMapEntry = QorDataStructs::RecordDataDescriptor;

static_assert(sizeof(DedupeMapEntry) == 12);
static_assert(offsetof(DedupeMapEntry, SourceOffset) == 0);
static_assert(offsetof(DedupeMapEntry, TargetOffset) == 4);
static_assert(offsetof(DedupeMapEntry, Size) == 8);

}  // namespace QorRemoteCommon::OverNetworkStructures
