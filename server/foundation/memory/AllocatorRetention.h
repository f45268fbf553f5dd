#pragma once
// How much freed memory the C library's allocator keeps for reuse instead of
// giving it back to the system.
//
// By default glibc raises its thresholds with every large block freed: blocks
// up to 32 MiB then come from its per-thread arenas (up to eight per core),
// and each arena keeps up to 64 MiB of free memory at its top, which
// malloc_trim does not give back. A server whose many io threads now and then
// handle requests of a few MiB therefore grows by tens of MiB per arena and
// never shrinks. LimitAllocatorRetention fixes the thresholds instead: blocks
// of MmapThreshold and more are mapped for themselves and unmapped when
// freed, and an arena gives back free memory at its top beyond TrimThreshold.
//
// Process-wide and idempotent; any thread may call it at any time (the
// allocator takes the new values at its next decisions).

#include <cstddef>

namespace QorMisc {

inline constexpr size_t AllocatorMmapThreshold = 1024 * 1024;
inline constexpr size_t AllocatorTrimThreshold = 2 * 1024 * 1024;

// False when the C library refused a setting (or is not glibc).
bool LimitAllocatorRetention();

}  // namespace QorMisc
