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
// After every commit of a session's datastore the set enters it in the
// file-system objects registry and hands its records' keys to the dedupe
// cache. Commits the set starts itself (the shutdown's FlushAll, stale
// datastores) also put the metadata into the datastore metadata cache and
// count the datastore in the statistics, as the data writing service does for
// its own commits. Post-commit steps are all tried; the first failure is
// raised after them.
//
// Sessions are told apart by their 16 id bytes; an entry keeps the whole
// WriteSession value given when it was created.
//
// Thread safety: every operation may be called from any thread. The sessions
// mutex guards the holders map and is held only for lookups, holder creation,
// sampling and the rebalancing of maxima: holders are flushed and commit
// outside it, so the dedupe cache's lookups (FindActiveDatastore) never wait
// behind a commit. Holders taken out of the map are destroyed outside it. The
// flush-locker mutex guards the lockers map; the two are never held together.
// Lock order: sessions mutex, then a holder's mutex.
//
// The periodic calls run on the services' scheduler (if it has one) from
// construction until the destructor cancels them; cancelling waits for a run
// in progress, so none runs on a destroyed set. The scheduler must outlive
// the set.

#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "qor/QorDatastoreId.h"
#include "server/foundation/concurrency/ReadWriteLock.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/remoting/wire/WriteSessionHash.h"
#include "server/pipeline/writing/IActiveDatastoreHolder.h"

#include <tsl/robin_map.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace QorCore {

struct ServiceContext;

class WriteSessionHolder {
 public:
  // Makes a new session's holder from (initial maximum, lock client,
  // datastore factory, session).
  using ActiveDatastoreHolderFactory = std::function<std::shared_ptr<IActiveDatastoreHolder>(
      uint64_t maximum, QorResourceLock::IQorResourceLockServiceClient& lockClient,
      IDatastoreFactory* datastoreFactory, const QorRemoteCommon::WriteSession& session)>;

  static constexpr uint64_t SamplingIntervalMilliseconds = 500;
  static constexpr uint64_t RebalancingIntervalMilliseconds = 10000;

  // `budget`: the configured "MaxActiveDatastores"; 0 counts as 1, so that a
  // session can always get a datastore. `services` must outlive the set; it
  // gives the scheduler, the lock client, the datastore factory, the
  // registry, the work-item factory, the dedupe cache service, the metadata
  // cache and the statistics (each may be null where its step is then
  // skipped, except the lock client and factory for holder creation).
  WriteSessionHolder(uint64_t budget, ServiceContext* services);
  ~WriteSessionHolder();
  WriteSessionHolder(const WriteSessionHolder&) = delete;
  WriteSessionHolder& operator=(const WriteSessionHolder&) = delete;

  // The session's holder. A missing one is created with `factory` when
  // `create` is set (the factory of a later call is not used), else
  // ArgumentException "session". A failing creation inserts nothing.
  std::shared_ptr<IActiveDatastoreHolder> GetDatastoreHolder(const QorRemoteCommon::WriteSession& session,
                                                             bool create, const ActiveDatastoreHolderFactory& factory);
  // Commits a datastore the caller holds (the holder's CommitDatastore fills
  // `metadata`), then registers it and hands its keys to the dedupe cache;
  // those steps run whenever the datastore has committed, also when a later
  // part of the holder's commit failed. A session without a holder:
  // ArgumentException "session".
  void CommitDatastore(std::shared_ptr<IActiveDatastore> datastore,
                       std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                       const QorRemoteCommon::WriteSession& session);
  // Hands a datastore back to the session's holder; ArgumentException
  // "session" without one.
  void ReleaseDatastore(std::shared_ptr<IActiveDatastore> datastore, const QorRemoteCommon::WriteSession& session);
  // Commits every idle datastore of the session: for each, `onCommitted`
  // (when given), the registry and the dedupe cache. With `removeSession` the
  // session's holder and flush locker are forgotten afterwards, also when the
  // flush fails. A session without a holder: nothing happens.
  void Flush(const QorRemoteCommon::WriteSession& session, bool removeSession,
             const DatastoreCommittedCallback& onCommitted);
  // Server shutdown: flushes every session outside the sessions mutex (with
  // all post-commit steps), trying every one; sessions flushed without
  // failure leave the holders map, failing ones stay with their idle
  // datastores. All failures are raised at the end as one
  // QorMisc::AggregateException. Flush lockers stay.
  void FlushAll();
  // The session's flush locker, created on first request.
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
  void SampleSessionsUsage();
  void RebalanceMaxActiveDatastores();

  uint64_t GetBudget() const { return budget_; }
  size_t GetSessionsCount();

 private:
  using HolderPtr = std::shared_ptr<IActiveDatastoreHolder>;
  using HoldersMap = tsl::robin_map<QorRemoteCommon::WriteSession, HolderPtr, QorRemoteCommon::WriteSessionHash>;
  using LockersMap = tsl::robin_map<QorRemoteCommon::WriteSession, std::shared_ptr<ReadWriteLock>,
                                    QorRemoteCommon::WriteSessionHash>;

  HolderPtr FindHolder(const QorRemoteCommon::WriteSession& session);
  std::vector<std::pair<QorRemoteCommon::WriteSession, HolderPtr>> SnapshotHolders();
  // Under the sessions mutex.
  uint64_t GetInitialMaxActiveDatastores();
  // Registry and dedupe cache (and, for the set's own commits, the metadata
  // cache and the statistics), all tried; the first failure is rethrown.
  void RunPostCommitSteps(const std::shared_ptr<IActiveDatastore>& datastore,
                          const std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                          const DatastoreCommittedCallback& first, bool cacheAndCount);
  void RegisterDatastore(IActiveDatastore& datastore);
  void AddDatastoreRecordsToDedupeCache(const QorDataStructs::DatastoreMetadata& metadata);

  HoldersMap holders_;
  LockersMap flushLockers_;
  std::mutex sessionsMutex_;
  std::mutex flushLockersMutex_;
  const uint64_t budget_;
  ServiceContext* services_;
  std::unique_ptr<QorMisc::ScheduledCallHandle> samplingCall_;
  std::unique_ptr<QorMisc::ScheduledCallHandle> rebalancingCall_;
};

}  // namespace QorCore
