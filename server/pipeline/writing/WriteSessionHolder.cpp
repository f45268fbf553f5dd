#include "server/pipeline/writing/WriteSessionHolder.h"

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordRawMetadata.h"
#include "server/coordination/handles/DatastoreReadWriteLock.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/concurrency/ConcurrentSteps.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/foundation/stats/IWriteSessionStatService.h"
#include "server/pipeline/writing/CommittedDatastoreStatistics.h"
#include "server/simplefiles/registry/FileSystemObject.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/workitems/DedupeRecords.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace QorCore {

using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

bool WriteSessionHolderHasCommitted(const std::shared_ptr<IActiveDatastore>& datastore) {
  try {
    return datastore->IsCommitted();
  } catch (...) {
    return false;
  }
}

// Runs `step` and keeps its failure when none was kept before.
template <typename Step>
void WriteSessionHolderTryStep(std::exception_ptr& failure, Step&& step) {
  try {
    step();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

}  // namespace

// One session's entry. Guarded by the sessions mutex, except Holder and
// Locker, which are set once under it and then read by whoever holds the
// entry.
class WriteSessionHolder::Session {
 public:
  explicit Session(const QorRemoteCommon::WriteSession& value) : Value(value) {}

  const QorRemoteCommon::WriteSession Value;
  HolderPtr Holder;
  std::shared_ptr<ReadWriteLock> Locker;
  // Uses taken or awaited through UseSession.
  uint64_t Users = 0;
  bool Retiring = false;
  // In the map (and so in byLastUse_ at LastUsePosition).
  bool Mapped = false;
  int64_t LastUseNanoseconds = 0;
  std::list<Session*>::iterator LastUsePosition;
};

WriteSessionHolder::SessionUse::SessionUse(SessionUse&& other) noexcept
    : owner_(other.owner_),
      entry_(std::move(other.entry_)),
      read_(std::move(other.read_)),
      write_(std::move(other.write_)) {
  other.owner_ = nullptr;
}

WriteSessionHolder::SessionUse::~SessionUse() { Release(); }

void WriteSessionHolder::SessionUse::Release() noexcept {
  // The hold goes first: a retirement may claim the session as soon as it
  // is counted unused.
  read_ = ReadWriteLock::ReadGuard();
  write_ = ReadWriteLock::WriteGuard();
  if (owner_ != nullptr && entry_) owner_->EndUse(entry_);
  entry_.reset();
  owner_ = nullptr;
}

WriteSessionHolder::WriteSessionHolder(uint64_t budget, const WriteSessionServices& services)
    : WriteSessionHolder(budget, services, Limits{}) {}

WriteSessionHolder::WriteSessionHolder(uint64_t budget, const WriteSessionServices& services, const Limits& limits,
                                       QorMisc::IMonotonicClock& clock)
    : budget_(budget == 0 ? 1 : budget),
      limits_(limits),
      clock_(clock),
      services_(services),
      committer_(std::make_unique<DatastoreCommitter>(limits.CommitThreads, limits.MaxPendingCommits)) {
  if (services_.Scheduler != nullptr) {
    samplingCall_ = services_.Scheduler->Schedule([this] { SampleSessionsUsage(); }, SamplingIntervalMilliseconds);
    rebalancingCall_ =
        services_.Scheduler->Schedule([this] { RebalanceMaxActiveDatastores(); }, RebalancingIntervalMilliseconds);
  }
}

WriteSessionHolder::~WriteSessionHolder() {
  // Cancel waits for a run in progress: nothing runs on the maps below once
  // these return.
  if (samplingCall_) services_.Scheduler->Cancel(*samplingCall_);
  if (rebalancingCall_) services_.Scheduler->Cancel(*rebalancingCall_);
  samplingCall_.reset();
  rebalancingCall_.reset();
  // Every background commit runs to its end while what it uses lives.
  committer_.reset();
  // Holders may commit their idle datastores when they go; they do so without
  // any of this set's mutexes held.
  SessionsMap sessions;
  {
    std::lock_guard lock(sessionsMutex_);
    sessions.swap(sessions_);
    byLastUse_.clear();
    for (auto& [session, entry] : sessions) entry->Mapped = false;
  }
  sessions.clear();
}

WriteSessionHolder::SessionPtr WriteSessionHolder::FindLocked(const QorRemoteCommon::WriteSession& session) const {
  const auto found = sessions_.find(session);
  return found == sessions_.end() ? nullptr : found->second;
}

WriteSessionHolder::Session& WriteSessionHolder::FindOrCreateLocked(const QorRemoteCommon::WriteSession& session) {
  if (const auto found = sessions_.find(session); found != sessions_.end()) return *found->second;
  auto entry = std::make_shared<Session>(session);
  byLastUse_.push_back(entry.get());
  try {
    sessions_.emplace(session, entry);
  } catch (...) {
    byLastUse_.pop_back();
    throw;
  }
  entry->LastUsePosition = std::prev(byLastUse_.end());
  entry->Mapped = true;
  entry->LastUseNanoseconds = clock_.NowNanoseconds();
  return *entry;
}

void WriteSessionHolder::TouchLocked(Session& entry) {
  entry.LastUseNanoseconds = clock_.NowNanoseconds();
  if (entry.Mapped) byLastUse_.splice(byLastUse_.end(), byLastUse_, entry.LastUsePosition);
}

WriteSessionHolder::SessionPtr WriteSessionHolder::EraseLocked(const QorRemoteCommon::WriteSession& session) {
  const auto found = sessions_.find(session);
  if (found == sessions_.end()) return nullptr;
  SessionPtr entry = found->second;
  byLastUse_.erase(entry->LastUsePosition);
  entry->Mapped = false;
  sessions_.erase(found);
  return entry;
}

std::shared_ptr<IActiveDatastoreHolder> WriteSessionHolder::GetDatastoreHolder(
    const QorRemoteCommon::WriteSession& session, bool create, const ActiveDatastoreHolderFactory& factory) {
  std::lock_guard lock(sessionsMutex_);
  SessionPtr existing = FindLocked(session);
  if (existing && existing->Holder) return existing->Holder;
  if (!create) throw QorMisc::ArgumentException("session");
  const uint64_t maximum = GetInitialMaxActiveDatastores();
  HolderPtr holder = factory(maximum, services_.Locks, &services_.Datastores, session, &index_);
  QOR_ASSERT(holder != nullptr);
  FindOrCreateLocked(session).Holder = holder;
  return holder;
}

WriteSessionHolder::SessionUse WriteSessionHolder::UseSession(const QorRemoteCommon::WriteSession& session,
                                                              bool exclusive) {
  // A retirement that fails keeps its session: the new one then goes past
  // the bound rather than wait or try again.
  bool mayRetire = true;
  for (;;) {
    SessionPtr entry;
    {
      std::unique_lock lock(sessionsMutex_);
      for (;;) {
        entry = FindLocked(session);
        if (entry && entry->Retiring) {
          QOR_SYNC_POINT("WriteSessionHolder::WaitsForRetirement");
          retirementEnded_.wait(lock);
          continue;
        }
        if (entry) break;
        // A new session: make room first when the bound is reached.
        if (SessionPtr victim = mayRetire ? ClaimForRetirementLocked(true) : nullptr) {
          lock.unlock();
          mayRetire = Retire(victim);
          lock.lock();
          continue;
        }
        FindOrCreateLocked(session);
        entry = FindLocked(session);
        break;
      }
      if (!entry->Locker) entry->Locker = std::make_shared<ReadWriteLock>();
      ++entry->Users;
      TouchLocked(*entry);
    }
    SessionUse use(this, entry);
    if (exclusive) {
      use.write_ = entry->Locker->LockExclusive();
    } else {
      use.read_ = entry->Locker->LockShared();
    }
    {
      std::lock_guard lock(sessionsMutex_);
      if (entry->Mapped) return use;
    }
    // The session ended (a finalizing flush) while this use waited: start
    // again on a new entry, so that every use of the session shares one
    // locker.
  }
}

void WriteSessionHolder::EndUse(const SessionPtr& entry) noexcept {
  std::lock_guard lock(sessionsMutex_);
  if (entry->Users > 0) --entry->Users;
  TouchLocked(*entry);
}

WriteSessionHolder::SessionPtr WriteSessionHolder::ClaimForRetirementLocked(bool forRoom) {
  const size_t count = sessions_.size();
  const bool overBound =
      limits_.MaxSessions != 0 && (forRoom ? count >= limits_.MaxSessions : count > limits_.MaxSessions);
  if (forRoom && !overBound) return nullptr;
  const int64_t now = clock_.NowNanoseconds();
  const int64_t idle = static_cast<int64_t>(limits_.IdleMilliseconds) * 1'000'000;
  for (Session* candidate : byLastUse_) {
    if (candidate->Users != 0 || candidate->Retiring) continue;
    // The least recently used one nobody uses: no later one is older.
    const bool tooOld = limits_.IdleMilliseconds != 0 && now - candidate->LastUseNanoseconds >= idle;
    if (!overBound && !tooOld) return nullptr;
    candidate->Retiring = true;
    return FindLocked(candidate->Value);
  }
  return nullptr;
}

void WriteSessionHolder::RetireSessions() {
  for (;;) {
    SessionPtr victim;
    {
      std::lock_guard lock(sessionsMutex_);
      victim = ClaimForRetirementLocked(false);
    }
    // A failed one stays for the next run.
    if (!victim || !Retire(victim)) return;
  }
}

bool WriteSessionHolder::Retire(const SessionPtr& entry) {
  QOR_SYNC_POINT("WriteSessionHolder::Retiring");
  const std::string id = boost::uuids::to_string(QorMisc::ToBoostUuid(entry->Value.Id));
  // Nobody counted holds the locker; the exclusive hold keeps out anything
  // that took it directly.
  ReadWriteLock::WriteGuard exclusive;
  std::exception_ptr failure;
  try {
    if (entry->Locker) exclusive = entry->Locker->LockExclusive();
    if (entry->Holder) {
      entry->Holder->Flush([this](std::shared_ptr<IActiveDatastore> datastore,
                                  std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) {
        RunPostCommitSteps(datastore, metadata, nullptr, true);
      });
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, *QorMisc::ToQorException(failure),
                      "Idle write session %s could not be retired; it stays", id);
  } else {
    // Reference changes it made in committed datastores are durable, as its
    // own flush would have made them; a failure keeps them due for the next
    // sync of their files.
    try {
      services_.Datastores.SyncSessionChanges(entry->Value);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Warning, e,
                        "Reference changes of retired write session %s stay due", id);
    }
    if (services_.Statistics != nullptr) {
      if (auto* statistics = services_.Statistics->GetWriteSessionStatService()) {
        statistics->TakeWriteSessionStats(QorMisc::ToBoostUuid(entry->Value.Id));
      }
    }
  }
  SessionPtr erased;
  {
    std::lock_guard lock(sessionsMutex_);
    entry->Retiring = false;
    if (!failure && entry->Mapped) {
      erased = EraseLocked(entry->Value);
    } else {
      TouchLocked(*entry);
    }
    retirementEnded_.notify_all();
  }
  if (erased) {
    ++retired_;
    QOR_LOG(LogService::DataWritingService, LogSeverity::Debug, "Write session %s retired", id);
  }
  exclusive = ReadWriteLock::WriteGuard();
  // The holder goes here, outside every mutex of the set.
  return !failure;
}

uint64_t WriteSessionHolder::GetInitialMaxActiveDatastores() {
  std::vector<HolderPtr> holders;
  holders.reserve(sessions_.size());
  for (const auto& [session, entry] : sessions_) {
    if (entry->Holder) holders.push_back(entry->Holder);
  }
  if (holders.empty()) return budget_;

  uint64_t total = 0;
  for (const auto& holder : holders) total += holder->GetMaxActiveDatastores();
  if (total < budget_) return budget_ - total;

  uint64_t reclaimed = 0;
  for (const auto& holder : holders) {
    const uint64_t idle = holder->GetAverageUsage();
    const uint64_t maximum = holder->GetMaxActiveDatastores();
    if (idle > 0 && maximum > idle) {
      holder->SetMaxActiveDatastores(maximum - idle);
      reclaimed += idle;
    }
  }
  if (reclaimed > 0) return reclaimed;

  std::vector<std::pair<uint64_t, HolderPtr>> byMaximum;
  for (const auto& holder : holders) byMaximum.emplace_back(holder->GetMaxActiveDatastores(), holder);
  std::sort(byMaximum.begin(), byMaximum.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  uint64_t taken = 0;
  for (const auto& [maximum, holder] : byMaximum) {
    if (maximum > 1) {
      holder->SetMaxActiveDatastores(maximum - 1);
      if (++taken == 2) break;
    }
  }
  return taken == 0 ? 1 : taken;
}

WriteSessionHolder::HolderPtr WriteSessionHolder::FindHolder(const QorRemoteCommon::WriteSession& session) {
  std::lock_guard lock(sessionsMutex_);
  const SessionPtr entry = FindLocked(session);
  return entry ? entry->Holder : nullptr;
}

std::vector<std::pair<QorRemoteCommon::WriteSession, WriteSessionHolder::HolderPtr>>
WriteSessionHolder::SnapshotHolders() {
  std::lock_guard lock(sessionsMutex_);
  std::vector<std::pair<QorRemoteCommon::WriteSession, HolderPtr>> snapshot;
  snapshot.reserve(sessions_.size());
  for (const auto& [session, entry] : sessions_) {
    if (entry->Holder) snapshot.emplace_back(session, entry->Holder);
  }
  return snapshot;
}

void WriteSessionHolder::CommitDatastore(std::shared_ptr<IActiveDatastore> datastore,
                                         std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                         const QorRemoteCommon::WriteSession& session) {
  HolderPtr holder = FindHolder(session);
  if (!holder) throw QorMisc::ArgumentException("session");
  if (!metadata) metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  if (std::exception_ptr late = CommitThroughHolder(*holder, datastore, metadata, false)) std::rethrow_exception(late);
}

std::exception_ptr WriteSessionHolder::CommitThroughHolder(IActiveDatastoreHolder& holder,
                                                           const std::shared_ptr<IActiveDatastore>& datastore,
                                                           std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                                           bool cacheAndCount) {
  std::exception_ptr late;
  bool stepsRan = false;
  try {
    // The keys reach the dedupe cache inside the holder's commit, before they
    // leave the session's pending ones and the datastore the holder.
    holder.CommitDatastore(datastore, metadata,
                           [&](std::shared_ptr<IActiveDatastore> committed,
                               std::shared_ptr<QorDataStructs::DatastoreMetadata> committedMetadata) {
                             stepsRan = true;
                             RunPostCommitSteps(committed, committedMetadata, nullptr, cacheAndCount);
                           });
  } catch (...) {
    if (!WriteSessionHolderHasCommitted(datastore)) throw;
    late = std::current_exception();
  }
  // The datastore has committed: its registration and keys must not be lost
  // to a failure of the holder's own housekeeping.
  if (!stepsRan) {
    WriteSessionHolderTryStep(late, [&] { RunPostCommitSteps(datastore, metadata, nullptr, cacheAndCount); });
  }
  return late;
}

void WriteSessionHolder::CommitDatastoreInBackground(std::shared_ptr<IActiveDatastore> datastore,
                                                     const QorRemoteCommon::WriteSession& session) {
  QOR_ASSERT(datastore != nullptr);
  HolderPtr holder = FindHolder(session);
  if (!holder) throw QorMisc::ArgumentException("session");
  holder->BeginBackgroundCommit(datastore);
  bool queued = false;
  try {
    queued = committer_->TrySubmit([this, holder, datastore] { RunBackgroundCommit(holder, datastore); });
  } catch (...) {
    // Not queued: the datastore is the caller's again, to hand back.
    holder->ReleaseDatastore(datastore);
    holder->EndBackgroundCommit(nullptr);
    throw;
  }
  // The committer has its most pending: the writer commits it itself, with
  // the same outcome as on the committer.
  if (!queued) RunBackgroundCommit(holder, datastore);
}

void WriteSessionHolder::RunBackgroundCommit(const HolderPtr& holder,
                                             const std::shared_ptr<IActiveDatastore>& datastore) noexcept {
  QOR_SYNC_POINT("WriteSessionHolder::BackgroundCommit");
  std::exception_ptr failure;
  uint64_t id = 0;
  try {
    id = datastore->GetDatastoreId().ToUInt64();
    // Held to the last post-commit step: a reference change waits for it and
    // then finds the committed metadata in the cache, never a stale entry put
    // there after it.
    QorResourceLock::DatastoreReadWriteLock writeLock(services_.Locks, id, WriteLockRequester);
    std::unique_lock<QorResourceLock::DatastoreReadWriteLock> guard(writeLock);
    auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
    if (std::exception_ptr late = CommitThroughHolder(*holder, datastore, metadata, true)) {
      // Durable all the same, as for a commit in the writer's pass.
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, *QorMisc::ToQorException(late),
                        "Datastore %lld has been committed, but a step after its commit failed", id);
    }
  } catch (...) {
    failure = std::current_exception();
    QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, *QorMisc::ToQorException(failure),
                      "Background commit of datastore %lld failed; the session's flush tries it again", id);
    try {
      holder->ReleaseDatastore(datastore);
    } catch (...) {
      // Only allocation can fail there; the datastore then stays active and
      // the holder's end finds it.
    }
  }
  try {
    holder->EndBackgroundCommit(failure);
  } catch (...) {
  }
}

void WriteSessionHolder::ReleaseDatastore(std::shared_ptr<IActiveDatastore> datastore,
                                          const QorRemoteCommon::WriteSession& session) {
  HolderPtr holder = FindHolder(session);
  if (!holder) throw QorMisc::ArgumentException("session");
  holder->ReleaseDatastore(std::move(datastore));
}

void WriteSessionHolder::Flush(const QorRemoteCommon::WriteSession& session, bool removeSession,
                               const DatastoreCommittedCallback& onCommitted,
                               const std::function<void()>& whenDurable) {
  // The references the session added to committed datastores (the keys it
  // matched) are patched into their metadata in place and last only once
  // synced. What the flush reports durable may name those records (a
  // deduped file's index, which its step makes durable, most of all when
  // every key matched and the session wrote nothing): they are synced once
  // the commits are whole, before the step.
  const std::function<void()> durable = [&] {
    if (!session.IsNone()) services_.Datastores.SyncSessionChanges(session);
    if (whenDurable) whenDurable();
  };
  HolderPtr holder = FindHolder(session);
  if (!holder) {
    durable();
    return;
  }
  holder->FlushThen(
      [this, &onCommitted](std::shared_ptr<IActiveDatastore> datastore,
                           std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) {
        RunPostCommitSteps(datastore, metadata, onCommitted, false);
      },
      durable);
  // Only a flush that made everything durable ends the session: after a
  // failed one its datastores stay idle for the next flush (or its
  // retirement), which must not find the session gone and report success.
  if (removeSession) RemoveDatastoreHolder(session);
}

void WriteSessionHolder::FlushAll() {
  std::vector<std::shared_ptr<QorMisc::QorException>> failures;
  for (const auto& [session, holder] : SnapshotHolders()) {
    // Counted as a use, so that no retirement claims the session while it is
    // flushed. A retirement under way has taken the session's idle
    // datastores off the list, where this flush would not find them: it is
    // waited for, and a session it retired is flushed already.
    SessionPtr entry;
    {
      std::unique_lock lock(sessionsMutex_);
      for (;;) {
        entry = FindLocked(session);
        if (!entry || !entry->Retiring) break;
        QOR_SYNC_POINT("WriteSessionHolder::WaitsForRetirement");
        retirementEnded_.wait(lock);
      }
      if (!entry || entry->Holder != holder) continue;
      ++entry->Users;
    }
    SessionUse use(this, entry);
    try {
      holder->Flush([this](std::shared_ptr<IActiveDatastore> datastore,
                           std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) {
        RunPostCommitSteps(datastore, metadata, nullptr, true);
      });
    } catch (...) {
      failures.push_back(QorMisc::ToQorException(std::current_exception()));
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, *failures.back(),
                        "Failed to flush session %s", boost::uuids::to_string(QorMisc::ToBoostUuid(session.Id)));
      continue;
    }
    // The holder leaves the entry while the use still keeps retirements off
    // it; the snapshot keeps the holder until it is outside the mutex.
    SessionPtr erased;
    {
      std::lock_guard lock(sessionsMutex_);
      if (entry->Mapped && entry->Holder == holder) {
        entry->Holder = nullptr;
        if (!entry->Locker) erased = EraseLocked(session);
      }
    }
  }
  if (!failures.empty()) throw QorMisc::AggregateException(std::move(failures));
}

std::shared_ptr<ReadWriteLock> WriteSessionHolder::GetFlushLocker(const QorRemoteCommon::WriteSession& session) {
  std::lock_guard lock(sessionsMutex_);
  Session& entry = FindOrCreateLocked(session);
  if (!entry.Locker) entry.Locker = std::make_shared<ReadWriteLock>();
  std::shared_ptr<ReadWriteLock> locker = entry.Locker;
  QOR_ASSERT(locker.get() != nullptr);
  return locker;
}

void WriteSessionHolder::RemoveDatastoreHolder(const QorRemoteCommon::WriteSession& session) {
  SessionPtr removed;
  {
    std::lock_guard lock(sessionsMutex_);
    removed = EraseLocked(session);
  }
  if (!removed || !removed->Holder) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "DS holder for session %s has not been found",
            boost::uuids::to_string(QorMisc::ToBoostUuid(session.Id)));
  }
  if (!removed || !removed->Locker) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Flush locker for session %s has not been found",
            boost::uuids::to_string(QorMisc::ToBoostUuid(session.Id)));
  }
  // The holder goes (and may commit what is idle) outside the sessions mutex.
}

std::shared_ptr<IActiveDatastore> WriteSessionHolder::FindActiveDatastore(
    const QorDataStructs::QorDatastoreId& datastoreId) {
  return index_.Find(datastoreId.ToUInt64());
}

std::shared_ptr<IActiveDatastore> WriteSessionHolder::GetActiveDatastore(
    const QorDataStructs::QorDatastoreId& datastoreId, const QorRemoteCommon::WriteSession& session) {
  const HolderPtr holder = FindHolder(session);
  return holder ? holder->GetActiveDatastore(datastoreId.ToUInt64()) : nullptr;
}

void WriteSessionHolder::SampleSessionsUsage() {
  // Holders sample under their own mutex only; the sessions mutex is held
  // just for the copy.
  for (const auto& [session, holder] : SnapshotHolders()) holder->SampleUsage();
  RetireSessions();
  DropIdleStatistics();
}

void WriteSessionHolder::DropIdleStatistics() {
  if (limits_.IdleMilliseconds == 0 || services_.Statistics == nullptr) return;
  QorMisc::IWriteSessionStatService* statistics = services_.Statistics->GetWriteSessionStatService();
  if (statistics == nullptr) return;
  // The sessions kept here are retired by their own rules, which take their
  // statistics; one in use may go long without touching them.
  std::vector<boost::uuids::uuid> kept;
  {
    std::lock_guard lock(sessionsMutex_);
    kept.reserve(sessions_.size());
    for (const auto& [session, entry] : sessions_) kept.push_back(QorMisc::ToBoostUuid(session.Id));
  }
  std::sort(kept.begin(), kept.end());
  try {
    statistics->DropIdleWriteSessionStats(limits_.IdleMilliseconds, kept);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Warning, e,
                      "Statistics of idle sessions could not be dropped");
  }
}

void WriteSessionHolder::RebalanceMaxActiveDatastores() {
  // Stale datastores first, outside the sessions mutex: their commits wait
  // for write locks and the dedupe cache.
  const auto snapshot = SnapshotHolders();
  if (snapshot.empty()) return;
  for (const auto& [session, holder] : snapshot) {
    holder->CommitStaleDatastores([this](std::shared_ptr<IActiveDatastore> datastore,
                                         std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) {
      RunPostCommitSteps(datastore, metadata, nullptr, true);
    });
  }

  std::lock_guard lock(sessionsMutex_);
  std::vector<HolderPtr> holders;
  holders.reserve(sessions_.size());
  for (const auto& [session, entry] : sessions_) {
    if (entry->Holder) holders.push_back(entry->Holder);
  }
  if (holders.empty()) return;
  uint64_t total = 0;
  uint64_t busy = 0;
  std::vector<std::pair<uint64_t, HolderPtr>> needy;
  for (const auto& holder : holders) {
    const uint64_t maximum = holder->GetMaxActiveDatastores();
    total += maximum;
    if (holder->GetAverageUsage() > 0) {
      busy += maximum;
    } else {
      needy.emplace_back(maximum, holder);
    }
  }
  std::sort(needy.begin(), needy.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  uint64_t free = 0;
  if (total < budget_) {
    free = budget_ - total;
  } else {
    for (const auto& holder : holders) {
      const uint64_t idle = holder->GetAverageUsage();
      const uint64_t maximum = holder->GetMaxActiveDatastores();
      if (idle > 0 && maximum > idle) {
        holder->SetMaxActiveDatastores(maximum - idle);
        free += idle;
        busy -= idle;
        total -= idle;
      }
    }
  }
  if (needy.empty()) return;

  uint64_t share = budget_ > busy ? (budget_ - busy) / needy.size() : 1;
  if (share == 0) share = 1;
  for (const auto& [sortedBy, holder] : needy) {
    const uint64_t maximum = holder->GetMaxActiveDatastores();
    if (maximum > 1 && maximum > share) {
      holder->SetMaxActiveDatastores(share);
      free += maximum - share;
      total -= maximum - share;
    }
  }
  if (total + free > budget_) free = total < budget_ ? budget_ - total : 0;
  while (free > 0) {
    for (const auto& [sortedBy, holder] : needy) {
      if (free == 0) break;
      holder->SetMaxActiveDatastores(holder->GetMaxActiveDatastores() + 1);
      --free;
    }
  }
}

size_t WriteSessionHolder::GetSessionsCount() {
  std::lock_guard lock(sessionsMutex_);
  size_t count = 0;
  for (const auto& [session, entry] : sessions_) count += entry->Holder ? 1 : 0;
  return count;
}

size_t WriteSessionHolder::GetLiveSessionsCount() {
  std::lock_guard lock(sessionsMutex_);
  return sessions_.size();
}

void WriteSessionHolder::RunPostCommitSteps(const std::shared_ptr<IActiveDatastore>& datastore,
                                            const std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                            const DatastoreCommittedCallback& first, bool cacheAndCount) {
  std::exception_ptr failure;
  if (first) WriteSessionHolderTryStep(failure, [&] { first(datastore, metadata); });
  // The registry's entry and the keys' durable trace (the dedupe cache's
  // journal) are two syncs of different files with no order between them:
  // they run at the same time. The keys stay on this thread, which holds
  // the datastore's write lock; the registry's statement takes no lock of
  // ours. Both always run, and the registry's failure still comes first.
  std::exception_ptr registered;
  std::exception_ptr cached;
  QorMisc::Concurrency::ConcurrentSteps::Run(
      {[&] { WriteSessionHolderTryStep(cached, [&] { AddDatastoreRecordsToDedupeCache(*metadata); }); },
       [&] { WriteSessionHolderTryStep(registered, [&] { RegisterDatastore(*datastore); }); }});
  if (!failure) failure = registered ? registered : cached;
  // After the keys: the compaction that erases a record drops its key.
  QueueUnreferencedRecords(*datastore, *metadata);
  if (cacheAndCount) {
    WriteSessionHolderTryStep(failure, [&] {
      if (services_.MetadataCache != nullptr) {
        services_.MetadataCache->Put(datastore->GetDatastoreId().ToUInt64(), metadata);
      }
    });
    WriteSessionHolderTryStep(failure, [&] { CountCommittedDatastore(*datastore, services_.Statistics); });
  }
  if (failure) std::rethrow_exception(failure);
}

void WriteSessionHolder::RegisterDatastore(IActiveDatastore& datastore) {
  if (services_.Registry == nullptr) return;
  const FileSystemObject object(std::to_string(datastore.GetDatastoreId().ToUInt64()),
                                static_cast<int64_t>(datastore.ModificationTime()), FileSystemObjectType::Datastore);
  services_.Registry->AddObject(object);
}

void WriteSessionHolder::QueueUnreferencedRecords(IActiveDatastore& datastore,
                                                  const QorDataStructs::DatastoreMetadata& metadata) {
  if (services_.CompactionQueue == nullptr) return;
  // Records are stored with one reference: only a release by the writing
  // session, while no compaction could take the datastore, leaves a 0 here.
  bool unreferenced = false;
  for (const auto& [index, holder] : metadata.RecordsStored) {
    if (holder.Get<QorDataStructs::QorRecordRawMetadata>().RefCount > 0) continue;
    unreferenced = true;
    break;
  }
  if (!unreferenced) return;
  const uint64_t id = datastore.GetDatastoreId().ToUInt64();
  try {
    services_.CompactionQueue->EnqueueDatastores({id});
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e,
                      "Datastore %lld committed with unreferenced records could not be queued for compaction", id);
  } catch (...) {
    QOR_LOG(LogService::DataWritingService, LogSeverity::Error,
            "Datastore %lld committed with unreferenced records could not be queued for compaction", id);
  }
}

void WriteSessionHolder::AddDatastoreRecordsToDedupeCache(const QorDataStructs::DatastoreMetadata& metadata) {
  const uint64_t count = metadata.RecordsStored.GetCount();
  if (count == 0) return;
  std::vector<QorDataStructs::QorRecordId> recordIds(count);
  std::vector<QorDataStructs::QorRecordKey> recordKeys(count);
  QorDataStructs::QorDatastoreId datastoreId = metadata.DatastoreId;
  datastoreId.RecordTypeFlags = static_cast<uint8_t>(metadata.RecordType);
  size_t position = 0;
  for (const auto& [index, holder] : metadata.RecordsStored) {
    if (position == count) break;
    recordIds[position] = QorDataStructs::QorRecordId::ForDatastore(datastoreId, index);
    recordKeys[position] = holder.Get<QorDataStructs::QorRecordRawMetadata>().Key;
    ++position;
  }
  auto item = services_.WorkItems.CreateDedupeRecords(&recordIds, recordKeys);
  services_.DedupeCache.DoDedupeRecordsWork(item);
}

}  // namespace QorCore
