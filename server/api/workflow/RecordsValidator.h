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
// Errors: the batch as a whole fails by exception (an empty id, records of
// both kinds, a record size whose room for the batch overflows, a service
// this server does not have); each record's outcome goes to `errors`, which
// the caller has sized to the batch. A batch of which nothing could be read
// reports the read failures as they are.
//
// Thread safety: keeps only the services reference; any number of calls at
// once.

#include "qor/QorRecordId.h"
#include "qor/WriteSession.h"
#include "server/foundation/errors/QorErrorCodes.h"

#include <cstdint>
#include <vector>

namespace QorCore {

struct ServiceContext;

class RecordsValidator {
 public:
  using RecordId = QorDataStructs::QorRecordId;
  using WriteSession = QorRemoteCommon::WriteSession;
  using ErrorVector = std::vector<QorDataStructs::QorErrorCodes>;

  // `services` outlives the validator.
  explicit RecordsValidator(ServiceContext& services);

  // `recordIds` holds `count` ids of one record kind; `recordSize` is the
  // room per record for its stored data; `parameters` is the 32-byte block
  // the checksum validation takes.
  void Validate(const RecordId* recordIds, uint64_t count, uint32_t recordSize, const WriteSession& session,
                const uint8_t* parameters, ErrorVector& errors) const;

 private:
  ServiceContext& services_;
};

}  // namespace QorCore
