#pragma once
// What one phase of the run cost the whole process: wall time, CPU time (user
// + system of every thread, from getrusage; the server runs in this process,
// so the benchmark's own client work is included and nothing is subtracted)
// and peak resident memory.
//
// The peak is the kernel's VmHWM. Start resets it to the current resident size
// by writing "5" to /proc/self/clear_refs; where that is refused the peak is
// the process's peak since it began, and PhasePeak says so.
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
};

// The process's current VmHWM in bytes (0 when /proc is not there).
uint64_t ReadPeakRssBytes();

}  // namespace QorBench
