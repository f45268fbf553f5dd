#pragma once
// The record of one run of the datastore check: how many datastores it will
// visit (fixed before the run starts), how many it has checked, what it found
// per datastore, whether it has visited them all or why it could not, and the
// run's background task.
//
// The service keeps the current record; a start after the run's task ended
// puts a new one in its place. Readers hold it by shared ownership, so a
// record they read stays valid when it is replaced.
//
// Thread safety: any thread. The results, the checked count and the failure
// change under the record's mutex, and GetSummary reads all four values under
// it, so a summary is one consistent picture. SetTotal and SetCompletion belong to the
// starter, before and while the task is posted.

#include "server/simplefiles/integrity/IntegrityCheckResult.h"

#include <tsl/robin_map.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>

namespace QorCore {

class IntegrityCheckProgress {
 public:
  struct Summary {
    uint64_t Total = 0;
    uint64_t Checked = 0;
    bool Finished = false;
    // The OR of every datastore's result; 0 when none has one.
    int32_t ResultFlags = 0;
  };

  Summary GetSummary() const;
  // Each datastore's result, by datastore id.
  std::map<uint64_t, IntegrityCheckResult> GetResults() const;

  void SetTotal(uint64_t total) { total_ = total; }
  uint64_t GetTotal() const { return total_; }

  // One datastore's check has ended.
  void CountChecked();
  // The datastore's result; an existing one stays unless `overwrite`.
  void RecordResult(uint64_t datastoreId, IntegrityCheckResult result, bool overwrite);
  void ClearResult(uint64_t datastoreId);
  // The run has visited every datastore.
  void MarkFinished();
  bool IsFinished() const { return finished_.load(); }
  // The run ended without visiting every datastore, because of `failure`
  // (the first one recorded stays). Null while none is recorded.
  void MarkFailed(std::exception_ptr failure);
  std::exception_ptr GetFailure() const;

  void SetCompletion(std::future<void> completion) { completion_ = std::move(completion); }
  // True when no task was posted for the record, or its task has ended.
  bool TaskEnded() const;
  // Waits for the task, if any; its failure is not raised.
  void WaitForTask();

 private:
  uint64_t total_ = 0;
  mutable std::mutex mutex_;
  uint64_t checked_ = 0;
  tsl::robin_map<uint64_t, IntegrityCheckResult> results_;
  std::atomic<bool> finished_{false};
  std::exception_ptr failure_;
  std::future<void> completion_;
};

}  // namespace QorCore
