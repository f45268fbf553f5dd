#include "plugins/azure/MappedBufferCache.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace QorAzure {

namespace {

constexpr uint64_t MbcProcessLimit = 512ull << 20;
// Freed in whole huge pages where the mapping allows, so that a huge page is
// not split by freeing only its front.
constexpr uint64_t MbcHugePage = 2ull << 20;

}  // namespace

MappedBufferCache& MappedBufferCache::Process() {
  // Never destroyed: buffers of objects destroyed at exit may still give
  // their mappings back.
  static auto* cache = new MappedBufferCache(MbcProcessLimit);
  return *cache;
}

MappedBufferCache::~MappedBufferCache() {
  for (const Idle& idle : idle_) ::munmap(idle.Data, idle.Length);
}

uint8_t* MappedBufferCache::Take(uint64_t length) noexcept {
  std::lock_guard lock(mutex_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->Length != length) continue;
    uint8_t* data = it->Data;
    idleBytes_ -= it->Length;
    idle_.erase(it);
    return data;
  }
  return nullptr;
}

void MappedBufferCache::Give(uint8_t* data, uint64_t length, uint64_t used) noexcept {
  if (data == nullptr) return;
  if (length > maxIdleBytes_) {
    ::munmap(data, length);
    return;
  }
  // Advised before it is listed: once listed another thread may take it and
  // write, and a write before the advice could be dropped by the kernel.
  const uint64_t freed = std::min(length, (used + MbcHugePage - 1) / MbcHugePage * MbcHugePage);
  if (freed != 0) ::madvise(data, freed, MADV_FREE);
  {
    std::lock_guard lock(mutex_);
    if (length <= maxIdleBytes_ - idleBytes_) {
      try {
        idle_.push_back({data, length});
        idleBytes_ += length;
        return;
      } catch (const std::bad_alloc&) {
        // No room to list it: unmapped like one past the limit.
      }
    }
  }
  ::munmap(data, length);
}

uint64_t MappedBufferCache::IdleBytes() const {
  std::lock_guard lock(mutex_);
  return idleBytes_;
}

}  // namespace QorAzure
