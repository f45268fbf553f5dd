#pragma once
// The worker behind QorMisc::ScheduledCall.
//
// Lock order: wake mutex, then list mutex (the worker holds both while a call
// runs). Schedule takes the list mutex and releases it before it takes the
// wake mutex; Cancel takes only the list mutex.

#include "server/foundation/concurrency/MonotonicClock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace QorMisc {

class ScheduledCallImpl {
 public:
  explicit ScheduledCallImpl(IMonotonicClock& clock);
  ~ScheduledCallImpl();
  ScheduledCallImpl(const ScheduledCallImpl&) = delete;
  ScheduledCallImpl& operator=(const ScheduledCallImpl&) = delete;

  int32_t Schedule(std::function<void()> call, uint64_t intervalMilliseconds);
  void Cancel(int32_t id);

 private:
  struct CallContext {
    std::function<void()> call;
    int32_t id = 0;
    // When the call was scheduled, later when its last run ended.
    int64_t lastRun = 0;
    uint64_t interval = 0;
    std::atomic<bool> cancelled{false};

    int64_t Due() const { return lastRun + static_cast<int64_t>(interval) * 1'000'000; }
  };

  // Under the list mutex: the call due first (calls due together take turns)
  // and how many whole milliseconds remain until it is due; null when there
  // is none.
  std::shared_ptr<CallContext> ChooseNext(int64_t now, int64_t& waitMilliseconds);
  void WorkerLoop();
  void Run(CallContext& context);

  IMonotonicClock& clock_;
  std::list<std::shared_ptr<CallContext>> calls_;
  std::mutex listMutex_;
  std::atomic<int32_t> nextId_{1};
  std::condition_variable condition_;
  std::mutex wakeMutex_;
  std::atomic<bool> wake_{false};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace QorMisc
