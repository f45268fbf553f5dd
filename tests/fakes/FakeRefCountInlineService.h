#pragma once
// An inline reference-count service for tests that changes no datastore:
// increments and decrements are recorded and answered per record with
// QorNoRecord for an empty id, the code Failing names for the record, or 0.
// A test that needs counts really changed sets OnIncrement, which then
// answers every increment (after it is recorded). Replays from ref-count logs
// are answered with an empty result; no callback is called.
//
// Thread safety: every call may come from any thread; set Failing and
// OnIncrement before the code under test runs.

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/refcount/IRefCountInlineProcessingService.h"
#include "tests/fakes/RecordedRefChange.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace QorTest {

class FakeRefCountInlineService : public QorCore::IRefCountInlineProcessingService {
 public:
  using IncrementHandler =
      std::function<std::vector<QorDataStructs::QorErrorCodes>(const QorCore::ExecutionQueueItems::IncrementRefCountInline&)>;

  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineResult> DoIncrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInline> item) override;
  std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInlineResult> DoDecrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInline> item) override;
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogServiceResult>
  DoIncrementRefCountInlineFromLogServiceWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogService> item) override;

  // In call order.
  std::vector<RecordedRefChange> Increments();
  std::vector<RecordedRefChange> Decrements();
  // The no-keys flag of every increment, in call order.
  std::vector<bool> NoKeysFlags();

  // Answers for single records (by QorRecordId::Record).
  std::map<uint64_t, QorDataStructs::QorErrorCodes> Failing;
  IncrementHandler OnIncrement;

 private:
  std::vector<QorDataStructs::QorErrorCodes> Answer(const std::vector<QorDataStructs::QorRecordId>& ids) const;

  std::mutex mutex_;
  std::vector<RecordedRefChange> increments_;
  std::vector<RecordedRefChange> decrements_;
};

}  // namespace QorTest
