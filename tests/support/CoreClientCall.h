#pragma once
// One asynchronous record operation of the core client in a test: the id and
// status arrays it fills, its aggregate result and its completion, which
// Wait blocks on. Ids start as 0xEEEE, so that a test sees which ones the
// operation set (to 0 included). Pass `&CoreClientCall::Done` with the
// object itself as the completion's context.
//
// Thread safety: Done may run on any thread; read the arrays after Wait
// returned true.

#include "tests/support/Eventually.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QorTest {

struct CoreClientCall {
  explicit CoreClientCall(size_t n) : Ids(n, 0xEEEE), Statuses(n, 0xABAB) {}
  static void Done(void* context) {
    auto* self = static_cast<CoreClientCall*>(context);
    std::lock_guard lock(self->Mutex);
    self->Completed = true;
    self->Changed.notify_all();
  }
  // False when the operation did not complete within the tests' patience.
  bool Wait() {
    std::unique_lock lock(Mutex);
    return WaitFor(Changed, lock, [&] { return Completed; });
  }
  bool AllSucceeded() const {
    for (const uint64_t status : Statuses) {
      if (status != 0) return false;
    }
    return Aggregate == 0;
  }

  std::vector<uint64_t> Ids;
  std::vector<uint64_t> Statuses;
  uint64_t Aggregate = 0xABAB;
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Completed = false;
};

}  // namespace QorTest
