#include "server/foundation/concurrency/SequencedSync.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <utility>

namespace QorMisc {

namespace {

// The failure a caller gets once the log failed: the log named, the first
// failure's first line quoted, its errno (or storage code) kept.
std::exception_ptr SequencedSyncLogFailure(const std::string& log, const std::exception_ptr& cause) {
  std::string text = "an unknown failure";
  int systemError = 0;
  QorDataStructs::QorErrorCodes code = QorDataStructs::QorFilesystemError;
  try {
    std::rethrow_exception(cause);
  } catch (const FilesystemException& e) {
    text = e.what();
    systemError = e.GetSystemError();
    code = e.GetErrorCode();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  text = text.substr(0, text.find('\n'));
  const std::string message = FormatString(
      "%s cannot be made durable until the service restarts: a sync of it failed (%s)", log, text);
  if (systemError != 0) return std::make_exception_ptr(FilesystemException(message, systemError));
  return std::make_exception_ptr(FilesystemException::OfStorage(message, code));
}

}  // namespace

SequencedSync::SequencedSync(std::string log, std::function<uint64_t()> completed, std::function<void()> sync)
    : log_(std::move(log)), completed_(std::move(completed)), sync_(std::move(sync)) {}

void SequencedSync::RecordFailure(std::exception_ptr failure) {
  if (!failure_) failure_ = SequencedSyncLogFailure(log_, failure);
}

void SequencedSync::Fail(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  RecordFailure(std::move(failure));
  ended_.notify_all();
}

std::exception_ptr SequencedSync::Failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

void SequencedSync::WaitDurable(uint64_t mark) {
  // synced_ stops growing at the failure: what it covers was durable before.
  if (mark == 0 || mark <= synced_.load()) return;
  std::unique_lock lock(mutex_);
  while (true) {
    if (mark <= synced_.load()) return;
    if (failure_) std::rethrow_exception(failure_);
    if (!syncing_) break;
    ++waiting_;
    ended_.wait(lock);
    --waiting_;
  }
  syncing_ = true;
  ++syncs_;
  lock.unlock();
  // Read before the sync begins: it covers at least this caller's mark.
  uint64_t covered = 0;
  std::exception_ptr failure;
  try {
    covered = completed_();
    sync_();
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  syncing_ = false;
  if (failure) {
    RecordFailure(failure);
  } else if (!failure_ && covered > synced_.load()) {
    // A failure recorded while it ran may have been a sync of the same file
    // whose error this one no longer saw: it proves nothing then.
    synced_.store(covered);
  }
  ended_.notify_all();
  // Without a failure the sync covered the mark (it was complete before).
  if (mark <= synced_.load() || !failure_) return;
  std::rethrow_exception(failure_);
}

uint64_t SequencedSync::SyncCount() {
  std::lock_guard lock(mutex_);
  return syncs_;
}

size_t SequencedSync::WaitingCount() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace QorMisc
