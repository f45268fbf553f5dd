#pragma once
// The record ids of one read request grouped by the datastore that holds
// them. A record id's datastore is rebuilt from its bytes (the record index
// takes no part); each group lists its (record id, position) pairs in
// increasing position. The map hashes a datastore id by its 64-bit value,
// with a maximum load factor of 0.5; its order carries no meaning.

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"

#include <tsl/robin_map.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore {

struct DatastoreGroup {
  QorDataStructs::QorDatastoreId DatastoreId;
  std::vector<std::pair<QorDataStructs::QorRecordId, uint64_t>> Records;
};

using DatastoreGroups = tsl::robin_map<QorDataStructs::QorDatastoreId, DatastoreGroup, QorDataStructs::QorDatastoreIdHash>;

DatastoreGroups GroupRecordIdsByDatastore(const QorDataStructs::QorRecordId* ids, uint64_t count);

}  // namespace QorCore
