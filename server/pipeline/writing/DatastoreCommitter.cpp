#include "server/pipeline/writing/DatastoreCommitter.h"

#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace QorCore {

using QorLogger::LogService;
using QorLogger::LogSeverity;

DatastoreCommitter::DatastoreCommitter(size_t threads, size_t maxPending)
    : maxPending_(std::max<size_t>(maxPending, 1)), pool_(std::max<size_t>(threads, 1)) {}

// The pool's destructor then joins its threads.
DatastoreCommitter::~DatastoreCommitter() { Stop(); }

void DatastoreCommitter::Stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  idle_.wait(lock, [this] { return pending_ == 0; });
}

bool DatastoreCommitter::TrySubmit(std::function<void()> commit) {
  {
    std::lock_guard lock(mutex_);
    // Stopped: the writer commits in its own pass.
    if (stopped_) return false;
    if (pending_ >= maxPending_) {
      QOR_SYNC_POINT("DatastoreCommitter::Full");
      return false;
    }
    ++pending_;
    peak_ = std::max(peak_, pending_);
  }
  try {
    pool_.Post([this, commit = std::move(commit)] {
      try {
        commit();
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e, "A datastore commit failed");
      } catch (...) {
        QOR_LOG(LogService::DataWritingService, LogSeverity::Error, "Caught unidentified exception.");
      }
      Finished();
    });
  } catch (...) {
    Finished();
    throw;
  }
  return true;
}

void DatastoreCommitter::Finished() noexcept {
  std::lock_guard lock(mutex_);
  if (--pending_ == 0) idle_.notify_all();
}

size_t DatastoreCommitter::PendingCount() {
  std::lock_guard lock(mutex_);
  return pending_;
}

size_t DatastoreCommitter::PeakPendingCount() {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace QorCore
