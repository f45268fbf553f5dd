#pragma once
// Where the execution queues hand the timings of every finished work item:
// how long the item ran, and how many items of its queue were running when it
// finished. The process statistics service installs its recorder when it
// becomes the process instance (the queues sit below the statistics, which
// run on the scheduler and keep their file through the file factory, so they
// reach each other through this hook); until then the timings go nowhere.
// Any thread.

#include <cstdint>

namespace QorMisc {

struct FinishedItemTiming {
  int32_t ItemType = 0;   // the work item's type, its operation statistic
  int32_t QueueType = 0;  // the queue's type
  uint32_t ElapsedMilliseconds = 0;
  uint32_t RunningItems = 0;  // of the item's queue, when it finished
};

// May throw; the queue logs a failure and goes on.
using FinishedItemRecorder = void (*)(const FinishedItemTiming& timing);

void SetFinishedItemRecorder(FinishedItemRecorder recorder) noexcept;
// Hands the timing to the installed recorder, if any.
void RecordFinishedItemTiming(const FinishedItemTiming& timing);

}  // namespace QorMisc
