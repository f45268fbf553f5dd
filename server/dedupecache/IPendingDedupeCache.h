#pragma once
// Per write session, the record keys and ids of records written into a
// datastore of that session that is not committed yet. The write path adds
// what it wrote into a datastore that stays open; the dedupe cache service
// looks a session's keys up here before it asks the dedupe cache; committing a
// datastore removes its records in one step with the commit (ExecuteUnderLock
// around the commit and RemoveDatastoreRecords).
//
// Thread safety: every operation takes the cache's one mutex, except
// RemoveDatastoreRecords, which the caller runs inside ExecuteUnderLock. The
// mutex is not reentrant: a function given to ExecuteUnderLock must not call
// another operation of the cache. Failures (allocation, the hash maps' size
// limit) are standard exceptions; entries inserted before one stay.

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "server/datastores/metadata/DatastoreMetadata.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace QorCore {

class IPendingDedupeCache {
 public:
  virtual ~IPendingDedupeCache() = default;

  // results[i] = the id the session wrote under keys[i], or the empty id.
  virtual void FindRecordIds(const std::vector<QorDataStructs::QorRecordKey>& keys,
                             std::vector<QorDataStructs::QorRecordId>& results,
                             const boost::uuids::uuid& sessionId) = 0;
  // Enters `count` pairs for the session; a key already present keeps its id.
  virtual void AddRecordIds(const QorDataStructs::QorRecordKey* keys, const QorDataStructs::QorRecordId* recordIds,
                            uint64_t count, const boost::uuids::uuid& sessionId) = 0;
  // Runs `function` under the mutex; an empty function does nothing.
  virtual void ExecuteUnderLock(std::function<void()> function) = 0;
  // Removes the keys of every record the metadata holds from the session's
  // entries, and the session once it has none left. Only inside
  // ExecuteUnderLock.
  virtual void RemoveDatastoreRecords(const QorDataStructs::DatastoreMetadata& metadata,
                                      const boost::uuids::uuid& sessionId) = 0;
  // Forgets the session and all its entries.
  virtual void RemoveSession(const boost::uuids::uuid& sessionId) = 0;
};

}  // namespace QorCore
