/*
 * Reads the process's CPU time from getrusage and its memory figures from /proc. PhaseProbe::Start
 * stores the starting values and Stop returns the differences, so Start must come first.
 */
#include "bench/record/PhaseProbe.h"

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace QorBench {

namespace {

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  if (!clear) return false;
  clear << "5";
  clear.close();
  // The stream buffers the write, so a refusal by the kernel may show only once the file is
  // closed; hence the state is tested here.
  return static_cast<bool>(clear);
}

}  // namespace

namespace {

uint64_t ReadStatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number parser skips the blanks after the name and stops before the unit: "VmHWM:  2048
    // kB" gives 2,097,152.
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;  // in kB
  }
  return 0;
}

}  // namespace

uint64_t ReadPeakRssBytes() { return ReadStatusBytes("VmHWM:"); }

uint64_t ReadRssBytes() { return ReadStatusBytes("VmRSS:"); }

void PhaseProbe::Start() {
  // Trimming and the reset come before the clocks are read, so their cost is not charged to the
  // phase.
  malloc_trim(0);
  peakReset_ = ResetPeakRss();
  startRss_ = ReadRssBytes();
  cpuStart_ = ProcessCpuSeconds();
  wallStart_ = std::chrono::steady_clock::now();
}

PhaseUsage PhaseProbe::Stop() const {
  PhaseUsage usage;
  usage.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
  usage.CpuSeconds = ProcessCpuSeconds() - cpuStart_;
  usage.PeakRssBytes = ReadPeakRssBytes();
  usage.StartRssBytes = startRss_;
  usage.PhasePeak = peakReset_;
  return usage;
}

}  // namespace QorBench
