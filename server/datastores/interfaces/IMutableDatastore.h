#pragma once
// A committed datastore opened for change: compaction, reference counting and
// zombie marking. Used by one thread at a time, always under the datastore's
// write lock taken by the caller. Failures throw.

#include "qor/QorRecordId.h"
#include "server/datastores/interfaces/IMutableDatastoreBase.h"
#include "server/datastores/interfaces/IProtectedDatastore.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class IMutableDatastore : public IProtectedDatastore, public IMutableDatastoreBase {
 public:
  ~IMutableDatastore() override = default;

  // Replaces the datastore's metadata by a copy of `metadata`, packs it and
  // rewrites the whole metadata blob.
  virtual void UpdateMetadata(const QorDataStructs::DatastoreMetadata& metadata) = 0;
  // Removes every listed record that exists and whose reference count is
  // below 1; a listed record still referenced stays (with a warning), ids that
  // name no record are skipped. The remaining records keep their index order;
  // their data is packed together from offset 0 and each entry's data offset
  // and 0-based position are rewritten. The new data and metadata replace the
  // old ones as a whole (a failure leaves the old ones), and the new metadata
  // is returned.
  virtual std::shared_ptr<QorDataStructs::DatastoreMetadata> EraseRecords(
      const std::vector<QorDataStructs::QorRecordId>& recordIds) = 0;
  // Removes the datastore from storage and reports the freed bytes to the
  // session's statistics (BytesFreed). Opening its id afterwards throws
  // DatastoreException code 56.
  virtual void Delete() = 0;
  // Sets the corrupted flag of each listed record's entry and rewrites the
  // metadata; an id without a record is logged as a warning "Record %llu does
  // not exist in DS %s" and skipped.
  virtual void MarkCorruptedRecords(const std::vector<QorDataStructs::QorRecordId>& recordIds) = 0;
  // Bytes the datastore occupies: data plus metadata.
  virtual uint64_t GetSize() = 0;
  // True when UpdateRecordsMetadata writes the listed entries from its
  // `source` alone, reading no entries this object holds: the object then
  // stays fit for entry updates after another object of the same datastore
  // updated other entries. False (the default) when an update starts from
  // metadata of the object's own, which another object's update leaves
  // behind the stored entries.
  virtual bool UpdatesEntriesFromSourceOnly() const { return false; }
};

}  // namespace QorCore
