/*
 * Counts and per-datastore results change under one mutex, and readers get copies, never the live
 * map. The future tells whether the task is over; the finished flag or the stored failure tells
 * how it went.
 */
#include "server/simplefiles/integrity/IntegrityCheckProgress.h"

#include <chrono>

namespace QorCore {

IntegrityCheckProgress::Summary IntegrityCheckProgress::GetSummary() const {
  std::lock_guard lock(mutex_);
  Summary summary;
  summary.Total = total_;
  summary.Checked = checked_;
  summary.Finished = finished_.load();
  // Flags merge rather than add up: results 1, 4 and 4 give 5.
  for (const auto& [datastoreId, result] : results_) summary.ResultFlags |= static_cast<int32_t>(result);
  return summary;
}

std::map<uint64_t, IntegrityCheckResult> IntegrityCheckProgress::GetResults() const {
  std::lock_guard lock(mutex_);
  return std::map<uint64_t, IntegrityCheckResult>(results_.begin(), results_.end());
}

void IntegrityCheckProgress::CountChecked() {
  std::lock_guard lock(mutex_);
  ++checked_;
}

void IntegrityCheckProgress::RecordResult(uint64_t datastoreId, IntegrityCheckResult result, bool overwrite) {
  std::lock_guard lock(mutex_);
  if (overwrite) {
    results_.insert_or_assign(datastoreId, result);
  } else {
    // An existing entry stays: 4 arriving after 2 leaves 2.
    results_.emplace(datastoreId, result);
  }
}

void IntegrityCheckProgress::ClearResult(uint64_t datastoreId) {
  std::lock_guard lock(mutex_);
  results_.erase(datastoreId);
}

void IntegrityCheckProgress::MarkFinished() {
  std::lock_guard lock(mutex_);
  finished_.store(true);
}

void IntegrityCheckProgress::MarkFailed(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(failure);
}

std::exception_ptr IntegrityCheckProgress::GetFailure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool IntegrityCheckProgress::TaskEnded() const {
  // The zero wait polls without blocking. No future counts as ended, so a start that failed before
  // posting can be replaced.
  return !completion_.valid() || completion_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void IntegrityCheckProgress::WaitForTask() {
  // Unlike get, wait leaves the future valid for later TaskEnded calls.
  if (completion_.valid()) completion_.wait();
}

}  // namespace QorCore
