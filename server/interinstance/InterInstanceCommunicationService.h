#pragma once
// What compaction notices and instance announcements do in this instance.
// A compaction notice stops (and first completes) this instance's ref-count-log
// work on the datastore and takes a write lock on it in the services' lock
// container of compaction notices, which excludes every other notice for the
// datastore, this instance's own included; the finished notice releases the
// lock, resumes the work and drops the cached metadata of a datastore a peer
// may have changed.
//
// Thread safety: any thread. The service keeps only the count of compaction
// notices under way per datastore and service id, under its own mutex, which
// is never held across a wait; the lock container, the ref-count log service,
// the metadata cache and the inter-instance client guard theirs. The services
// (see InterInstanceCommunicationServices) must outlive it. Memory: one entry
// per notice under way.

#include "server/interinstance/IInterInstanceCommunicationService.h"
#include "server/interinstance/IInterInstanceLockProvider.h"
#include "server/interinstance/InterInstanceCommunicationServices.h"
#include "server/coordination/locks/ResourceKey.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace QorCore::InterInstanceCommunication {

class InterInstanceCommunicationService : public IInterInstanceCommunicationService,
                                          public IInterInstanceLockProvider {
 public:
  explicit InterInstanceCommunicationService(const InterInstanceCommunicationServices& services);

  // A failure after the ref-count-log work was stopped resumes it before the
  // error leaves: nothing stays held back for a notice that failed.
  void LockDatastoreForCompaction(const uint64_t& datastoreId, const ClientId& clientId,
                                  const ::QorResourceLock::OperationId& operationId, uint32_t waitMs,
                                  InterInstanceResult& result) override;
  // The work is resumed even when releasing the lock fails; the failure then
  // leaves afterwards. A notice of an operation other than the one the client
  // holds the lock for (a peer repeating one whose reply it lost) releases
  // and resumes nothing, and succeeds. A peer's notice for a lock it does not
  // hold at all (its repeat after the first took effect) succeeds too, even
  // while another client holds the lock; it resumes the work unless a notice
  // of the peer for the datastore is under way, whose stop it would undo.
  void UnlockDatastoreForCompaction(const uint64_t& datastoreId, int32_t reason, const ClientId& clientId,
                                    const ::QorResourceLock::OperationId& operationId) override;
  void NotifyFinishedAllByService(const ClientId& clientId) override;
  // The check and the release are two steps: the caller keeps the peer's
  // other releases of the datastore from running between them.
  bool ReleaseCompactionLock(const uint64_t& datastoreId, const ClientId& clientId,
                             const ::QorResourceLock::OperationId& operationId) override;
  bool HoldsCompactionLock(const uint64_t& datastoreId, const ClientId& clientId,
                           const ::QorResourceLock::OperationId& operationId) override;
  void NotifyOtherInstanceStarted(const ClientId& clientId) override;
  void NotifyOtherInstanceStopping(const ClientId& clientId) override;

  ::QorResourceLock::OperationId LockDatastoreRead(const uint64_t& datastoreId) override;
  void UnlockDatastoreRead(const uint64_t& datastoreId, const ::QorResourceLock::OperationId& operationId) override;

 private:
  // Resumes the ref-count-log work of every datastore key in the list; all are
  // tried, and the failures leave together afterwards.
  void ResumeRefCountLogsOfRemovedLocks(const std::vector<::QorResourceLock::ResourceKey>& keys,
                                        const ClientId& clientId);
  void RemoveLocksOf(const ClientId& clientId);
  // How the client holds the datastore's compaction lock: not at all, for
  // the operation, or for another of its operations.
  enum class Hold { None, ThisOperation, OtherOperation };
  Hold HoldOf(const uint64_t& datastoreId, const ClientId& clientId, const ::QorResourceLock::OperationId& operationId);
  bool HoldsCompactionLockForOtherOperation(const uint64_t& datastoreId, const ClientId& clientId,
                                            const ::QorResourceLock::OperationId& operationId);

  // Resumes the ref-count-log work for a finished notice that found no hold
  // of its own, unless a compaction notice of the client for the datastore is
  // under way or was granted since that check. Takes _noticesMutex, then the
  // lock table's.
  void ResumeUnlessNoticeUnderWay(const uint64_t& datastoreId, const ClientId& clientId,
                                  const ::QorResourceLock::OperationId& operationId);

  const InterInstanceCommunicationServices _services;
  std::mutex _noticesMutex;
  // Compaction notices under way, from before their stop of the ref-count-log
  // work until they return, per (datastore, service id).
  std::map<std::pair<uint64_t, uint8_t>, uint32_t> _noticesUnderWay;
};

// The datastore id of a lock name: each unit narrowed to its low byte, then
// the leading decimal digits (0 when there are none).
uint64_t DatastoreIdFromResourceName(const std::u16string& name);

}  // namespace QorCore::InterInstanceCommunication
