#pragma once
// The storage API's ValidateRecords behind the workflow facade: reads a batch
// of stored records and checks each one's data against its checksums (an ugly
// record entry by entry, taking the first failing entry's code). A record
// that was read and then failed its check is damaged: its key leaves the
// dedupe cache, so that later writes of the same data are stored anew rather
// than pointing at it, and it is marked corrupted in its datastore (the
// datastores in parallel on the global pool; a marking failure is logged, not
// reported).
//
// It sits beside the facade rather than with the datastores' validation: it
// drives the read pipeline, the dedupe cache and inline reference counting,
// all of which stand above the datastores.
//
// Errors: the batch as a whole fails by exception (a null id array with a
// non-zero count or an empty id, 8; records of both kinds, a record size
// whose room for the batch overflows, an inline reference-count service that
// cannot mark records corrupted); each record's outcome goes to `errors`,
// which the caller has sized to the batch. A batch of no records succeeds
// without reading anything. A batch of which nothing could be read
// reports the read failures as they are.
//
// Thread safety: keeps only the services; any number of calls at once.

#include "qor/QorRecordId.h"
#include "qor/WriteSession.h"
#include "server/foundation/errors/QorErrorCodes.h"

#include <cstdint>
#include <vector>

namespace QorCore {

class IDataProcessingService;
class IDataReadingService;
class IDedupeCacheService;
class IExecutionQueueItemsFactory;
class IRefCountInlineProcessingService;

// The services a validation works through. None is owned; all outlive the
// validator.
struct RecordsValidatorServices {
  IDataReadingService& DataReading;
  // Checks the stored records' checksums.
  IDataProcessingService& DataProcessing;
  // Marks damaged records corrupted (through its internal view).
  IRefCountInlineProcessingService& InlineCounting;
  // Forgets the keys of damaged records.
  IDedupeCacheService& DedupeCache;
  IExecutionQueueItemsFactory& WorkItems;
};

class RecordsValidator {
 public:
  using RecordId = QorDataStructs::QorRecordId;
  using WriteSession = QorRemoteCommon::WriteSession;
  using ErrorVector = std::vector<QorDataStructs::QorErrorCodes>;

  explicit RecordsValidator(const RecordsValidatorServices& services);

  // `recordIds` holds `count` ids of one record kind; `recordSize` is the
  // room per record for its stored data; `parameters` is the 32-byte block
  // the checksum validation takes.
  void Validate(const RecordId* recordIds, uint64_t count, uint32_t recordSize, const WriteSession& session,
                const uint8_t* parameters, ErrorVector& errors) const;

 private:
  // The services as given, the work-item factory also by pointer (taken
  // from the reference: never null).
  struct Members {
    RecordsValidatorServices Given;
    IExecutionQueueItemsFactory* ExecutionQueueItemsFactory;
  };
  const Members services_;
};

}  // namespace QorCore
