#pragma once
// The integrity check: holds the storage against what the system believes it
// holds.
//
// - The snapshot check, on the caller's thread: every object of the
//   file-system objects registry must still exist (a datastore must open, a
//   simple file must be there); all missing objects are reported together in
//   one IntegrityCheckException (42). Nothing to check without a configured
//   registry.
// - The datastore check, in the background: opens and validates every
//   datastore, recording per datastore what it found
//   (IntegrityCheckProgress). A start while a run is under way changes
//   nothing; a start after the run's task ended begins a new record.
//   Progress before any start is InvalidOperationException (7) "Integrity
//   check has not been started". A run that ended unfinished (its start or
//   its run failed) never reads as running: progress raises the failure,
//   with the failure's code, until a new start replaces the run.
//
// Thread safety: any thread.

#include "server/simplefiles/integrity/IntegrityCheckProgress.h"

#include <memory>

namespace QorCore {

class IIntegrityCheckService {
 public:
  virtual ~IIntegrityCheckService() = default;
  virtual void CheckFileSystemSnapshot() = 0;
  virtual void StartDatastoresIntegrityCheck() = 0;
  virtual std::shared_ptr<const IntegrityCheckProgress> GetIntegrityCheckProgress() = 0;
};

}  // namespace QorCore
