#pragma once
// A process-wide byte budget for memory the server's host allocates through
// the allocator exports (AllocatorExports.h). Every allocated byte counts
// against the budget; an allocation that does not fit blocks until releases
// (or a raised limit) make room. Nothing inside the server allocates through
// it.
//
// The budget is a soft ceiling: the fit test and the count of an allocation
// that fits at once are two steps, so racing allocations may together pass the
// limit. A single request larger than the limit waits until the limit is
// raised or removed.
//
// Thread safety: every function may be called from any thread. Counting is
// atomic; only blocked allocations, releases that have waiters to wake and
// limit changes take the budget mutex, so no wake-up is lost.

#include <cstdint>

// Limit 0 means no budget. Wakes waiters, which test again at once.
void SetBudgetLimit(uint64_t limit) noexcept;

// Whether a request of `size` fits now: allocated < limit and the room left
// is at least `size` (so with limit 0 nothing "fits"; allocation tests for
// limit 0 first).
bool FitsInBudget(uint64_t size) noexcept;

// `size` bytes from the heap (malloc), counted against the budget; blocks
// while the request does not fit. Returns null when the heap fails, with the
// bytes given back to the budget. Never throws: hosts call it through a plain
// function pointer.
void* AllocateWithBudget(uint64_t size) noexcept;

// Frees memory from AllocateWithBudget and gives `size` bytes back to the
// budget. The size must be the allocated one (a different size shifts the
// count for good). Null is accepted and still gives the bytes back.
void FreeWithBudget(void* block, uint64_t size) noexcept;

// Bytes currently counted, and allocations currently blocked.
uint64_t GetBudgetAllocatedBytes() noexcept;
uint64_t GetBudgetWaitingCount() noexcept;
