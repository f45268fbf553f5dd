#pragma once
// A datastore open for writing by one write session, not yet committed. The
// object that implements it also implements IReadableDatastore (so readers see
// records still being written) and IMutableDatastoreBase (so reference counts
// of its records can change before the commit). Records are written through
// IActiveDatastoreNormalRecords or IActiveDatastoreUglyRecords.
//
// Life: created empty by IDatastoreFactory::CreateActiveDatastore (next record
// index 1, no data); a Commit overload is the only way out. After the commit
// WriteRecords reports full and writes nothing, AddRecordReferences returns
// false, another Commit throws, and IsCommitted is true.
//
// Concurrency: one recursive mutex per datastore. WriteRecords,
// AddRecordReferences, UpdateRecordsMetadata and MakeZombie hold it for their
// whole run; Commit holds it at least from the pack of the metadata until the
// datastore is marked committed (an implementation may sync data written
// before without it); Lock hands it to a caller that needs several steps to be
// atomic.

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/WriteSessionStats.h"
#include "server/datastores/metadata/DatastoreFooter.h"
#include "server/datastores/metadata/DatastoreHeader.h"
#include "server/datastores/metadata/DatastoreMetadata.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace QorCore {

class IActiveDatastore {
 public:
  virtual ~IActiveDatastore() = default;

  // Under the datastore mutex (see above): packs the metadata, writes the
  // blob as the datastore's metadata, records the modification time and marks
  // the datastore committed; then finishes its storage. The outputs are the written blob, the
  // committed metadata, its header and its footer. A committed datastore
  // throws DatastoreException code 54 "Datastore have been already
  // committed." with the extra text "Commit".
  virtual void Commit(std::vector<uint8_t>& packedMetadata, QorDataStructs::DatastoreMetadata& metadata,
                      QorDataStructs::DatastoreHeader& header, QorDataStructs::DatastoreFooter& footer) = 0;
  // The first overload with the header and footer discarded.
  virtual void Commit(std::vector<uint8_t>& packedMetadata, QorDataStructs::DatastoreMetadata& metadata) = 0;
  // The first overload with every output discarded.
  virtual void Commit() = 0;
  // Under the datastore mutex: false, changing nothing, once the datastore has
  // committed; else adds one reference per listed id (an id listed twice adds
  // two) and returns true. An id without a record fails the assertion
  // "it != _datastoreMetadata->RecordsStored.end()"; a count that would pass
  // INT32_MAX throws InvalidOperationException (code 7). A call that throws
  // adds no reference: callers take a throw for "none taken" and hand none
  // out.
  virtual bool AddRecordReferences(const std::vector<QorDataStructs::QorRecordId>& recordIds) = 0;
  // Applies `update` to the statistics of this datastore's write session.
  virtual void UpdateWriteSessionStats(const std::function<void(QorDataStructs::WriteSessionStats&)>& update) = 0;
  // Locks the datastore mutex (the one Commit, AddRecordReferences and
  // WriteRecords take) and hands the lock to the caller.
  virtual std::unique_lock<std::recursive_mutex> Lock() = 0;
  // The maximum datastore size minus the data bytes written; 0 once the data
  // reached the maximum.
  virtual uint64_t GetFreeSpace() const = 0;
  // Data bytes plus metadata bytes.
  virtual uint64_t GetSize() = 0;
  virtual bool IsCommitted() const = 0;
  // As IReadableDatastore::ModificationTime.
  virtual uint64_t ModificationTime() = 0;
  virtual QorDataStructs::QorDatastoreId GetDatastoreId() const = 0;
  // True when the datastore must be committed now to keep its data safe; the
  // writer commits stale datastores periodically.
  virtual bool IsStale() const = 0;
};

// WriteRecords contract, the same for both record kinds. The writer passes the
// records still to be written: `data` points at the first one's bytes (the
// records' data back to back in array order), `records` at its descriptor,
// `count` says how many remain and `position` starts at 0. Under the datastore
// mutex the call stores records in the order given, each with the next record
// index (1 in a new datastore, at most 65535), writes each record's id into
// `recordIds[position]` and advances `position`; the stored data follows the
// data already there without gaps. It stores as many records as fit and sets
// `full` when it stopped because the datastore is full (the record that
// reached the maximum size is still written), committed or out of indexes;
// `bytesWritten` is the number of data bytes it appended. Failures: null
// `data` or `records` throw QorMisc::ArgumentException "records/data"; a
// storage plug-in may refuse a first record that can never fit.
class IActiveDatastoreNormalRecords : public IActiveDatastore {
 public:
  ~IActiveDatastoreNormalRecords() override = default;

  virtual void WriteRecords(const uint8_t* data, const QorDataStructs::QorRecordMetadata* records, uint64_t count,
                            QorDataStructs::QorRecordId* recordIds, uint64_t& position, uint64_t& bytesWritten,
                            bool& full) = 0;
};

// Ugly records cannot be stored: with a record to store, WriteRecords throws
// std::logic_error "QorUglyRecordRawMetadata is not supported" and the
// datastore stays without records. Ugly-record datastores can still be created
// and committed.
class IActiveDatastoreUglyRecords : public IActiveDatastore {
 public:
  ~IActiveDatastoreUglyRecords() override = default;

  virtual void WriteRecords(const uint8_t* data, const QorDataStructs::QorUglyRecordMetadata* records, uint64_t count,
                            QorDataStructs::QorRecordId* recordIds, uint64_t& position, uint64_t& bytesWritten,
                            bool& full) = 0;
};

}  // namespace QorCore
