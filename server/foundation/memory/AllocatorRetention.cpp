#include "server/foundation/memory/AllocatorRetention.h"

#include <malloc.h>

namespace QorMisc {

bool LimitAllocatorRetention() {
#if defined(__GLIBC__)
  // Setting either threshold also stops glibc from moving both.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(AllocatorMmapThreshold)) == 1;
  const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(AllocatorTrimThreshold)) == 1;
  return mapped && trimmed;
#else
  return false;
#endif
}

}  // namespace QorMisc
