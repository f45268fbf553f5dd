#pragma once
// What active and committed datastores share for changes of their record
// entries: reference counting writes changed entries back and gives broken
// datastores up as zombies.
//
// An active datastore does each operation in memory under its mutex; a
// committed one rewrites its stored metadata, and its caller holds the
// datastore's write lock. Failures throw.

#include "server/datastores/metadata/DatastoreMetadata.h"

#include <cstdint>
#include <memory>
#include <unordered_set>

namespace QorCore {

class IMutableDatastoreBase {
 public:
  virtual ~IMutableDatastoreBase() = default;

  // Makes the stored entries of the listed 1-based record indexes equal to
  // `source`'s entries of the same indexes.
  virtual void UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                                     const QorDataStructs::DatastoreMetadata& source) = 0;
  // After UpdateRecordsMetadata threw: true when the stored entries may now
  // hold some of the listed entries and not others (they are written one
  // after the other, and the failure came once they had begun). False, the
  // default, for a datastore that writes all of them or none.
  virtual bool LastUpdateFailedInPart() const { return false; }
  // The same as IReadableDatastore::ReadFullMetadata, except for a local-file
  // datastore still being written: there it is the datastore's own object,
  // which changes as records come in, and its callers hold the datastore's
  // Lock while they use it.
  virtual std::shared_ptr<QorDataStructs::DatastoreMetadata> GetMetadata() = 0;
  // Sets the zombie flag (header byte 24) to 1 and stores `errorCode` as the
  // zombie error code (header bytes 25-32); a committed datastore then
  // rewrites its whole metadata.
  virtual void MakeZombie(uint64_t errorCode) = 0;
};

}  // namespace QorCore
