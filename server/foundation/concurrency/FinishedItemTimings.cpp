/*
 * Holds one atomic function pointer through which each timing passes to the recorder, on the
 * calling thread.
 */
#include "server/foundation/concurrency/FinishedItemTimings.h"

#include <atomic>

namespace QorMisc {

namespace {

std::atomic<FinishedItemRecorder> g_finishedItemRecorder{nullptr};

}  // namespace

void SetFinishedItemRecorder(FinishedItemRecorder recorder) noexcept {
  g_finishedItemRecorder.store(recorder, std::memory_order_release);
}

void RecordFinishedItemTiming(const FinishedItemTiming& timing) {
  // Loading once means the pointer tested is the one called, even if another thread swaps it.
  if (const auto recorder = g_finishedItemRecorder.load(std::memory_order_acquire); recorder != nullptr) {
    recorder(timing);
  }
}

}  // namespace QorMisc
