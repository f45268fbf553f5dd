#pragma once
// The server's reading of a dedupe-cache migration request: the work
// descriptor the MigrateRedisCache item carries.

#include "qor/DedupeCacheMigrationRequest.h"
#include "server/workitems/DedupeCacheMigrationWorkDescriptor.h"

namespace QorDataStructs {

// The work descriptor of the request: the first ExistingCount and NewCount
// entries, in order. The request makes the server connect where its caller
// says, so every entry used is checked before anything is connected: a host
// or password without a NUL inside its field, a port outside 1..65535 and a
// count above 250 (which would read past the arrays) are refused with
// ArgumentException (code 8) naming the field, never its content.
QorCore::DedupeCacheMigrationWorkDescriptor ToWorkDescriptor(const DedupeCacheMigrationRequest& request);

}  // namespace QorDataStructs
