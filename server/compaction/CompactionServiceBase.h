#pragma once
// One compaction step, shared by the services that compact datastores (the
// deferred compaction service and inline reference counting): takes one
// committed datastore under its write lock, drops every record whose
// reference count is 0 or less, and deletes the datastore when no referenced
// record is left.
//
// A zombie datastore is never compacted (outcome 2): its counts missed
// changes, so a count of 0 there does not mean unreferenced.
//
// Per call, in this order: the notice to every server instance that the
// datastore is going to be compacted, its write lock, its metadata (from the
// metadata cache in single-instance mode), the erase or the deletion, the
// validation (when CheckDatastoresAfterCompaction was on at construction),
// the metadata cache update, the unlock, and the final notice carrying the
// outcome. The metadata cache and the file-system objects registry change
// only for outcomes 1 and 3, and only while the lock is held; a failure
// inside the lock (outcome 5) drops the datastore's cached metadata, in
// every mode, for the datastore may have changed all the same. A deletion
// that fails puts the datastore's registry row back unless the datastore is
// found gone: it may live on, and the integrity check goes by the rows.
//
// Statistics: the bytes freed come off DatastoreBytes, which stops at 0 (the
// datastore may be another instance's, its bytes never counted here).
//
// Thread safety: no mutable state; any number of threads may run steps at
// once (the datastore write lock keeps two off one datastore). The services
// must outlive the object.

#include "qor/QorRecordKey.h"
#include "qor/WriteSession.h"
#include "server/compaction/CompactionServices.h"
#include "server/workitems/ErasedRecord.h"

#include <cstdint>
#include <vector>

namespace QorCore {

enum CompactionOutcome : uint32_t {
  CompactionRecordsErased = 1,
  CompactionNothingToErase = 2,
  CompactionDatastoreDeleted = 3,
  CompactionDatastoreNotFound = 4,
  CompactionFailed = 5,
};

class CompactionServiceBase {
 public:
  // Reads CheckDatastoresAfterCompaction once, from the current configuration.
  explicit CompactionServiceBase(const CompactionServices& services);

  // Never throws; every failure ends in the outputs and the log.
  // - erasedKeys: the keys and ids of the records erased (or deleted with
  //   their datastore), in index order (appended); the caller removes each
  //   key from the dedupe cache where it still names the erased id (another
  //   copy of the data may own the key by now). A failure before the erase or
  //   the deletion returned appends none: those records may still be there.
  // - notFound: true only for outcome 4.
  // - outcome (set to 0 by the caller): 1 records erased, 2 nothing to erase,
  //   3 datastore deleted, 4 datastore not found (code 56 while opening), 5
  //   failed inside the lock; left as it was when the lock was not taken.
  // - errorCode: 0, or the code of the failure inside the lock or of taking
  //   the lock (10 for a standard exception, 9 for anything else). A failed
  //   unlock is only logged.
  void CompactOrEvenDeleteDatastore(const uint64_t& datastoreId, std::vector<ErasedRecord>& erasedKeys,
                                    bool& notFound, uint32_t& outcome, const QorRemoteCommon::WriteSession& session,
                                    uint64_t& errorCode);

 protected:
  const CompactionServices compaction_;
  bool checkDatastoresAfterCompaction_;
};

}  // namespace QorCore
