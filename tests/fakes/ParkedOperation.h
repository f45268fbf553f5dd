#pragma once
// The first run of one operation of a FakeDatastoreFactory ("WriteRecords",
// "Commit", ...) parked: it waits inside the operation until Release, then
// runs `afterRelease` when given (which may throw: the operation then fails).
// Tests hold a write or a commit under way with it while something else
// happens. Later runs of the operation go on at once.
//
// The destructor releases the parked run and clears the factory's hook: the
// object must outlive the operations it parks, and nothing else may set the
// hook meanwhile.
// Thread safety: WaitUntilEntered and Release may come from any thread.

#include "tests/fakes/FakeDatastoreFactory.h"

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <utility>

namespace QorTest {

class ParkedOperation {
 public:
  ParkedOperation(FakeDatastoreFactory& factory, std::string operation, std::function<void()> afterRelease = {})
      : factory_(factory) {
    auto released = released_.get_future().share();
    factory_.SetBeforeOperation([this, operation = std::move(operation), released,
                                 afterRelease = std::move(afterRelease)](const std::string& name, uint64_t) {
      if (name != operation || once_.exchange(true)) return;
      entered_.set_value();
      released.wait();
      if (afterRelease) afterRelease();
    });
  }
  ~ParkedOperation() {
    Release();
    factory_.SetBeforeOperation(nullptr);
  }
  ParkedOperation(const ParkedOperation&) = delete;
  ParkedOperation& operator=(const ParkedOperation&) = delete;

  void WaitUntilEntered() { entered_.get_future().wait(); }
  void Release() {
    if (!releasedOnce_.exchange(true)) released_.set_value();
  }

 private:
  FakeDatastoreFactory& factory_;
  std::promise<void> entered_;
  std::promise<void> released_;
  std::atomic<bool> once_{false};
  std::atomic<bool> releasedOnce_{false};
};

}  // namespace QorTest
