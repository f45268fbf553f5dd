#pragma once
// The server's reading of a dedupe-cache migration request: the work
// descriptor the MigrateRedisCache item carries.

#include "include/qor/DedupeCacheMigrationRequest.h"
#include "server/workitems/DedupeCacheMigrationWorkDescriptor.h"

namespace QorDataStructs {

// The work descriptor of the request: the first ExistingCount and NewCount
// entries, in order. A text without a NUL inside its field is taken up to the
// field's end; counts above 250 (which would read past the arrays) and ports
// outside 0..65535 are refused with ArgumentException (code 8).
QorCore::DedupeCacheMigrationWorkDescriptor ToWorkDescriptor(const DedupeCacheMigrationRequest& request);

}  // namespace QorDataStructs
