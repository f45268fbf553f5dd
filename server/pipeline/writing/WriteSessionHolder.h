#pragma once
// The write-session set: the server's registry of write sessions. Per session
// it keeps the session's active datastore holder and its flush locker (shared
// by the session's writes, exclusive for its flush). It owns the one budget
// of active datastores ("MaxActiveDatastores") that all sessions share: a new
// session gets a starting maximum out of it, every 500 ms the idle datastores
// of every session are sampled, and every 10 000 ms the idle stale datastores
// are committed and the maxima moved from sessions that keep datastores idle
// to sessions that never have one idle.
//
// A datastore a writer filled is committed in the background
// (CommitDatastoreInBackground) by the set's committer: a few threads, with
// a bound on the commits queued or running at once (Limits), past which the
// writer commits it itself. Until its commit has run, such a datastore stays its
// session's active datastore (found by id, its records' keys in the
// session's pending ones). The session's flush, its retirement and FlushAll
// wait for the session's background commits and report a failed one as
// their failure; the destructor waits for every commit submitted.
//
// After every commit of a session's datastore the set enters it in the
// file-system objects registry and hands its records' keys to the dedupe
// cache; a datastore committed with a count of 0 (a record its session
// released before the commit, when no compaction could take it) then goes
// to the compaction queue. A failure to queue it is only logged: the
// records are durable, and only that record's space waits for a later
// compaction. Commits the set starts itself (background commits, the
// shutdown's FlushAll, stale datastores, retirements) also put the metadata
// into the datastore metadata cache and count the datastore in the
// statistics, as the data writing service does for its own commits.
// Post-commit steps are all tried; the first failure (in the order above) is
// raised after them. The registry's entry and the dedupe cache's keys are
// made durable at the same time (on the global thread pool, see
// QorMisc::Concurrency::ConcurrentSteps).
//
// Retirement keeps what clients that never end their sessions cost bounded,
// without refusing anyone: a session nobody uses (no write or flush under it
// runs or waits) is retired once it has been unused for Limits::Idle, and a
// new session that would take the number of sessions past
// Limits::MaxSessions first retires the least recently used session nobody
// uses (the periodic work does the same for any excess left). Retiring
// commits the session's idle datastores exactly as its flush does (records
// durable, keys in the dedupe cache, no reference count changed), makes the
// reference changes it made in committed datastores durable, drops its
// pending dedupe keys and its statistics, and forgets the session. A later
// call under the same id starts it again as a new session; its flush and
// finalize succeed as before. A retirement whose commit fails keeps the
// session (its datastores stay idle, to be retried). Sessions in use are
// never retired, so the bound may be passed by the sessions in use at once.
// Sessions the set never keeps (those that only read or delete) have no
// retirement: the periodic work drops their statistics once nothing has
// touched them for Limits::Idle, as a retirement would.
//
// Sessions are told apart by their 16 id bytes; an entry keeps the whole
// WriteSession value given when it was created.
//
// Thread safety: every operation may be called from any thread. The sessions
// mutex guards the sessions map and is held only for lookups, holder
// creation, sampling and the rebalancing of maxima: holders are flushed and
// commit outside it, and active datastores are looked up in an index of
// their own, so the dedupe cache's lookups (FindActiveDatastore) never wait
// behind a commit or a walk over the sessions. Holders taken out of the map
// are destroyed outside it. Lock order: sessions mutex, then a holder's
// mutex, then the index's. A thread holding a use of one session must not
// ask for a use of another.
//
// The periodic calls run on the services' scheduler (if it has one) from
// construction until the destructor cancels them; cancelling waits for a run
// in progress, so none runs on a destroyed set. The scheduler must outlive
// the set.
//
// Sync points (tests): "WriteSessionHolder::Retiring" once a session is
// claimed for retirement, before its flush locker is taken;
// "WriteSessionHolder::WaitsForRetirement" when a use (or FlushAll) finds its
// session being retired and waits (under the sessions mutex: count it, do not hold
// it); "WriteSessionHolder::BackgroundCommit" on a committer thread when a
// background commit starts, before it takes the datastore's write lock.

#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "qor/QorDatastoreId.h"
#include "server/foundation/concurrency/MonotonicClock.h"
#include "server/foundation/concurrency/ReadWriteLock.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/remoting/wire/WriteSessionHash.h"
#include "server/pipeline/writing/ActiveDatastoreIndex.h"
#include "server/pipeline/writing/DatastoreCommitter.h"
#include "server/pipeline/writing/IActiveDatastoreHolder.h"
#include "server/pipeline/writing/WriteSessionServices.h"

#include <tsl/robin_map.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace QorCore {

class WriteSessionHolder {
 public:
  // Makes a new session's holder from (initial maximum, lock client,
  // datastore factory, session, the set's index of active datastores, which
  // the holder keeps up to date).
  using ActiveDatastoreHolderFactory = std::function<std::shared_ptr<IActiveDatastoreHolder>(
      uint64_t maximum, QorResourceLock::IQorResourceLockServiceClient& lockClient, IDatastoreFactory* datastoreFactory,
      const QorRemoteCommon::WriteSession& session, ActiveDatastoreIndex* index)>;

  static constexpr uint64_t SamplingIntervalMilliseconds = 500;
  static constexpr uint64_t RebalancingIntervalMilliseconds = 10000;

  // The configured "MaxWriteSessions" and "WriteSessionIdleSeconds".
  struct Limits {
    // Sessions kept before the least recently used unused ones are retired;
    // 0: no bound.
    uint64_t MaxSessions = 256;
    // An unused session older than this is retired, and the statistics of
    // sessions not kept go once untouched for as long; 0: never for idleness.
    uint64_t IdleMilliseconds = 600000;
    // Threads committing full datastores, and the most commits queued or
    // running at once (0 counts as 1).
    uint64_t CommitThreads = 4;
    uint64_t MaxPendingCommits = 4;
  };

  class Session;

  // A counted use of a session: a shared (write) or exclusive (flush) hold
  // of its flush locker. While one exists the session is neither retired nor
  // replaced; the session's last use is when the hold ends. Moves, does not
  // copy; must not outlive the set.
  class SessionUse {
   public:
    SessionUse(SessionUse&& other) noexcept;
    SessionUse& operator=(SessionUse&&) = delete;
    SessionUse(const SessionUse&) = delete;
    SessionUse& operator=(const SessionUse&) = delete;
    ~SessionUse();

   private:
    friend class WriteSessionHolder;
    SessionUse(WriteSessionHolder* owner, std::shared_ptr<Session> entry) : owner_(owner), entry_(std::move(entry)) {}
    void Release() noexcept;

    WriteSessionHolder* owner_;
    std::shared_ptr<Session> entry_;
    ReadWriteLock::ReadGuard read_;
    ReadWriteLock::WriteGuard write_;
  };

  // `budget`: the configured "MaxActiveDatastores"; 0 counts as 1, so that a
  // session can always get a datastore. `clock` (for tests) must outlive the
  // set.
  WriteSessionHolder(uint64_t budget, const WriteSessionServices& services);
  WriteSessionHolder(uint64_t budget, const WriteSessionServices& services, const Limits& limits,
                     QorMisc::IMonotonicClock& clock = QorMisc::DefaultMonotonicClock());
  ~WriteSessionHolder();
  WriteSessionHolder(const WriteSessionHolder&) = delete;
  WriteSessionHolder& operator=(const WriteSessionHolder&) = delete;

  // The session's holder. A missing one is created with `factory` when
  // `create` is set (the factory of a later call is not used), else
  // ArgumentException "session". A failing creation inserts nothing.
  std::shared_ptr<IActiveDatastoreHolder> GetDatastoreHolder(const QorRemoteCommon::WriteSession& session, bool create,
                                                             const ActiveDatastoreHolderFactory& factory);
  // Commits a datastore the caller holds (the holder's CommitDatastore fills
  // `metadata`), then registers it and hands its keys to the dedupe cache;
  // those steps run whenever the datastore has committed, also when a later
  // part of the holder's commit failed. A session without a holder:
  // ArgumentException "session".
  void CommitDatastore(std::shared_ptr<IActiveDatastore> datastore,
                       std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                       const QorRemoteCommon::WriteSession& session);
  // Hands a full datastore the caller holds (and no longer writes into, its
  // write lock released) to a background commit and returns once it is
  // queued; while the committer has its most commits pending, the commit
  // runs on the caller's thread instead, to the same effect. The commit
  // takes the datastore's write lock, commits it through the
  // session's holder with every post-commit step (registry, dedupe cache,
  // metadata cache, statistics); a commit that fails hands the datastore
  // back to the holder's idle ones and its failure to the session's next
  // flush; a failure after the commit is logged. A session without a
  // holder: ArgumentException "session", and nothing is queued.
  void CommitDatastoreInBackground(std::shared_ptr<IActiveDatastore> datastore,
                                   const QorRemoteCommon::WriteSession& session);
  // Hands a datastore back to the session's holder; ArgumentException
  // "session" without one.
  void ReleaseDatastore(std::shared_ptr<IActiveDatastore> datastore, const QorRemoteCommon::WriteSession& session);
  // Commits every idle datastore of the session: for each, `onCommitted`
  // (when given), the registry and the dedupe cache; once the commits are
  // whole, makes the reference changes the session made in committed
  // datastores durable (the factory's SyncSessionChanges; none for the empty
  // session). With `removeSession` the session's holder and flush locker are
  // forgotten afterwards, only when the flush succeeds: a failed one keeps
  // the session (its datastores idle, to be tried again). A session without
  // a holder commits nothing but still syncs its reference changes.
  // `whenDurable` (when given) runs after that sync: see
  // IActiveDatastoreHolder::FlushThen; without a holder it runs at once.
  void Flush(const QorRemoteCommon::WriteSession& session, bool removeSession,
             const DatastoreCommittedCallback& onCommitted, const std::function<void()>& whenDurable = nullptr);
  // Server shutdown: flushes every session outside the sessions mutex (with
  // all post-commit steps), trying every one; sessions flushed without
  // failure leave the holders map, failing ones stay with their idle
  // datastores. Takes no flush locker: no write or flush may run. Each
  // session counts as in use while it is flushed, so that no retirement
  // claims it; a retirement under way is waited for (it has taken the
  // session's idle datastores), and a session it retired is left alone. All
  // failures are raised at the end as one QorMisc::AggregateException. Flush
  // lockers stay.
  void FlushAll();
  // Takes a counted use of the session (see SessionUse), creating the session
  // when it is new (retiring one first when that would pass the bound);
  // waits while the session is being retired, and while the hold cannot be
  // had (a shared one behind a flush, an exclusive one behind writes).
  SessionUse UseSession(const QorRemoteCommon::WriteSession& session, bool exclusive);
  // The session's flush locker, created on first request. Holds taken on it
  // directly are not counted as uses: the data writing service takes its
  // holds through UseSession.
  std::shared_ptr<ReadWriteLock> GetFlushLocker(const QorRemoteCommon::WriteSession& session);
  // Forgets the session's holder and flush locker; a missing entry is logged
  // as a warning ("DS holder for session %s has not been found", "Flush
  // locker for session %s has not been found").
  void RemoveDatastoreHolder(const QorRemoteCommon::WriteSession& session);
  // The active datastore with that id in whichever session holds it, or null.
  std::shared_ptr<IActiveDatastore> FindActiveDatastore(const QorDataStructs::QorDatastoreId& datastoreId);
  // The active datastore with that id in the given session, or null.
  std::shared_ptr<IActiveDatastore> GetActiveDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                                                       const QorRemoteCommon::WriteSession& session);

  // The periodic work, run by the scheduler; callable directly (tests).
  // Sampling ends by retiring the sessions unused for too long, and any
  // excess over the bound, least recently used first; then the statistics
  // of sessions the set does not keep, unused for as long, are dropped.
  void SampleSessionsUsage();
  void RebalanceMaxActiveDatastores();
  void RetireSessions();

  uint64_t GetBudget() const { return budget_; }
  const Limits& GetLimits() const { return limits_; }
  // Sessions with a holder.
  size_t GetSessionsCount();
  // Every session the set keeps (with a holder, a flush locker or both):
  // what the bound counts.
  size_t GetLiveSessionsCount();
  // Sessions retired since the set was made.
  uint64_t GetRetiredCount() const { return retired_; }
  // The active datastores of all sessions.
  ActiveDatastoreIndex& Index() { return index_; }
  // Runs the background commits.
  DatastoreCommitter& Committer() { return *committer_; }
  // Waits for the background commits and makes writers commit full
  // datastores in their own pass from now on. The owner calls it before any
  // service the commits work through goes (the set itself may outlive them:
  // other services hold it).
  void StopBackgroundCommits() { committer_->Stop(); }

  // The client kind of the datastore write locks of background commits.
  static constexpr uint32_t WriteLockRequester = 4;

 private:
  using HolderPtr = std::shared_ptr<IActiveDatastoreHolder>;
  using SessionPtr = std::shared_ptr<Session>;
  using SessionsMap = tsl::robin_map<QorRemoteCommon::WriteSession, SessionPtr, QorRemoteCommon::WriteSessionHash>;

  HolderPtr FindHolder(const QorRemoteCommon::WriteSession& session);
  std::vector<std::pair<QorRemoteCommon::WriteSession, HolderPtr>> SnapshotHolders();
  // Under the sessions mutex.
  SessionPtr FindLocked(const QorRemoteCommon::WriteSession& session) const;
  Session& FindOrCreateLocked(const QorRemoteCommon::WriteSession& session);
  void TouchLocked(Session& entry);
  // Takes the entry out of the map; the caller drops what it held outside
  // the mutex.
  SessionPtr EraseLocked(const QorRemoteCommon::WriteSession& session);
  // The least recently used session nobody uses, marked retiring, when it
  // must go: `forRoom` when one more session would pass the bound, else
  // when it has been unused too long or the bound is passed. Null otherwise.
  SessionPtr ClaimForRetirementLocked(bool forRoom);
  // Retires a claimed session (no mutex of the set held); false when it
  // failed and the session stays.
  bool Retire(const SessionPtr& entry);
  // Drops the idle statistics of the sessions the set does not keep.
  void DropIdleStatistics();
  void EndUse(const SessionPtr& entry) noexcept;
  // Under the sessions mutex.
  uint64_t GetInitialMaxActiveDatastores();
  // Registry and dedupe cache, the compaction queue when a count is 0 (and,
  // for the set's own commits, the metadata cache and the statistics), all
  // tried; the first failure is rethrown.
  void RunPostCommitSteps(const std::shared_ptr<IActiveDatastore>& datastore,
                          const std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                          const DatastoreCommittedCallback& first, bool cacheAndCount);
  void RegisterDatastore(IActiveDatastore& datastore);
  // Commits `datastore` through its holder and runs the post-commit steps
  // once, also when the holder failed after the commit. Throws when the
  // datastore did not commit; returns a failure that came after the commit
  // (the datastore is durable all the same).
  std::exception_ptr CommitThroughHolder(IActiveDatastoreHolder& holder,
                                         const std::shared_ptr<IActiveDatastore>& datastore,
                                         std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                         bool cacheAndCount);
  // The body of a background commit; never throws.
  void RunBackgroundCommit(const HolderPtr& holder, const std::shared_ptr<IActiveDatastore>& datastore) noexcept;
  void AddDatastoreRecordsToDedupeCache(const QorDataStructs::DatastoreMetadata& metadata);
  // Queues the committed datastore for compaction when a count of its
  // metadata is 0 or less; a failure is logged.
  void QueueUnreferencedRecords(IActiveDatastore& datastore, const QorDataStructs::DatastoreMetadata& metadata);

  SessionsMap sessions_;
  // Every entry of the map, least recently used first.
  std::list<Session*> byLastUse_;
  std::mutex sessionsMutex_;
  // Notified when a retirement ends.
  std::condition_variable retirementEnded_;
  ActiveDatastoreIndex index_;
  const uint64_t budget_;
  const Limits limits_;
  QorMisc::IMonotonicClock& clock_;
  const WriteSessionServices services_;
  std::atomic<uint64_t> retired_{0};
  std::unique_ptr<QorMisc::ScheduledCallHandle> samplingCall_;
  std::unique_ptr<QorMisc::ScheduledCallHandle> rebalancingCall_;
  // Ended first in the destructor: its commits use everything above.
  std::unique_ptr<DatastoreCommitter> committer_;
};

}  // namespace QorCore
