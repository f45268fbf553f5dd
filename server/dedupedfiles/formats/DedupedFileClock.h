#pragma once
// The clock of deduped-file headers and entries: signed counts of
// 100-nanosecond ticks since 1970-01-01 00:00 UTC. Any thread.

#include <chrono>
#include <cstdint>

namespace QorCore::DedupedFileIo {

inline int64_t DedupedFileNow() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace QorCore::DedupedFileIo
