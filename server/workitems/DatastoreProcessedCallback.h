#pragma once
// What inline reference counting reports once it has processed one datastore
// of a request: the datastore, and three sequences of equal length (record
// ids, outcome codes, signed reference counts). Called on the processing
// worker's thread; may be empty.

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"
#include "server/foundation/errors/QorErrorCodes.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace QorCore {

using DatastoreProcessedCallback =
    std::function<void(const QorDataStructs::QorDatastoreId& datastoreId,
                       const std::vector<QorDataStructs::QorRecordId>& recordIds,
                       const std::vector<QorDataStructs::QorErrorCodes>& errors, const std::vector<int32_t>& refs)>;

}  // namespace QorCore
