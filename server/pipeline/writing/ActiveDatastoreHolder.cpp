#include "server/pipeline/writing/ActiveDatastoreHolder.h"

#include "server/coordination/handles/DatastoreReadWriteLock.h"
#include "server/foundation/concurrency/ConcurrentSteps.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/SyncPoint.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace QorCore {

using QorLogger::LogService;
using QorLogger::LogSeverity;

template <typename T>
ActiveDatastoreHolder<T>::ActiveDatastoreHolder(uint64_t maximum,
                                                QorResourceLock::IQorResourceLockServiceClient& lockClient,
                                                IDatastoreFactory* datastoreFactory,
                                                IPendingDedupeCache* pendingDedupeCache,
                                                const QorRemoteCommon::WriteSession& session,
                                                ActiveDatastoreIndex* index)
    : lockClient_(&lockClient),
      datastoreFactory_(datastoreFactory),
      pendingDedupeCache_(pendingDedupeCache),
      index_(index),
      maximum_(maximum),
      session_(session) {}

template <typename T>
ActiveDatastoreHolder<T>::~ActiveDatastoreHolder() {
  // What is left (held by a writer, or failed to commit) leaves the index
  // with the holder: no lookup may reach a datastore nobody holds any more.
  QorMisc::OnScopeExit unindex([this] {
    if (index_ == nullptr) return;
    std::lock_guard lock(mutex_);
    for (const auto& [id, datastore] : active_) index_->Remove(id, datastore.get());
  });
  std::vector<DatastorePtr> idle;
  size_t active = 0;
  {
    std::lock_guard lock(mutex_);
    active = active_.size();
    idle.assign(idle_.begin(), idle_.end());
  }
  if (active == 0) return;
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%d active datastores for session %s detected on shutdown",
          static_cast<uint64_t>(active), boost::uuids::to_string(QorMisc::ToBoostUuid(session_.Id)));
  for (const auto& datastore : idle) {
    try {
      auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
      // A reader holds the datastore's read lock from its metadata to its
      // last data read, and a committed datastore refuses reads (54): the
      // commit waits for the readers. A lock that cannot be had does not
      // keep the records from being committed.
      QorResourceLock::DatastoreReadWriteLock writeLock(*lockClient_, IdOf(datastore), WriteLockRequester);
      std::unique_lock<QorResourceLock::DatastoreReadWriteLock> guard(writeLock, std::defer_lock);
      try {
        guard.lock();
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                          "Committing datastore %lld of session %s on shutdown without its write lock", IdOf(datastore),
                          boost::uuids::to_string(QorMisc::ToBoostUuid(session_.Id)));
      }
      CommitDatastore(datastore, metadata, nullptr);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e,
                        "Failed to commit datastore %lld of session %s on shutdown", IdOf(datastore),
                        boost::uuids::to_string(QorMisc::ToBoostUuid(session_.Id)));
    } catch (...) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Error,
              "Caught unidentified exception when committing datastore %lld of session %s on shutdown", IdOf(datastore),
              boost::uuids::to_string(QorMisc::ToBoostUuid(session_.Id)));
    }
  }
}

template <typename T>
std::shared_ptr<IActiveDatastore> ActiveDatastoreHolder<T>::GetDatastoreForWrite(uint64_t neededBytes) {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [this] { return !idle_.empty() || activeCount_.load() < maximum_.load(); });

  if (!idle_.empty()) {
    struct Candidate {
      uint64_t FreeSpace;
      typename std::list<DatastorePtr>::iterator Position;
    };
    std::vector<Candidate> fitting;
    std::vector<Candidate> all;
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      const uint64_t freeSpace = (*it)->GetFreeSpace();
      all.push_back({freeSpace, it});
      if (freeSpace >= neededBytes) fitting.push_back({freeSpace, it});
    }
    // Stable sorts: of equal candidates the one handed back earliest wins.
    typename std::list<DatastorePtr>::iterator chosen;
    if (!fitting.empty()) {
      std::stable_sort(fitting.begin(), fitting.end(),
                       [](const Candidate& a, const Candidate& b) { return a.FreeSpace < b.FreeSpace; });
      chosen = fitting.front().Position;
    } else {
      std::stable_sort(all.begin(), all.end(),
                       [](const Candidate& a, const Candidate& b) { return a.FreeSpace > b.FreeSpace; });
      chosen = all.front().Position;
    }
    DatastorePtr datastore = *chosen;
    idle_.erase(chosen);
    return datastore;
  }

  // The mutex stays held: the session's creations are serialised.
  DatastorePtr datastore(datastoreFactory_->CreateActiveDatastore(RecordKind, session_));
  QOR_ASSERT(datastore != nullptr);
  const uint64_t id = IdOf(datastore);
  active_.insert_or_assign(id, datastore);
  if (index_ != nullptr) {
    try {
      index_->Add(id, datastore);
    } catch (...) {
      active_.erase(id);
      throw;
    }
  }
  SetActiveCountLocked();
  return datastore;
}

template <typename T>
void ActiveDatastoreHolder<T>::ReleaseDatastore(std::shared_ptr<IActiveDatastore> datastore) {
  if (!datastore) return;
  const bool committed = HasCommitted(datastore);
  std::lock_guard lock(mutex_);
  if (committed) {
    ForgetLocked(datastore);
  } else {
    // A background commit that failed hands its datastore back here.
    StopCommittingLocked(datastore.get());
    const auto found = active_.find(IdOf(datastore));
    // Only this holder's datastores, each at most once.
    if (found != active_.end() && found->second == datastore &&
        std::find(idle_.begin(), idle_.end(), datastore) == idle_.end()) {
      idle_.push_back(std::move(datastore));
    }
  }
  condition_.notify_one();
}

template <typename T>
bool ActiveDatastoreHolder<T>::CommitDurably(const DatastorePtr& datastore, QorDataStructs::DatastoreMetadata& metadata,
                                             std::exception_ptr& failure) {
  // The commit's syncs run under no lock of the holder: the datastore itself
  // decides which references added meanwhile its committed metadata holds.
  try {
    std::vector<uint8_t> scratch;
    datastore->Commit(scratch, metadata);
    return true;
  } catch (...) {
    failure = std::current_exception();
  }
  // A commit that failed late may still have finished the datastore.
  return HasCommitted(datastore);
}

template <typename T>
void ActiveDatastoreHolder<T>::RemovePendingKeys(const QorDataStructs::DatastoreMetadata& metadata,
                                                 std::exception_ptr& failure) {
  if (pendingDedupeCache_ == nullptr) return;
  try {
    pendingDedupeCache_->ExecuteUnderLock(
        [&] { pendingDedupeCache_->RemoveDatastoreRecords(metadata, QorMisc::ToBoostUuid(session_.Id)); });
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

template <typename T>
void ActiveDatastoreHolder<T>::CommitDatastore(std::shared_ptr<IActiveDatastore> datastore,
                                               std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                               const DatastoreCommittedCallback& onCommitted) {
  QOR_ASSERT(datastore != nullptr);
  if (!metadata) metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  std::exception_ptr failure;
  const bool finished = CommitDurably(datastore, *metadata, failure);
  if (!finished) std::rethrow_exception(failure);
  const bool whole = !failure;
  // Durable now: the keys reach the dedupe cache before they leave the
  // pending one, and the datastore leaves the holder last, so a lookup of
  // the session finds each key in one of the two (or the datastore
  // committed) at every moment.
  if (onCommitted) {
    try {
      onCommitted(datastore, metadata);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (whole) RemovePendingKeys(*metadata, failure);
  Forget(datastore);
  if (failure) std::rethrow_exception(failure);
}

template <typename T>
void ActiveDatastoreHolder<T>::CommitClaimed(const DatastorePtr& datastore,
                                             const DatastoreCommittedCallback& onCommitted, bool removeKeys,
                                             const std::function<void()>& whenDurable,
                                             std::exception_ptr* whenDurableFailure, bool* whenDurableRan) {
  auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  QorResourceLock::DatastoreReadWriteLock writeLock(*lockClient_, IdOf(datastore), WriteLockRequester);
  bool committed = false;
  try {
    std::unique_lock<QorResourceLock::DatastoreReadWriteLock> guard(writeLock);
    std::exception_ptr failure;
    committed = CommitDurably(datastore, *metadata, failure);
    if (!committed) std::rethrow_exception(failure);
    // A commit that failed late has stored the datastore all the same: as in
    // CommitDatastore, its registration and keys still go out (a datastore
    // missing from the registry escapes the integrity check, and its keys
    // would never dedupe), while its failure is the one raised.
    const bool whole = !failure;
    // As in CommitDatastore: dedupe cache, then the pending cache, then the
    // holder.
    auto committedSteps = [&] {
      if (!onCommitted) return;
      try {
        onCommitted(datastore, metadata);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    };
    if (whenDurable && whole) {
      // The records are durable now: what waits for that alone (a deduped
      // file's index) need not wait for the bookkeeping as well.
      QOR_ASSERT(whenDurableFailure != nullptr && whenDurableRan != nullptr);
      *whenDurableRan = true;
      QorMisc::Concurrency::ConcurrentSteps::Run({committedSteps, [&] {
                                                    try {
                                                      whenDurable();
                                                    } catch (...) {
                                                      *whenDurableFailure = std::current_exception();
                                                    }
                                                  }});
    } else {
      committedSteps();
    }
    if (removeKeys && whole) RemovePendingKeys(*metadata, failure);
    Forget(datastore);
    if (failure) std::rethrow_exception(failure);
  } catch (...) {
    if (!committed) ReturnToIdle(datastore);
    throw;
  }
}

template <typename T>
void ActiveDatastoreHolder<T>::Flush(const DatastoreCommittedCallback& onCommitted) {
  FlushThen(onCommitted, nullptr);
}

template <typename T>
void ActiveDatastoreHolder<T>::FlushThen(const DatastoreCommittedCallback& onCommitted,
                                         const std::function<void()>& whenDurable) {
  // The idle datastores this flush claims, given up last: until then another
  // flush of the session (the shutdown's beside a session's own, or beside a
  // retirement) waits, for it must not report the session durable while one
  // of them is still being committed here (and may fail to).
  size_t claimedCount = 0;
  QorMisc::OnScopeExit giveUpClaims([this, &claimedCount] {
    if (claimedCount == 0) return;
    std::lock_guard lock(mutex_);
    flushCommits_ -= claimedCount;
    commitsEnded_.notify_all();
  });
  // Run last but for the above: the session's pending keys go and every
  // writer wakes whatever happens below.
  QorMisc::OnScopeExit dropSession([this] {
    if (pendingDedupeCache_ != nullptr) pendingDedupeCache_->RemoveSession(QorMisc::ToBoostUuid(session_.Id));
  });
  QorMisc::OnScopeExit wakeWriters([this] {
    std::lock_guard lock(mutex_);
    condition_.notify_all();
  });

  // Background commits first: what a writer of the session handed over must
  // be durable (or its failure known) before the flush returns, and a
  // datastore whose commit failed is idle again, to be tried once more.
  std::exception_ptr background;
  std::vector<DatastorePtr> claimed;
  {
    std::unique_lock lock(mutex_);
    if (unfinishedCommits_ > 0 || flushCommits_ > 0) {
      QOR_SYNC_POINT("ActiveDatastoreHolder::WaitsForBackgroundCommits");
    }
    // A stale datastore being committed, or one another flush claimed, is
    // off the idle list: the flush must not report the session durable
    // before its commit has ended (a failed one is idle again then, and
    // committed below).
    commitsEnded_.wait(lock, [this] { return unfinishedCommits_ == 0 && staleCommits_ == 0 && flushCommits_ == 0; });
    background = std::exchange(backgroundFailure_, nullptr);
    claimed.assign(idle_.begin(), idle_.end());
    idle_.clear();
    flushCommits_ += claimed.size();
    claimedCount = claimed.size();
  }

  std::exception_ptr kept;
  std::exception_ptr durableFailure;
  bool durableRan = false;
  for (size_t i = 0; i < claimed.size(); ++i) {
    const DatastorePtr& datastore = claimed[i];
    const uint32_t number = datastore->GetDatastoreId().DatastoreNumber;
    auto giveBackTheRest = [&] {
      for (size_t j = i + 1; j < claimed.size(); ++j) ReturnToIdle(claimed[j]);
    };
    // Only the last commit can make every record durable, and only when
    // nothing failed before it: the step must never follow a record that
    // is not durable.
    const bool last = i + 1 == claimed.size();
    const std::function<void()> noStep;
    const std::function<void()>& step = last && !kept && !background ? whenDurable : noStep;
    try {
      CommitClaimed(datastore, onCommitted, false, step, &durableFailure, &durableRan);
    } catch (const QorMisc::QorException& e) {
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e,
                        "Failed to commit datastore id %d with error %d", number,
                        static_cast<uint64_t>(e.GetErrorCode()));
      kept = std::current_exception();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e, "Failed to commit datastore id %d",
                        number);
      giveBackTheRest();
      throw;
    } catch (...) {
      QOR_LOG(LogService::DataWritingService, LogSeverity::Error,
              "Caught unidentified exception when flushing datastore id %d", number);
      giveBackTheRest();
      throw;
    }
  }
  if (kept) std::rethrow_exception(kept);
  // Records the writers were told were written did not become durable then:
  // the flush must not report success, even when the retry above committed
  // them.
  if (background) std::rethrow_exception(background);
  // Nothing was idle (or the last commit was not whole, which threw above):
  // every record is durable already.
  if (whenDurable && !durableRan) whenDurable();
  if (durableFailure) std::rethrow_exception(durableFailure);
}

template <typename T>
void ActiveDatastoreHolder<T>::BeginBackgroundCommit(const std::shared_ptr<IActiveDatastore>& datastore) {
  QOR_ASSERT(datastore != nullptr);
  std::lock_guard lock(mutex_);
  // Only this holder's datastores count, each once.
  const auto found = active_.find(IdOf(datastore));
  if (found != active_.end() && found->second == datastore &&
      std::find(committing_.begin(), committing_.end(), datastore.get()) == committing_.end()) {
    committing_.push_back(datastore.get());
  }
  ++unfinishedCommits_;
  SetActiveCountLocked();
  // One datastore fewer counts against the maximum.
  condition_.notify_one();
}

template <typename T>
void ActiveDatastoreHolder<T>::EndBackgroundCommit(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  if (unfinishedCommits_ > 0) --unfinishedCommits_;
  if (failure) backgroundFailure_ = std::move(failure);
  commitsEnded_.notify_all();
}

template <typename T>
std::exception_ptr ActiveDatastoreHolder<T>::KeptBackgroundFailure() {
  std::lock_guard lock(mutex_);
  return backgroundFailure_;
}

template <typename T>
void ActiveDatastoreHolder<T>::SampleUsage() {
  std::lock_guard lock(mutex_);
  sampleSum_.fetch_add(idle_.size());
  sampleCount_.fetch_add(1);
}

template <typename T>
void ActiveDatastoreHolder<T>::CommitStaleDatastores(const DatastoreCommittedCallback& onCommitted) {
  std::vector<DatastorePtr> stale;
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->IsStale()) {
        stale.push_back(*it);
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    staleCommits_ += stale.size();
  }
  for (const auto& datastore : stale) {
    QorMisc::OnScopeExit done([this] {
      std::lock_guard lock(mutex_);
      --staleCommits_;
      commitsEnded_.notify_all();
    });
    const uint64_t id = IdOf(datastore);
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
            "Datastore %lld is stale and will be committed to prevent data corruption", id);
    try {
      CommitClaimed(datastore, onCommitted, true);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e, "Failed to commit stale datastore %lld",
                        id);
    } catch (...) {
      QOR_LOG(LogService::DataWritingService, LogSeverity::Error,
              "Caught unidentified exception when committing stale datastore %lld", id);
    }
  }
}

template <typename T>
uint64_t ActiveDatastoreHolder<T>::GetAverageUsage() {
  const uint64_t count = sampleCount_.load();
  return count == 0 ? 0 : sampleSum_.load() / count;
}

template <typename T>
uint64_t ActiveDatastoreHolder<T>::GetMaxActiveDatastores() {
  return maximum_.load();
}

template <typename T>
void ActiveDatastoreHolder<T>::SetMaxActiveDatastores(uint64_t maximum) {
  // The write-session set lowers the maxima of every session under its own
  // mutex when a session starts: waiting here for a holder that creates a
  // datastore (file creation, a registry write) would stall every session's
  // lookups behind that I/O. Only a larger maximum lets a writer on: taking
  // the mutex after the store, a writer has either seen the new maximum or
  // is already waiting for the notification.
  const uint64_t previous = maximum_.exchange(maximum);
  if (previous >= maximum) return;
  { std::lock_guard lock(mutex_); }
  condition_.notify_all();
}

template <typename T>
std::shared_ptr<IActiveDatastore> ActiveDatastoreHolder<T>::GetActiveDatastore(const uint64_t& datastoreId) {
  std::lock_guard lock(mutex_);
  const auto found = active_.find(datastoreId);
  return found == active_.end() ? nullptr : found->second;
}

template <typename T>
size_t ActiveDatastoreHolder<T>::GetIdleCount() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

template <typename T>
size_t ActiveDatastoreHolder<T>::GetBackgroundCommitsCount() {
  std::lock_guard lock(mutex_);
  return unfinishedCommits_;
}

template <typename T>
void ActiveDatastoreHolder<T>::StopCommittingLocked(const IActiveDatastore* datastore) {
  const auto found = std::find(committing_.begin(), committing_.end(), datastore);
  if (found != committing_.end()) committing_.erase(found);
  SetActiveCountLocked();
}

template <typename T>
void ActiveDatastoreHolder<T>::SetActiveCountLocked() {
  // Every datastore in a background commit is in the map.
  activeCount_.store(active_.size() - committing_.size());
}

template <typename T>
void ActiveDatastoreHolder<T>::Forget(const DatastorePtr& datastore) {
  std::lock_guard lock(mutex_);
  ForgetLocked(datastore);
  condition_.notify_one();
}

template <typename T>
void ActiveDatastoreHolder<T>::ForgetLocked(const DatastorePtr& datastore) {
  const uint64_t id = IdOf(datastore);
  const auto found = active_.find(id);
  if (found != active_.end() && found->second == datastore) {
    active_.erase(found);
    if (index_ != nullptr) index_->Remove(id, datastore.get());
  }
  idle_.remove(datastore);
  StopCommittingLocked(datastore.get());
}

template <typename T>
void ActiveDatastoreHolder<T>::ReturnToIdle(const DatastorePtr& datastore) {
  try {
    ReleaseDatastore(datastore);
  } catch (...) {
    // Only allocation can fail here; the datastore then stays active and is
    // found again by the holder's end.
  }
}

template <typename T>
bool ActiveDatastoreHolder<T>::HasCommitted(const DatastorePtr& datastore) {
  try {
    return datastore->IsCommitted();
  } catch (...) {
    return false;
  }
}

template class ActiveDatastoreHolder<QorDataStructs::QorRecordMetadata>;
template class ActiveDatastoreHolder<QorDataStructs::QorUglyRecordMetadata>;

}  // namespace QorCore
