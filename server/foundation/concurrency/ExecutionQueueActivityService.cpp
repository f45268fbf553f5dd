/*
 * Keeps a process-wide list of the work items being processed and periodically logs those that
 * have run for long. The instance is made either by CreateInstance, on a scheduler it only
 * borrows, or by counted AcquireInstance calls, which keep the scheduler alive with it. Adding,
 * removing and the scheduled check share the list under mutex_, while g_instanceMutex covers
 * making and destroying the instance.
 */
#include "server/foundation/concurrency/ExecutionQueueActivityService.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/RandomUuid.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace QorMisc {

namespace {

std::atomic<ExecutionQueueActivityService*> g_instance{nullptr};
std::mutex g_instanceMutex;
// Guarded by g_instanceMutex: the acquisitions of the shared instance and the
// scheduler it runs on, released after the instance.
size_t g_activityReferences = 0;
std::shared_ptr<ScheduledCall> g_activityScheduler;

}  // namespace

ExecutionQueueActivityService::ExecutionQueueActivityService(ScheduledCall& scheduler, IMonotonicClock& clock,
                                                             IdSource ids)
    : clock_(clock), ids_(ids ? std::move(ids) : IdSource(NewRandomUuid)), scheduler_(scheduler) {
  // With at least eight buckets at load factor 1, eight items fit before the table has to grow.
  items_.max_load_factor(1.0f);
  items_.rehash(8);
  // Scheduled last, because the check uses the list and the clock.
  monitorCall_ = scheduler_.Schedule([this] { ActivityMonitorThread(); }, CheckIntervalMilliseconds);
}

// The scheduled call holds a bare `this`, so it is cancelled before the members go.
ExecutionQueueActivityService::~ExecutionQueueActivityService() { scheduler_.Cancel(*monitorCall_); }

ExecutionQueueActivityService* ExecutionQueueActivityService::CreateInstance(ScheduledCall& scheduler,
                                                                            IMonotonicClock& clock,
                                                                            IdSource ids) {
  std::lock_guard lock(g_instanceMutex);
  if (g_instance.load() != nullptr) {
    throw InvalidOperationException("The execution queue activity service of this process already exists.");
  }
  // The count stays 0 here, so ReleaseInstance leaves this instance alone and DestroyInstance is
  // what ends it.
  g_instance.store(new ExecutionQueueActivityService(scheduler, clock, std::move(ids)));
  return g_instance.load();
}

ExecutionQueueActivityService* ExecutionQueueActivityService::AcquireInstance(
    std::shared_ptr<ScheduledCall> scheduler) {
  std::lock_guard lock(g_instanceMutex);
  if (g_activityReferences == 0) {
    if (g_instance.load() != nullptr) {
      throw InvalidOperationException("The execution queue activity service of this process already exists.");
    }
    if (!scheduler) throw ArgumentException("scheduler");
    g_instance.store(new ExecutionQueueActivityService(*scheduler));
    g_activityScheduler = std::move(scheduler);
  }
  // Raised only once the instance exists, so a throw above leaves the count at 0. Later
  // acquisitions ignore their `scheduler`, even a null one.
  ++g_activityReferences;
  return g_instance.load();
}

void ExecutionQueueActivityService::ReleaseInstance() {
  std::shared_ptr<ScheduledCall> scheduler;
  {
    std::lock_guard lock(g_instanceMutex);
    if (g_activityReferences == 0) return;
    // After two acquisitions the first release goes from 2 to 1 and stops here; the second reaches
    // 0 and deletes.
    if (--g_activityReferences != 0) return;
    delete g_instance.exchange(nullptr);
    // The instance's destructor cancels its call on the scheduler, so this reference is given up
    // only after the delete, and dropped once the mutex is free.
    scheduler = std::move(g_activityScheduler);
  }
  scheduler.reset();
}

ExecutionQueueActivityService* ExecutionQueueActivityService::GetInstance() { return g_instance.load(); }

void ExecutionQueueActivityService::DestroyInstance() {
  std::shared_ptr<ScheduledCall> scheduler;
  {
    std::lock_guard lock(g_instanceMutex);
    delete g_instance.exchange(nullptr);
    // Holders that still call ReleaseInstance after this find 0 and return.
    g_activityReferences = 0;
    scheduler = std::move(g_activityScheduler);
  }
  scheduler.reset();
}

ExecutionQueueActivityService::ActivityId ExecutionQueueActivityService::AddActiveItem(int64_t startNanoseconds,
                                                                                      std::string name) {
  std::lock_guard lock(mutex_);
  const ActivityId id = ids_();
  items_[id] = ActiveItem{startNanoseconds, std::move(name)};
  return id;
}

void ExecutionQueueActivityService::RemoveActiveItem(const ActivityId& id) {
  std::lock_guard lock(mutex_);
  items_.erase(id);
}

void ExecutionQueueActivityService::ActivityMonitorThread() {
  const int64_t now = clock_.NowNanoseconds();
  // Copies, so that sorting and logging run without mutex_ and do not hold up threads that add or
  // remove items.
  std::vector<ActiveItem> old;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, item] : items_) {
      if (now - item.start >= ReportAfterNanoseconds) old.push_back(item);
    }
  }
  if (old.empty()) return;
  std::sort(old.begin(), old.end(), [](const ActiveItem& a, const ActiveItem& b) { return a.start < b.start; });
  std::string text = "Active items:\n";
  for (const auto& item : old) {
    // An item active for 61'500'000'000 ns is shown as 61500, and again at each later check while
    // it runs.
    text += "Name: " + item.name + ", active for (ms): " + std::to_string((now - item.start) / 1'000'000) + "\n";
  }
  if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr) {
    logger->Write(QorLogger::LogService::Unspecified, "QorMisc::ExecutionQueueActivityService::ActivityMonitorThread",
                  QorLogger::LogSeverity::Debug, std::move(text));
  }
}

}  // namespace QorMisc
