/*
 * Records each reference-count increment and decrement, then answers with one outcome per record
 * id, in the order of the ids. The records are written under a mutex that is released before the
 * answer is worked out, so a test's handler may read them back. Replays from logs are neither
 * recorded nor checked.
 */
#include "tests/fakes/FakeRefCountInlineService.h"

#include "server/workitems/IncrementRefCountInline.h"

namespace QorTest {

using QorCore::ExecutionQueueItems::DecrementRefCountInlineResult;
using QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogServiceResult;
using QorCore::ExecutionQueueItems::IncrementRefCountInlineResult;
using QorDataStructs::QorErrorCodes;

std::vector<QorErrorCodes> FakeRefCountInlineService::Answer(const std::vector<QorDataStructs::QorRecordId>& ids) const {
  std::vector<QorErrorCodes> outcomes;
  for (const auto& id : ids) {
    const auto failing = Failing.find(id.Record);
    // An empty id is decided first, so an entry in Failing cannot change its answer. With Failing
    // holding a code for record 7, the ids empty, 7 and 8 give QorNoRecord, that code and
    // QorNoError.
    outcomes.push_back(id.IsEmpty()                ? QorDataStructs::QorNoRecord
                       : failing != Failing.end() ? failing->second
                                                  : QorDataStructs::QorNoError);
  }
  return outcomes;
}

std::shared_ptr<IncrementRefCountInlineResult> FakeRefCountInlineService::DoIncrementRefCountInlineWork(
    std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInline> item) {
  {
    // Recorded in its own scope before OnIncrement runs: the increment is listed even if the
    // handler throws, and the handler can call Increments without deadlock.
    std::lock_guard lock(mutex_);
    increments_.push_back({item->RecordIds, item->RecordKeys != nullptr, item->NoKeys});
  }
  if (OnIncrement) return std::make_shared<IncrementRefCountInlineResult>(OnIncrement(*item));
  return std::make_shared<IncrementRefCountInlineResult>(Answer(item->RecordIds));
}

std::shared_ptr<DecrementRefCountInlineResult> FakeRefCountInlineService::DoDecrementRefCountInlineWork(
    std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInline> item) {
  {
    std::lock_guard lock(mutex_);
    decrements_.push_back({item->RecordIds, false, item->NoKeys});
  }
  return std::make_shared<DecrementRefCountInlineResult>(Answer(item->RecordIds));
}

std::shared_ptr<IncrementRefCountInlineFromLogServiceResult>
FakeRefCountInlineService::DoIncrementRefCountInlineFromLogServiceWork(
    std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogService>) {
  return std::make_shared<IncrementRefCountInlineFromLogServiceResult>();
}

std::vector<RecordedRefChange> FakeRefCountInlineService::Increments() {
  std::lock_guard lock(mutex_);
  return increments_;
}

std::vector<RecordedRefChange> FakeRefCountInlineService::Decrements() {
  std::lock_guard lock(mutex_);
  return decrements_;
}

std::vector<bool> FakeRefCountInlineService::NoKeysFlags() {
  std::vector<bool> flags;
  // Increments takes the lock and returns a copy, so locking here as well would deadlock on the
  // non-recursive mutex.
  for (const auto& increment : Increments()) flags.push_back(increment.NoKeys);
  return flags;
}

}  // namespace QorTest
