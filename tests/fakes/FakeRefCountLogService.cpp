/*
 * Stands in for the reference-count log service by recording calls and answering from values the
 * test has set, without writing logs. Batches, stops and resumes go into lists under the mutex,
 * while flushes, leftover processing and the final stop go as text into the CallLog given to the
 * constructor. That log must not be null when one of those three is called.
 */
#include "tests/fakes/FakeRefCountLogService.h"

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/workitems/MakeRefCountLogs.h"

#include <boost/uuid/uuid_io.hpp>

namespace QorTest {

FakeRefCountLogService::FakeRefCountLogService(std::shared_ptr<CallLog> steps) : steps_(std::move(steps)) {}

std::shared_ptr<QorCore::ExecutionQueueItems::MakeRefCountLogsResult> FakeRefCountLogService::DoMakeRefCountLogsWorkAsync(
    std::shared_ptr<QorCore::ExecutionQueueItems::MakeRefCountLogs> item) {
  std::vector<QorDataStructs::QorErrorCodes> outcomes;
  for (const auto& id : item->RecordIds) {
    const auto failing = Failing.find(id.Record);
    // An empty id takes precedence over Failing; other ids get the code set for their record, or
    // QorNoError.
    outcomes.push_back(id.IsEmpty()               ? QorDataStructs::QorNoRecord
                       : failing != Failing.end() ? failing->second
                                                  : QorDataStructs::QorNoError);
  }
  {
    std::lock_guard lock(mutex_);
    batches_.push_back({item->RecordIds, !item->RecordKeys.empty(), false});
  }
  return std::make_shared<QorCore::ExecutionQueueItems::MakeRefCountLogsResult>(outcomes);
}

bool FakeRefCountLogService::StopRefCountLogs(const uint64_t& datastoreId,
                                              const QorRemoteCommon::OverNetworkStructures::ClientId& clientId,
                                              uint32_t waitMs) {
  std::lock_guard lock(mutex_);
  stopsAndResumes_.push_back({"stop", datastoreId, clientId.ServiceId, waitMs});
  // Returns at once with the preset result; waitMs is recorded but not waited for.
  return StopResult;
}

void FakeRefCountLogService::ResumeRefCountLogs(const uint64_t& datastoreId,
                                                const QorRemoteCommon::OverNetworkStructures::ClientId& clientId) {
  {
    // Recorded before the possible throw below, so Resumed also lists a resume that failed.
    std::lock_guard lock(mutex_);
    stopsAndResumes_.push_back({"resume", datastoreId, clientId.ServiceId, 0});
  }
  if (datastoreId == FailResumeOf) throw QorMisc::InvalidOperationException("resume failed");
}

void FakeRefCountLogService::ProcessLeftoverRefCountLogs() { steps_->Add("leftovers"); }

void FakeRefCountLogService::FlushRefCountLogs(const boost::uuids::uuid& sessionId, bool finalize) {
  // The entry is the session id after "flush ", with " final" added when finalize is set. It is
  // logged before OnFlush runs, so steps the handler logs come after it.
  steps_->Add("flush " + boost::uuids::to_string(sessionId) + (finalize ? " final" : ""));
  if (OnFlush) OnFlush(sessionId);
}

void FakeRefCountLogService::StopRefCountLogsProcessing() { steps_->Add("stop processing"); }

std::vector<RecordedRefChange> FakeRefCountLogService::Batches() {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<FakeRefCountLogService::StopOrResume> FakeRefCountLogService::StopsAndResumes() {
  std::lock_guard lock(mutex_);
  return stopsAndResumes_;
}

std::vector<uint64_t> FakeRefCountLogService::Resumed() {
  std::vector<uint64_t> ids;
  // Works on the copy that StopsAndResumes makes under the lock, and keeps call order and repeated
  // ids.
  for (const auto& call : StopsAndResumes()) {
    if (call.What == "resume") ids.push_back(call.DatastoreId);
  }
  return ids;
}

}  // namespace QorTest
