#include "server/foundation/memory/HugePageMapping.h"

#include <sys/mman.h>

#include <new>

namespace QorMisc {

void* MapHugePages(uint64_t bytes, bool noReserve) {
  if (bytes > UINT64_MAX - 2 * HugePageBytes) throw std::bad_alloc();
  const uint64_t length = HugePageLength(bytes);
  // One huge page more than needed, so that the block can start on a huge
  // page boundary; the slack is given back at once.
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (noReserve ? MAP_NORESERVE : 0);
  void* mapped = ::mmap(nullptr, length + HugePageBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + HugePageBytes - 1) / HugePageBytes * HugePageBytes;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t end = start + length + HugePageBytes;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  auto* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, length, MADV_HUGEPAGE);
  return block;
}

void UnmapHugePages(void* memory, uint64_t bytes) noexcept {
  if (memory != nullptr) ::munmap(memory, HugePageLength(bytes));
}

}  // namespace QorMisc
