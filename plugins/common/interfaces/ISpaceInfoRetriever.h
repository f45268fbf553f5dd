#pragma once
// The storage plug-in's space accounting. The server starts its periodic
// measurement once the services exist, asks HasFreeSpace before every write
// (and refuses the write with 107 QorNoFreeSpace when it answers false), adds
// the figures to its statistics, and stops it at shutdown. The local-file
// datastore factory asks it which storage locations may take new datastores.
//
// Thread safety: every operation may be called from any thread; the queries
// wait while a measurement runs.

#include "qor/SpaceInfo.h"
#include "qor/StatisticsSnapshot.h"
#include "server/config/StorageLocationParameters.h"

#include <cstdint>

namespace QorMisc {

class ISpaceInfoRetriever {
 public:
  // 0. Stops the periodic measurement.
  virtual ~ISpaceInfoRetriever() = default;

  // 1. Measures once now, then periodically with the server's scheduler.
  virtual void StartPeriodicUpdate() = 0;
  // 2. Cancels the periodic measurement; a second call does nothing.
  virtual void StopPeriodicUpdate() = 0;
  // 3. Whether the storage still takes writes.
  virtual bool HasFreeSpace() = 0;
  // 4. The figures of the last measurement.
  virtual void GetSpaceInfo(SpaceInfo& info) = 0;
  // 5. The bytes of the system's own files.
  virtual uint64_t GetUsedSpace() = 0;
  // 6. Stores the space counters (SpaceInfo0 to SpaceInfo3) into a statistics
  // block.
  virtual void FillStatistics(StatisticsSnapshot& statistics) = 0;
  // 7. The storage locations in configuration order, each with its Writable
  // flag as last measured; empty before the first measurement.
  virtual void GetStorageLocations(StorageLocationList& locations) = 0;
};

}  // namespace QorMisc
