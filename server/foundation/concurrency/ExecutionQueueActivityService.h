#pragma once
// The registry of the work items the execution queues are processing right
// now. Once a second a check on the shared scheduler writes every item that
// has been active for more than 10 000 ms into the log (debug, one record
// beginning "Active items:\n", oldest first), so hanging or slow items show.
//
// One instance per process: server set-up creates it after the scheduler and
// shutdown destroys it before the scheduler. Queues find it through
// GetInstance and skip registration when there is none.
//
// Thread safety: AddActiveItem and RemoveActiveItem from any thread (the
// queues' workers); the check holds the registry mutex only while it copies
// the old entries.

#include "server/foundation/concurrency/MonotonicClock.h"
#include "server/foundation/concurrency/ScheduledCall.h"

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QorMisc {

class ExecutionQueueActivityService {
 public:
  // A random (version 4) UUID.
  using ActivityId = boost::uuids::uuid;
  // Draws a new random id, or throws when none can be drawn. The default is
  // QorMisc::NewRandomUuid (std::system_error "getrandom" on failure).
  using IdSource = std::function<ActivityId()>;

  static constexpr int64_t ReportAfterNanoseconds = 10'001'000'000;
  static constexpr uint64_t CheckIntervalMilliseconds = 1000;

  // Schedules the check on `scheduler`, which must outlive the service. Start
  // times given to AddActiveItem are read on `clock`.
  explicit ExecutionQueueActivityService(ScheduledCall& scheduler, IMonotonicClock& clock = DefaultMonotonicClock(),
                                         IdSource ids = {});
  // Cancels the check; once it returns the check neither runs nor will run.
  ~ExecutionQueueActivityService();
  ExecutionQueueActivityService(const ExecutionQueueActivityService&) = delete;
  ExecutionQueueActivityService& operator=(const ExecutionQueueActivityService&) = delete;

  // Installs a new process instance. Throws InvalidOperationException while one
  // exists: two servers cannot share one monitor on two schedulers.
  static ExecutionQueueActivityService* CreateInstance(ScheduledCall& scheduler,
                                                      IMonotonicClock& clock = DefaultMonotonicClock(),
                                                      IdSource ids = {});
  // The servers' form: the process instance shared by reference count. The
  // first acquisition creates it on `scheduler`, which it keeps alive until
  // the last release destroys it; later acquisitions share it as it is.
  // Throws InvalidOperationException while an instance made by CreateInstance
  // exists.
  static ExecutionQueueActivityService* AcquireInstance(std::shared_ptr<ScheduledCall> scheduler);
  // Drops one acquisition; the last one destroys the instance. Without an
  // acquisition it does nothing.
  static void ReleaseInstance();
  static ExecutionQueueActivityService* GetInstance();
  // Destroys the instance whoever made it, and forgets every acquisition.
  static void DestroyInstance();

  IMonotonicClock& GetClock() const { return clock_; }

  // Registers an item whose processing started at `startNanoseconds` (on
  // GetClock()). Throws what the id source throws when no id can be drawn;
  // nothing is registered then.
  ActivityId AddActiveItem(int64_t startNanoseconds, std::string name);
  // An id that is not registered is ignored.
  void RemoveActiveItem(const ActivityId& id);

  // The periodic check; runs on the scheduler's worker.
  void ActivityMonitorThread();

 private:
  struct ActiveItem {
    int64_t start;
    std::string name;
  };

  IMonotonicClock& clock_;
  IdSource ids_;
  std::mutex mutex_;  // guards items_ and the draw of an id
  std::unordered_map<ActivityId, ActiveItem, boost::hash<ActivityId>> items_;
  ScheduledCall& scheduler_;
  std::unique_ptr<ScheduledCallHandle> monitorCall_;
};

}  // namespace QorMisc
