#pragma once
// The background compaction of the datastores waiting in the global
// compaction queue, as the storage API reaches it.

namespace QorCore {

class IDeferredCompactionService {
 public:
  virtual ~IDeferredCompactionService() = default;
  // Stops the background threads, compacts every queued datastore on the
  // calling thread, and starts the threads again. A datastore that could not
  // be compacted stays queued, and once the others are done the call raises
  // a QorMisc::QorException with the first failure's code: the caller is
  // never told the queue was compacted when part of it was not.
  virtual void ForceCompaction() = 0;
  // Stops the background threads after the datastores already taken from the
  // queue are compacted. Raises the errors that escaped the threads as one
  // QorMisc::AggregateException.
  virtual void Stop() = 0;
};

}  // namespace QorCore
