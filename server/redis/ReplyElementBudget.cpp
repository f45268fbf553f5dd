/*
 * Counts down the array elements of a reply while hiredis parses it, by putting its own builder
 * table in front of the library's. Install stores the budget as the reader's privdata, and the
 * static callbacks get it back from each task. Start has to run before each reply, because the
 * allowance begins at 0 and is not refilled elsewhere.
 */
#include "server/redis/ReplyElementBudget.h"

#include <hiredis/hiredis.h>

namespace Redis {

void ReplyElementBudget::Install(redisContext& context) {
  if (context.reader == nullptr || context.reader->fn == nullptr) return;
  // One table serves all budgets, since the state travels in privdata. Freeing stays with the
  // library, whose builders made the objects.
  static const redisReplyObjectFunctions bounded = {&CreateString, &CreateArray, &CreateInteger, &CreateNil,
                                                    freeReplyObject};
  // A new connection starts with the library's builders.
  if (context.reader->fn != &bounded) library_ = context.reader->fn;
  context.reader->fn = const_cast<redisReplyObjectFunctions*>(&bounded);
  context.reader->privdata = this;
}

void ReplyElementBudget::Start(size_t elements) {
  budget_ = elements;
  left_ = elements;
  refusedHeader_ = 0;
}

void* ReplyElementBudget::CreateString(const redisReadTask* task, char* text, size_t length) {
  return static_cast<const ReplyElementBudget*>(task->privdata)->library_->createString(task, text, length);
}

void* ReplyElementBudget::CreateArray(const redisReadTask* task, int elements) {
  auto* budget = static_cast<ReplyElementBudget*>(task->privdata);
  if (elements > 0) {
    if (static_cast<size_t>(elements) > budget->left_) {
      // The library takes a null object for a failed allocation and fails
      // the reply before it sizes anything by the header.
      budget->refusedHeader_ = elements;
      return nullptr;
    }
    // Nested headers draw on the same allowance: after Start(5), an outer header of 2 leaves 3,
    // and an inner header of 4 is then refused.
    budget->left_ -= static_cast<size_t>(elements);
  }
  return budget->library_->createArray(task, elements);
}

void* ReplyElementBudget::CreateInteger(const redisReadTask* task, long long value) {
  return static_cast<const ReplyElementBudget*>(task->privdata)->library_->createInteger(task, value);
}

void* ReplyElementBudget::CreateNil(const redisReadTask* task) {
  return static_cast<const ReplyElementBudget*>(task->privdata)->library_->createNil(task);
}

}  // namespace Redis
