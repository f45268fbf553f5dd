#include "server/foundation/concurrency/ConcurrentSteps.h"

#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/util/SyncPoint.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace QorMisc::Concurrency {

namespace {

// Shared with the pool tasks: a task the caller took over may still sit in
// the pool's queue after Run returned, and only looks at its claim then.
struct StepsState {
  struct Step {
    const std::function<void()>* body = nullptr;
    bool claimed = false;  // under mutex
    std::exception_ptr failure;
  };
  explicit StepsState(size_t count) : steps(count) {}

  std::vector<Step> steps;
  std::mutex mutex;
  std::condition_variable finished;
  size_t running = 0;  // steps the pool claimed and has not ended; under mutex
};

void RunStep(StepsState::Step& step) {
  try {
    (*step.body)();
  } catch (...) {
    step.failure = std::current_exception();
  }
}

// Queues step `i` on the pool; the pool runs it unless the caller has claimed
// it first.
void PostStep(ThreadPool& pool, const std::shared_ptr<StepsState>& state, size_t i) {
  pool.Post([state, i] {
    StepsState::Step& step = state->steps[i];
    {
      // Claimed under the mutex, so that the caller counts it before it
      // decides whether anything is still running.
      std::lock_guard lock(state->mutex);
      if (step.claimed) return;
      step.claimed = true;
      ++state->running;
    }
    RunStep(step);
    bool last = false;
    {
      std::lock_guard lock(state->mutex);
      last = --state->running == 0;
    }
    // After the mutex is free, so that the woken caller does not at once
    // wait for it (and for this thread to be scheduled again) before it can
    // return; the state lives on in this task's copy.
    if (last) state->finished.notify_all();
  });
}

}  // namespace

void ConcurrentSteps::Run(std::initializer_list<std::function<void()>> steps) {
  ThreadPool* pool = steps.size() > 1 ? FindGlobalThreadPool() : nullptr;
  if (pool == nullptr) {
    for (const std::function<void()>& step : steps) step();
    return;
  }

  auto state = std::make_shared<StepsState>(steps.size());
  size_t index = 0;
  for (const std::function<void()>& step : steps) state->steps[index++].body = &step;
  for (size_t i = 1; i < state->steps.size(); ++i) {
    // A step the pool cannot take (no memory to queue it) is left to the
    // caller, which runs every unclaimed step below. Letting the failure out
    // instead would leave the steps already queued pointing at this call's
    // steps once it has returned.
    try {
      PostStep(*pool, state, i);
    } catch (...) {
      break;
    }
    QOR_SYNC_POINT("ConcurrentSteps::StepPosted");
  }

  state->steps[0].claimed = true;
  RunStep(state->steps[0]);
  for (size_t i = 1; i < state->steps.size(); ++i) {
    StepsState::Step& step = state->steps[i];
    bool mine = false;
    {
      std::lock_guard lock(state->mutex);
      mine = !step.claimed;
      step.claimed = true;
    }
    if (mine) RunStep(step);
  }
  {
    std::unique_lock lock(state->mutex);
    state->finished.wait(lock, [&] { return state->running == 0; });
  }
  for (StepsState::Step& step : state->steps) {
    if (step.failure) std::rethrow_exception(step.failure);
  }
}

}  // namespace QorMisc::Concurrency
