#pragma once
// The server library's exports that hand its byte-budget allocator to the
// host (the host may allocate its own memory within the same budget). Both
// always return 0 (QorNoError).

#include <cstdint>

#define QOR_ALLOCATOR_EXPORT extern "C" __attribute__((visibility("default")))

using QorAllocateFunction = void* (*)(uint64_t size);
using QorFreeFunction = void (*)(void* block, uint64_t size);

// Writes the addresses of AllocateWithBudget and FreeWithBudget; a null
// out-pointer is skipped.
QOR_ALLOCATOR_EXPORT uint64_t GetCustomMemoryAllocators(QorAllocateFunction* allocate, QorFreeFunction* free);

// Sets the budget in bytes; 0 removes it.
QOR_ALLOCATOR_EXPORT uint64_t SetMaxAllocatedBytes(uint64_t bytes);
