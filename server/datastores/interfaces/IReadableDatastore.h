#pragma once
// A datastore as a reader sees it: its metadata and its data region. Both
// storage plug-ins implement it for committed datastores (protected and
// mutable views) and for active ones (the readable view of a datastore still
// being written).
//
// Every operation is synchronous and reports failure by throwing. Protected
// and mutable objects are used by one thread at a time; exclusion between
// threads and server instances comes from the datastore locks, which callers
// take. The readable view of an active datastore is serialised by that
// datastore's own mutex.

#include "server/datastores/metadata/DatastoreHeader.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "qor/QorRecordId.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class IReadableDatastore {
 public:
  virtual ~IReadableDatastore() = default;

  // The datastore's metadata, loaded on first use: header and every record's
  // stored entry. The datastore's own object, not a deep copy; for an active
  // datastore a copy taken under its mutex, since its own object changes as
  // records come in and readers use what they got without that mutex.
  virtual std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadFullMetadata() = 0;
  // For a caller that needs only the entries of `recordIds` (of this
  // datastore): metadata holding at least those of them that are stored. An
  // active datastore copies only those under its mutex, with its header
  // (whose entry count still tells how many records it holds); the others
  // hand out what ReadFullMetadata does.
  virtual std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadRecordsMetadata(
      const std::vector<QorDataStructs::QorRecordId>& recordIds) {
    static_cast<void>(recordIds);
    return ReadFullMetadata();
  }
  // Copies `length` bytes of the data region starting at `offset` into
  // `buffer` and adds the bytes read to the session's statistics (ReadBytes).
  // Length 0 reads nothing.
  virtual void ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) = 0;
  // The header of the metadata blob, read from storage on first use. Callers
  // read the datastore id and the entry bytes from it. A copy: an active
  // datastore's header changes as records come in, and callers read theirs
  // without its mutex.
  virtual QorDataStructs::DatastoreHeader GetHeader() = 0;
  // True for the readable view of an active datastore, false for protected
  // and mutable ones.
  virtual bool IsActive() const = 0;
  // Time of the last change in seconds since 1970-01-01 UTC; an active
  // datastore reports the time taken at its commit once it has committed.
  virtual uint64_t ModificationTime() = 0;
  // True when one large read costs less than many small ones (committed cloud
  // datastores); the reader then merges the reads of several records.
  virtual bool SupportsSingleLargeRead() const = 0;
};

}  // namespace QorCore
