#pragma once
// A ref-count log service for tests that writes no file and applies nothing:
//  - a batch (DoMakeRefCountLogsWorkAsync) is recorded and answered per
//    record: QorNoRecord for an empty id, the code Failing names for the
//    record, else 0;
//  - stops and resumes of a datastore's logs are recorded; a stop answers
//    StopResult, a resume of FailResumeOf throws InvalidOperationException
//    "resume failed" once it is recorded;
//  - leftover processing, session flushes and the stop of the processing
//    thread are added, in call order, to the steps log: "leftovers",
//    "flush <session uuid>" (" final" appended when finalizing) and
//    "stop processing". A test may hand the same log to its other stand-ins
//    to see the order across services.
//
// Thread safety: every call may come from any thread; set the switches before
// the code under test runs.

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/refcount/IRefCountLogService.h"
#include "tests/fakes/CallLog.h"
#include "tests/fakes/RecordedRefChange.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

class FakeRefCountLogService : public QorCore::IRefCountLogService {
 public:
  // One stop or resume of a datastore's logs.
  struct StopOrResume {
    std::string What;  // "stop" or "resume"
    uint64_t DatastoreId = 0;
    uint8_t ServiceId = 0;
    uint32_t WaitMs = 0;  // 0 for a resume
  };

  explicit FakeRefCountLogService(std::shared_ptr<CallLog> steps = std::make_shared<CallLog>());

  std::shared_ptr<QorCore::ExecutionQueueItems::MakeRefCountLogsResult> DoMakeRefCountLogsWorkAsync(
      std::shared_ptr<QorCore::ExecutionQueueItems::MakeRefCountLogs> item) override;
  bool StopRefCountLogs(const uint64_t& datastoreId, const QorRemoteCommon::OverNetworkStructures::ClientId& clientId,
                        uint32_t waitMs) override;
  void ResumeRefCountLogs(const uint64_t& datastoreId,
                          const QorRemoteCommon::OverNetworkStructures::ClientId& clientId) override;
  void ProcessLeftoverRefCountLogs() override;
  void ClearRefCountLogs() override {}
  void FlushRefCountLogs(const boost::uuids::uuid& sessionId, bool finalize) override;
  void ProcessForeignRefCountLogsSync(const QorCore::RefCountLogServiceConfig&) override {}
  void StartRefCountLogsProcessing() override {}
  void StopRefCountLogsProcessing() override;

  // The batches logged, in call order.
  std::vector<RecordedRefChange> Batches();
  std::vector<StopOrResume> StopsAndResumes();
  // The datastores of the resumes, in call order.
  std::vector<uint64_t> Resumed();
  CallLog& Steps() { return *steps_; }

  bool StopResult = true;
  std::map<uint64_t, QorDataStructs::QorErrorCodes> Failing;
  uint64_t FailResumeOf = UINT64_MAX;
  // Runs at the end of every session flush (after its step is logged); may
  // throw to make the flush fail.
  std::function<void(const boost::uuids::uuid&)> OnFlush;

 private:
  std::shared_ptr<CallLog> steps_;
  std::mutex mutex_;
  std::vector<RecordedRefChange> batches_;
  std::vector<StopOrResume> stopsAndResumes_;
};

}  // namespace QorTest
