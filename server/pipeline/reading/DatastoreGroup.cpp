/*
 * Splits a request's ids into one bucket per datastore in a single pass, keeping each id's request
 * position beside it.
 */
#include "server/pipeline/reading/DatastoreGroup.h"

namespace QorCore {

DatastoreGroups GroupRecordIdsByDatastore(const QorDataStructs::QorRecordId* ids, uint64_t count) {
  DatastoreGroups groups;
  groups.max_load_factor(0.5f);
  for (uint64_t position = 0; position < count; ++position) {
    const QorDataStructs::QorRecordId id = ids[position];
    const QorDataStructs::QorDatastoreId datastoreId = id.GetDatastoreId();
    auto found = groups.find(datastoreId);
    if (found == groups.end()) found = groups.emplace(datastoreId, DatastoreGroup{datastoreId, {}}).first;
    // robin_map iterators give mutable access to the mapped group only through value().
    found.value().Records.emplace_back(id, position);
  }
  return groups;
}

}  // namespace QorCore
