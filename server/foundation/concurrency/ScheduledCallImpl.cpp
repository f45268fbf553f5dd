/*
 * Runs periodic calls on one worker thread, which picks the call due first, waits on the condition
 * until its time and runs it with both mutexes held. Schedule appends a call and then raises
 * wake_, which sends the worker back to choose again; Cancel flags and erases a call without
 * waking the worker. The worker holds its chosen call through a shared pointer, so the call
 * outlives an erase during the wait. The destructor sets stop_, which ends the loop, before it
 * joins.
 */
#include "server/foundation/concurrency/ScheduledCallImpl.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"

#include <algorithm>
#include <future>
#include <vector>

namespace QorMisc {

ScheduledCallImpl::ScheduledCallImpl(IMonotonicClock& clock) : clock_(clock) {
  std::promise<void> running;
  auto started = running.get_future();
  worker_ = std::thread([this, &running] {
    running.set_value();
    WorkerLoop();
  });
  // The thread uses the local promise by reference, so the constructor must not return before it
  // is set.
  started.wait();
}

ScheduledCallImpl::~ScheduledCallImpl() {
  QOR_ASSERT(std::this_thread::get_id() != worker_.get_id() && "a scheduled call must not destroy its scheduler");
  {
    // Taking the wake mutex waits for a running call to finish.
    std::lock_guard lock(wakeMutex_);
    stop_ = true;
  }
  condition_.notify_all();
  worker_.join();
}

int32_t ScheduledCallImpl::Schedule(std::function<void()> call, uint64_t intervalMilliseconds) {
  auto context = std::make_shared<CallContext>();
  context->call = std::move(call);
  context->id = nextId_.fetch_add(1);
  // Counts as a last run: scheduled at 5'000'000 ns with an interval of 20, the call is first due
  // at 25'000'000 ns.
  context->lastRun = clock_.NowNanoseconds();
  context->interval = intervalMilliseconds;
  {
    std::lock_guard lock(listMutex_);
    calls_.push_back(context);
  }
  {
    // Setting the flag under this mutex keeps it from falling between the worker's check and its
    // wait, where the notify would be lost.
    std::lock_guard lock(wakeMutex_);
    wake_ = true;
  }
  condition_.notify_one();
  return context->id;
}

void ScheduledCallImpl::Cancel(int32_t id) {
  // The worker holds the list mutex while a call runs, so this waits for it.
  std::lock_guard lock(listMutex_);
  auto found = std::find_if(calls_.begin(), calls_.end(), [id](const auto& context) { return context->id == id; });
  if (found == calls_.end()) return;
  (*found)->cancelled = true;
  calls_.erase(found);
}

std::shared_ptr<ScheduledCallImpl::CallContext> ScheduledCallImpl::ChooseNext(int64_t now,
                                                                              int64_t& waitMilliseconds) {
  waitMilliseconds = 0;
  if (calls_.empty()) return nullptr;
  std::vector<std::shared_ptr<CallContext>> byDue(calls_.begin(), calls_.end());
  // Stable, so calls due together keep their list order: from A, B the choice is A and the list
  // becomes B, A, which gives B the next tie.
  std::stable_sort(byDue.begin(), byDue.end(),
                   [now](const auto& a, const auto& b) { return a->Due() - now < b->Due() - now; });
  auto chosen = byDue.front();
  // Moving the chosen call to the end lets calls that are due together take
  // turns.
  calls_.remove(chosen);
  calls_.push_back(chosen);
  waitMilliseconds = std::max<int64_t>(0, chosen->Due() - now) / 1'000'000;
  return chosen;
}

void ScheduledCallImpl::Run(CallContext& context) {
  try {
    context.call();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e,
                      "Scheduled call %d failed; it stays scheduled.", context.id);
  } catch (...) {
    QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error,
            "Scheduled call %d failed with an unknown exception; it stays scheduled.", context.id);
  }
  // Reached after a throw too, so a failing call also waits a full interval before it is due
  // again.
  context.lastRun = clock_.NowNanoseconds();
}

void ScheduledCallImpl::WorkerLoop() {
  for (;;) {
    std::unique_lock wakeLock(wakeMutex_);
    bool empty;
    {
      std::lock_guard lock(listMutex_);
      empty = calls_.empty();
    }
    if (empty) {
      QOR_SYNC_POINT("ScheduledCall::Idle");
      condition_.wait(wakeLock, [this] { return stop_ || wake_; });
    } else {
      std::shared_ptr<CallContext> chosen;
      int64_t waitMilliseconds = 0;
      const int64_t now = clock_.NowNanoseconds();
      {
        std::lock_guard lock(listMutex_);
        chosen = ChooseNext(now, waitMilliseconds);
      }
      const int64_t deadline = now + waitMilliseconds * 1'000'000;
      bool interrupted = false;
      while (clock_.NowNanoseconds() < deadline) {
        if (stop_ || wake_) {
          interrupted = true;
          break;
        }
        clock_.WaitUntil(condition_, wakeLock, deadline);
      }
      // The loop can also end on the clock just as a flag was raised during the last wait, so both
      // are tested again.
      if (!interrupted && !stop_ && !wake_ && chosen != nullptr) {
        std::lock_guard lock(listMutex_);
        // Cancel needs only the list mutex, so it may have erased this call during the wait; the
        // flag then stops the run.
        if (!chosen->cancelled && chosen->call) Run(*chosen);
      }
    }
    if (stop_) return;
    // A new call makes the worker choose again.
    wake_ = false;
  }
}

}  // namespace QorMisc
