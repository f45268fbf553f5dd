#pragma once
// Counts one committed datastore in the process statistics: one more
// committed datastore, its size in committed bytes, and one more small one
// when its size is at most SmallDatastoreMaxSize (11,184,810 bytes).
//
// `statistics` may be null (nothing is counted). Failures of GetSize
// propagate; nothing is counted then.

#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/foundation/stats/IStatService.h"

namespace QorCore {

void CountCommittedDatastore(IActiveDatastore& datastore, QorMisc::IStatService* statistics);

}  // namespace QorCore
