#pragma once
// One entry of a ref-count log file, 13 bytes, little-endian: the record id,
// the signed number of references to add to it, and a reserved byte that is
// written 0 and never read. Entries are never merged: one record id may occur
// in several entries.
//
// RefCountLogEntriesByDatastore: the entries of a processing run grouped by
// the datastore of their record ids, as the ref-count log service hands them
// to inline reference counting.

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"

#include <tsl/robin_map.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QorCore {

#pragma pack(push, 1)
struct RefCountLogEntry {
  QorDataStructs::QorRecordId RecordId;
  int32_t RefDelta = 0;
  uint8_t Reserved = 0;

  bool operator==(const RefCountLogEntry&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(RefCountLogEntry) == 13);
static_assert(offsetof(RefCountLogEntry, RefDelta) == 8);
static_assert(offsetof(RefCountLogEntry, Reserved) == 12);

using RefCountLogEntriesByDatastore =
    tsl::robin_map<QorDataStructs::QorDatastoreId, std::vector<RefCountLogEntry>, QorDataStructs::QorDatastoreIdHash>;

}  // namespace QorCore
