#pragma once
// What one phase of the run cost the whole process: wall time, CPU time (user
// + system of every thread, from getrusage; the server runs in this process,
// so the benchmark's own client work is included and nothing is subtracted)
// and peak resident memory.
//
// The peak is the kernel's VmHWM. Start first hands the allocator's free
// memory back to the system (malloc_trim), so that what earlier phases freed
// does not stand in the next phase's figure, then resets the peak to the
// current resident size by writing "5" to /proc/self/clear_refs; where that is
// refused the peak is the process's peak since it began, and PhasePeak says
// so. StartRssBytes is the resident size the phase began with.
//
// Thread safety: one probe per phase, used by one thread; the phase itself
// may run any number of threads.

#include <chrono>
#include <cstdint>

namespace QorBench {

struct PhaseUsage {
  double WallSeconds = 0;
  double CpuSeconds = 0;
  uint64_t PeakRssBytes = 0;
  uint64_t StartRssBytes = 0;
  // False when the peak could not be reset and covers the process's life.
  bool PhasePeak = false;
};

class PhaseProbe {
 public:
  // Resets the peak and takes the starting times.
  void Start();
  PhaseUsage Stop() const;

 private:
  std::chrono::steady_clock::time_point wallStart_{};
  double cpuStart_ = 0;
  bool peakReset_ = false;
  uint64_t startRss_ = 0;
};

// The process's VmHWM and VmRSS in bytes (0 when /proc is not there).
uint64_t ReadPeakRssBytes();
uint64_t ReadRssBytes();

}  // namespace QorBench
