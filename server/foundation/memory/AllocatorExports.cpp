/*
 * Gives a host the budgeted allocate and free functions and sets the byte limit they share.
 */
#include "qor/AllocatorExports.h"

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/memory/ByteBudgetAllocator.h"

uint64_t GetCustomMemoryAllocators(QorAllocateFunction* allocate, QorFreeFunction* free) {
  // Either pointer may be null; that function is then left out.
  if (allocate != nullptr) *allocate = &AllocateWithBudget;
  if (free != nullptr) *free = &FreeWithBudget;
  return QorDataStructs::QorNoError;
}

uint64_t SetMaxAllocatedBytes(uint64_t bytes) {
  SetBudgetLimit(bytes);
  return QorDataStructs::QorNoError;
}
