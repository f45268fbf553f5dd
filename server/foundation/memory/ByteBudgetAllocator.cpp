#include "server/foundation/memory/ByteBudgetAllocator.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

// Sequentially consistent on purpose: a release that reads waiting == 0 must
// be ordered before the waiter's own test of the count, so the waiter sees the
// release without being woken.
std::atomic<uint64_t> g_allocated{0};
std::atomic<uint64_t> g_waiting{0};
std::atomic<uint64_t> g_limit{0};
std::mutex g_budgetMutex;
std::condition_variable g_budgetCondition;

bool MayProceed(uint64_t size) { return g_limit.load() == 0 || FitsInBudget(size); }

// Notifying under the mutex closes the window between a waiter's failed test
// and its wait: the waiter holds the mutex across both.
void WakeWaiters() {
  if (g_waiting.load() == 0) return;
  std::lock_guard lock(g_budgetMutex);
  g_budgetCondition.notify_all();
}

}  // namespace

void SetBudgetLimit(uint64_t limit) noexcept {
  {
    std::lock_guard lock(g_budgetMutex);
    g_limit.store(limit);
  }
  g_budgetCondition.notify_all();
}

bool FitsInBudget(uint64_t size) noexcept {
  const uint64_t allocated = g_allocated.load();
  const uint64_t limit = g_limit.load();
  return allocated < limit && limit - allocated >= size;
}

void* AllocateWithBudget(uint64_t size) noexcept {
  if (MayProceed(size)) {
    g_allocated.fetch_add(size);
  } else {
    g_waiting.fetch_add(1);
    std::unique_lock lock(g_budgetMutex);
    g_budgetCondition.wait(lock, [size] { return MayProceed(size); });
    g_waiting.fetch_sub(1);
    g_allocated.fetch_add(size);
  }
  // malloc(0) may return null, which would read as a heap failure.
  void* block = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
  if (block == nullptr) {
    g_allocated.fetch_sub(size);
    WakeWaiters();
  }
  return block;
}

void FreeWithBudget(void* block, uint64_t size) noexcept {
  std::free(block);
  g_allocated.fetch_sub(size);
  WakeWaiters();
}

uint64_t GetBudgetAllocatedBytes() noexcept { return g_allocated.load(); }

uint64_t GetBudgetWaitingCount() noexcept { return g_waiting.load(); }
