#pragma once
// The active datastores of one write session (see IActiveDatastoreHolder),
// for one record kind: T = QorRecordMetadata (datastores of kind 1) or
// QorUglyRecordMetadata (kind 2). The write-session set owns the holders; the
// data writing service takes datastores from them and hands them back.
//
// State: the idle list (datastores no writer holds, oldest hand-back first),
// the map of every datastore created and not yet committed (idle, held or
// in a background commit), the datastores in a background commit, the
// active count (the map's size less those), the session's maximum and the
// usage samples. A datastore leaves the map only when it has committed; a
// committed datastore is never put back on the idle list. The maximum bounds
// the datastores being filled; those in a background commit are bounded by
// the committer that runs their commits.
//
// Commits run their syncs under no server-wide lock: the pending dedupe
// cache's mutex is taken only to remove the committed datastore's keys, after
// the commit callback has handed them to the dedupe cache, and the datastore
// leaves the holder last. A lookup of the session thus finds a committed key
// in the pending cache (its datastore still reachable, and known committed),
// or in the dedupe cache; never a key of a datastore that is not durable in
// the dedupe cache. Commits the holder starts itself (flush, stale
// datastores) first take the datastore off the idle list under the mutex, so
// no writer can get it while it commits, then take its write lock outside the
// mutex; a datastore whose commit fails goes back on the idle list.
//
// Lock order: the holder mutex is never held while a datastore write lock or
// the pending dedupe cache's lock is awaited; under it the holder only asks
// datastores for their free space, staleness and commit state, and creates
// new datastores through the factory (so a session's creations are
// serialised).
//
// Sync point (tests): "ActiveDatastoreHolder::WaitsForBackgroundCommits"
// when a flush finds background commits, or the commits of another flush of
// the session, unfinished and waits (under the holder mutex: count it, do
// not hold it). A flush waits for the commits of stale datastores in
// progress as well: those are the session's records. Two flushes of one
// session (the shutdown's takes no flush locker) thus run one after the
// other's commits.
//
// Destruction commits every idle datastore (no callback), each under its
// write lock, so after the reads in flight (without it when the lock cannot
// be taken); failures are logged, never thrown. Datastores held by a writer
// then are not committed.

#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "server/dedupecache/IPendingDedupeCache.h"
#include "qor/WriteSession.h"
#include "server/pipeline/writing/ActiveDatastoreIndex.h"
#include "server/pipeline/writing/IActiveDatastoreHolder.h"

#include <tsl/robin_map.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace QorCore {

template <typename T>
class ActiveDatastoreHolder final : public IActiveDatastoreHolder {
 public:
  // The record-kind flags the holder asks the factory for.
  static constexpr uint32_t RecordKind = std::is_same_v<T, QorDataStructs::QorRecordMetadata> ? 1u : 2u;
  // The client kind of the datastore write locks the holder takes.
  static constexpr uint32_t WriteLockRequester = 4;

  // The lock client, the factory, the pending dedupe cache and the index
  // must outlive the holder; the pending dedupe cache may be null (nothing to
  // keep then), the index too (a holder tested alone). Every datastore the
  // holder has is in the index from its creation until it leaves the holder
  // or the holder ends.
  ActiveDatastoreHolder(uint64_t maximum, QorResourceLock::IQorResourceLockServiceClient& lockClient,
                        IDatastoreFactory* datastoreFactory, IPendingDedupeCache* pendingDedupeCache,
                        const QorRemoteCommon::WriteSession& session, ActiveDatastoreIndex* index = nullptr);
  ~ActiveDatastoreHolder() override;
  ActiveDatastoreHolder(const ActiveDatastoreHolder&) = delete;
  ActiveDatastoreHolder& operator=(const ActiveDatastoreHolder&) = delete;

  std::shared_ptr<IActiveDatastore> GetDatastoreForWrite(uint64_t neededBytes) override;
  void ReleaseDatastore(std::shared_ptr<IActiveDatastore> datastore) override;
  void CommitDatastore(std::shared_ptr<IActiveDatastore> datastore,
                       std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                       const DatastoreCommittedCallback& onCommitted = nullptr) override;
  void Flush(const DatastoreCommittedCallback& onCommitted) override;
  // Runs `whenDurable` on the global thread pool at the same time as the
  // last commit's `onCommitted`, under that datastore's write lock, once its
  // commit is whole (or after the flush when nothing was idle).
  void FlushThen(const DatastoreCommittedCallback& onCommitted, const std::function<void()>& whenDurable) override;
  void BeginBackgroundCommit(const std::shared_ptr<IActiveDatastore>& datastore) override;
  void EndBackgroundCommit(std::exception_ptr failure) override;
  std::exception_ptr KeptBackgroundFailure() override;
  void SampleUsage() override;
  void CommitStaleDatastores(const DatastoreCommittedCallback& onCommitted) override;
  uint64_t GetAverageUsage() override;
  uint64_t GetMaxActiveDatastores() override;
  void SetMaxActiveDatastores(uint64_t maximum) override;
  std::shared_ptr<IActiveDatastore> GetActiveDatastore(const uint64_t& datastoreId) override;

  // For diagnostics and tests: the datastores counted against the maximum,
  // the idle ones, and the background commits begun and not yet ended.
  uint64_t GetActiveCount() const { return activeCount_.load(); }
  size_t GetIdleCount();
  size_t GetBackgroundCommitsCount();

 private:
  using DatastorePtr = std::shared_ptr<IActiveDatastore>;

  // Commits the datastore (no lock of the holder or the pending cache held).
  // True when it has committed, also when a late part of the commit failed
  // (`failure` then holds it).
  bool CommitDurably(const DatastorePtr& datastore, QorDataStructs::DatastoreMetadata& metadata,
                     std::exception_ptr& failure);
  // Removes the committed datastore's keys from the session's pending
  // entries; a failure is kept in `failure` unless one is there already.
  void RemovePendingKeys(const QorDataStructs::DatastoreMetadata& metadata, std::exception_ptr& failure);
  // Commits a datastore taken off the idle list under its write lock, then
  // calls `onCommitted`, also when the commit failed once the datastore had
  // committed (that failure comes first). A datastore that did not commit
  // goes back on the idle list; either way the failure propagates.
  // `whenDurable` (when given) runs at the same time as `onCommitted` once
  // the commit is whole, its failure kept in `whenDurableFailure`;
  // `whenDurableRan` tells that it ran.
  void CommitClaimed(const DatastorePtr& datastore, const DatastoreCommittedCallback& onCommitted, bool removeKeys,
                     const std::function<void()>& whenDurable = nullptr,
                     std::exception_ptr* whenDurableFailure = nullptr, bool* whenDurableRan = nullptr);
  // Takes a committed datastore out of the map (and the idle list) and wakes
  // one writer.
  void Forget(const DatastorePtr& datastore);
  void ForgetLocked(const DatastorePtr& datastore);
  void ReturnToIdle(const DatastorePtr& datastore);
  // Under the mutex. StopCommittingLocked takes the datastore out of the
  // background commits (when there); both set the active count.
  void StopCommittingLocked(const IActiveDatastore* datastore);
  void SetActiveCountLocked();
  static bool HasCommitted(const DatastorePtr& datastore);
  static uint64_t IdOf(const DatastorePtr& datastore) { return datastore->GetDatastoreId().ToUInt64(); }

  QorResourceLock::IQorResourceLockServiceClient* lockClient_;
  IDatastoreFactory* datastoreFactory_;
  IPendingDedupeCache* pendingDedupeCache_;
  ActiveDatastoreIndex* index_;
  std::list<DatastorePtr> idle_;
  tsl::robin_map<uint64_t, DatastorePtr> active_;
  // In the map, in a background commit (a few at most).
  std::vector<const IActiveDatastore*> committing_;
  // Background commits begun and not yet ended, and the failure of the last
  // one that failed since the last flush.
  uint64_t unfinishedCommits_ = 0;
  std::exception_ptr backgroundFailure_;
  // Stale datastores claimed by CommitStaleDatastores and not yet done with:
  // a flush waits for them too (a failed one is idle again, for the flush
  // to commit).
  uint64_t staleCommits_ = 0;
  // Idle datastores claimed by a flush that has not ended: another flush
  // waits for them as well.
  uint64_t flushCommits_ = 0;
  std::condition_variable commitsEnded_;
  std::atomic<uint64_t> activeCount_{0};
  std::atomic<uint64_t> maximum_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::atomic<uint64_t> sampleCount_{0};
  std::atomic<uint64_t> sampleSum_{0};
  const QorRemoteCommon::WriteSession session_;
};

extern template class ActiveDatastoreHolder<QorDataStructs::QorRecordMetadata>;
extern template class ActiveDatastoreHolder<QorDataStructs::QorUglyRecordMetadata>;

}  // namespace QorCore
