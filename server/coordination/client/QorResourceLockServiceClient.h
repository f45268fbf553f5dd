#pragma once
// The resource lock client: a facade over a replaceable back-end. In
// single-instance mode the back-end takes the locks in an in-process lock
// table; in multi-instance mode it asks the lock server that all instances
// sharing the storage use. The server sets the mode at start-up from its
// configuration and keeps it: an instance of a multi-instance deployment
// that went over to in-process locks when the others stopped would give up
// its holds at the lock server, and a new instance whose start notice did
// not reach it would take the same datastore locks there unopposed.
//
// Counted lock calls (datastore read/write, compaction notice, cloud table)
// raise a count that their unlock lowers; a mode switch waits until the count
// is 0 and admits no new lock call while it runs. Ref-count-log calls are not
// counted: a holder keeps such a lock across a switch through mode-switch
// callbacks (RefCountLogsLock). Every switch to single-instance mode starts
// with an empty lock table.
//
// A switch that fails part-way never leaves a holder without its lock
// unnoticed. Before the back-end is replaced (a release or the new back-end
// failed), the old back-end stays and every callback whose before-part was
// tried gets its after-part, for a failed release may have been carried out.
// An after-part that fails (the lock server unreachable) is owed: the switch,
// and then every lock and ref-count-log lock call, first makes it up and
// throws its error while it fails, so that no work that needs locks goes on
// without the holder's lock. Unlocks are never held back.
//
// Releases the lock server is still owed by a back-end that a switch replaces
// (calls that gave up unanswered) go to the next multi-instance back-end,
// which makes them once connected; in single-instance mode the client keeps
// them. An instance that comes back within the lock server's grace period
// would otherwise keep those holds, unused, for as long as it stays.
//
// Thread safety: any thread may call any operation. Callbacks run under the
// client's mutex (on the switching thread, or an owed after-part on a lock
// call's) and may only use the *Unsafe operations. Lock handles and
// callbacks must not outlive the client.
//
// Sync points (tests), under the client's mutex: "QorResourceLockServiceClient::
// LockWaitsForSwitch" as a counted lock call waits for a switch,
// "QorResourceLockServiceClient::SwitchWaitsForLocks" as a switch waits for
// the counted locks.

#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/coordination/client/QorResourceLockServiceClientServices.h"
#include "server/coordination/client/IQorResourceLockServiceClientImpl.h"
#include "server/coordination/locks/IResourceLockReaderWriter.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QorMisc {
class IInstanceInfoProvider;
}  // namespace QorMisc

namespace QorCore::QorResourceLock {

class QorResourceLockServiceClient : public IQorResourceLockServiceClient {
 public:
  enum Mode : uint32_t { None = 0, SingleInstance = 1, MultiInstance = 2 };

  // Builds the back-end of multi-instance mode from the socket count and the
  // instance registry.
  using BackEndFactory = std::function<std::unique_ptr<IQorResourceLockServiceClientImpl>(
      uint32_t socketsCount, QorMisc::IInstanceInfoProvider* instanceInfoProvider)>;

  // The instance registry goes to the multi-instance back-end when one is
  // built. Creates no back-end: lock calls fail the assertion "_impl.get() != nullptr"
  // until the first mode switch. Without a multi-instance back-end factory a
  // switch to multi-instance mode throws InvalidOperationException
  // "Multi-instance mode is not available" and changes nothing.
  QorResourceLockServiceClient(const QorResourceLockServiceClientServices& services, uint32_t socketsCount,
                               BackEndFactory multiInstanceBackEnd = nullptr);
  ~QorResourceLockServiceClient() override;
  QorResourceLockServiceClient(const QorResourceLockServiceClient&) = delete;
  QorResourceLockServiceClient& operator=(const QorResourceLockServiceClient&) = delete;

  OperationId LockDatastoreRead(const uint64_t& datastoreId, uint32_t requester) override;
  void UnlockDatastoreRead(const uint64_t& datastoreId, const OperationId& operationId, uint32_t requester) override;
  OperationId LockDatastoreWrite(const uint64_t& datastoreId, uint32_t requester) override;
  bool LockDatastoreWriteWithTimeout(const uint64_t& datastoreId, uint32_t requester, uint32_t timeoutMs,
                                     OperationId& operationId) override;
  void UnlockDatastoreWrite(const uint64_t& datastoreId, const OperationId& operationId, uint32_t requester) override;
  OperationId LockDatastoreNotifyCompaction(const uint64_t& datastoreId, uint32_t requester) override;
  void UnlockDatastoreNotifyCompaction(const uint64_t& datastoreId, const OperationId& operationId,
                                       uint32_t requester) override;
  OperationId LockRefCountLogs(uint8_t serviceId) override;
  bool TryLockRefCountLogs(uint8_t serviceId, OperationId& operationId) override;
  void UnlockRefCountLogs(const OperationId& operationId, uint8_t serviceId) override;
  OperationId LockAzureTable(const std::u16string& tableName, uint32_t requester) override;
  void UnlockAzureTable(const std::u16string& tableName, const OperationId& operationId, uint32_t requester) override;
  void SwitchToSingleInstanceMode() override;
  void SwitchToMultiInstanceMode() override;
  void ExplicitlyConnect() override;
  void StopLockServiceInstance() override;
  int RegisterModeSwitchCallbacks(std::function<void()> before, std::function<void()> after) override;
  void UnregisterModeSwitchCallbacks(int id) override;
  bool IsLeaseValid() override;
  void OwnRecordStored() override;

  // The ref-count-log calls without the client's mutex, for mode-switch
  // callbacks, which run while the switch holds it.
  OperationId LockRefCountLogsUnsafe(uint8_t serviceId);
  void UnlockRefCountLogsUnsafe(const OperationId& operationId, uint8_t serviceId);

  Mode GetMode() const { return static_cast<Mode>(_mode.load()); }
  // True while a mode switch waits for the active locks or runs.
  bool IsSwitching() const { return _switching.load(); }

 private:
  class ActiveLockGuard;

  void RegisterActiveLock();
  void NotifyLockGone();
  std::unique_lock<std::mutex> WaitWhileSwitching();
  std::unique_lock<std::mutex> WaitForNoActiveLocks();
  void FinishModeSwitch(std::unique_lock<std::mutex>& lock);
  // Under _mutex: runs the owed after-parts; throws the first failure, which
  // stays owed.
  void TakeOwedLocks();
  // Under _mutex: the after-parts of `ids`; a failed one is logged and owed.
  // The first failure, or null.
  std::exception_ptr RunAfterParts(const std::vector<int>& ids);
  void SwitchMode(Mode target);
  std::unique_ptr<IQorResourceLockServiceClientImpl> BuildBackEnd(Mode target);
  QorMisc::IInstanceInfoProvider* InstanceInfoProvider() const;

  const QorResourceLockServiceClientServices _services;
  std::unique_ptr<IQorResourceLockServiceClientImpl> _impl;
  uint32_t _socketsCount;
  BackEndFactory _multiInstanceBackEnd;
  std::mutex _mutex;
  std::condition_variable _condition;
  std::atomic<uint32_t> _activeLocks{0};
  std::atomic<bool> _switching{false};
  std::atomic<int32_t> _lastCallbacksId{0};
  std::unordered_map<int, std::pair<std::function<void()>, std::function<void()>>> _modeSwitchCallbacks;
  // Callbacks whose after-part failed: their holders hold nothing until it
  // is run again. Guarded by _mutex.
  std::set<int> _owedTakes;
  // Releases owed to the lock server that no back-end has taken over. Guarded
  // by _mutex.
  std::vector<UnreleasedHold> _owedReleases;
  // Set by OwnRecordStored, passed to every back-end built after it. Guarded
  // by _mutex.
  bool _ownRecordStored = false;
  std::atomic<uint32_t> _mode{None};
  // Handed to every lock table the client builds, which keeps a pointer to it.
  std::unique_ptr<::QorResourceLock::IResourceLockReaderWriter> _readerWriter;
};

}  // namespace QorCore::QorResourceLock
