/*
 * Reads a committed datastore's size once, before touching the counters that depend on it.
 */
#include "server/pipeline/writing/CommittedDatastoreStatistics.h"

#include "qor/StatisticsSnapshot.h"

#include <limits>

namespace QorCore {

void CountCommittedDatastore(IActiveDatastore& datastore, QorMisc::IStatService* statistics) {
  if (statistics == nullptr) return;
  const uint64_t size = datastore.GetSize();
  statistics->AddDatastoresCreated(1);
  // Capped at 2^63 - 1, since a size of 2^63 would turn negative in the signed cast below.
  const uint64_t counted = size < static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                               ? size
                               : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  statistics->AddDatastoreBytes(static_cast<int64_t>(counted));
  if (size <= QorMisc::SmallDatastoreMaxSize) statistics->AddSmallDatastoresCreated(1);
}

}  // namespace QorCore
