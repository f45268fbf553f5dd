#include "server/coordination/client/QorResourceLockServiceClient.h"

#include "server/coordination/client/QorResourceLockServiceClientImplLocal.h"
#include "server/coordination/locks/QorResourceLockService.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"

#include <exception>
#include <iterator>
#include <vector>

namespace QorCore::QorResourceLock {

using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {
constexpr size_t LockTableCollections = 100;
}  // namespace

// Gives a registered lock call's count back unless the call ends holding a
// lock: a failed call must never leave a mode switch waiting for ever.
class QorResourceLockServiceClient::ActiveLockGuard {
 public:
  explicit ActiveLockGuard(QorResourceLockServiceClient& client) : client_(client) { client_.RegisterActiveLock(); }
  ~ActiveLockGuard() {
    if (!held_) client_.NotifyLockGone();
  }
  void Held() { held_ = true; }

 private:
  QorResourceLockServiceClient& client_;
  bool held_ = false;
};

QorResourceLockServiceClient::QorResourceLockServiceClient(const QorResourceLockServiceClientServices& services,
                                                           uint32_t socketsCount, BackEndFactory multiInstanceBackEnd)
    : _services(services),
      _socketsCount(socketsCount),
      _multiInstanceBackEnd(std::move(multiInstanceBackEnd)),
      _readerWriter(std::make_unique<::QorResourceLock::ResourceLockReaderWriterEmpty>()) {}

QorResourceLockServiceClient::~QorResourceLockServiceClient() {
  // The back-end's lock table points at the reader/writer: it goes first.
  _impl.reset();
}

QorMisc::IInstanceInfoProvider* QorResourceLockServiceClient::InstanceInfoProvider() const {
  return _services.Instances;
}

void QorResourceLockServiceClient::RegisterActiveLock() {
  std::unique_lock lock(_mutex);
  _condition.wait(lock, [this] {
    if (!_switching.load()) return true;
    QOR_SYNC_POINT("QorResourceLockServiceClient::LockWaitsForSwitch");
    return false;
  });
  TakeOwedLocks();
  ++_activeLocks;
}

void QorResourceLockServiceClient::TakeOwedLocks() {
  for (auto owed = _owedTakes.begin(); owed != _owedTakes.end();) {
    auto callbacks = _modeSwitchCallbacks.find(*owed);
    if (callbacks != _modeSwitchCallbacks.end()) callbacks->second.second();
    owed = _owedTakes.erase(owed);
  }
}

void QorResourceLockServiceClient::NotifyLockGone() {
  std::lock_guard lock(_mutex);
  QOR_ASSERT(_activeLocks - 1 < _activeLocks);
  if (--_activeLocks == 0) _condition.notify_all();
}

std::unique_lock<std::mutex> QorResourceLockServiceClient::WaitWhileSwitching() {
  std::unique_lock lock(_mutex);
  _condition.wait(lock, [this] { return !_switching.load(); });
  return lock;
}

std::unique_lock<std::mutex> QorResourceLockServiceClient::WaitForNoActiveLocks() {
  std::unique_lock lock(_mutex);
  // Another switch may be running: wait for it first, then claim the switch.
  _condition.wait(lock, [this] { return !_switching.load(); });
  _switching = true;
  _condition.wait(lock, [this] {
    if (_activeLocks.load() == 0) return true;
    QOR_SYNC_POINT("QorResourceLockServiceClient::SwitchWaitsForLocks");
    return false;
  });
  return lock;
}

void QorResourceLockServiceClient::FinishModeSwitch(std::unique_lock<std::mutex>& lock) {
  _switching.exchange(false);
  _condition.notify_all();
  lock.unlock();
}

OperationId QorResourceLockServiceClient::LockDatastoreRead(const uint64_t& datastoreId, uint32_t requester) {
  ActiveLockGuard active(*this);
  QOR_ASSERT(_impl.get() != nullptr);
  const OperationId operationId = _impl->LockDatastoreRead(datastoreId, requester);
  active.Held();
  return operationId;
}

OperationId QorResourceLockServiceClient::LockDatastoreWrite(const uint64_t& datastoreId, uint32_t requester) {
  ActiveLockGuard active(*this);
  QOR_ASSERT(_impl.get() != nullptr);
  const OperationId operationId = _impl->LockDatastoreWrite(datastoreId, requester);
  active.Held();
  return operationId;
}

bool QorResourceLockServiceClient::LockDatastoreWriteWithTimeout(const uint64_t& datastoreId, uint32_t requester,
                                                                 uint32_t timeoutMs, OperationId& operationId) {
  ActiveLockGuard active(*this);
  QOR_ASSERT(_impl.get() != nullptr);
  const bool taken = _impl->LockDatastoreWriteWithTimeout(datastoreId, requester, timeoutMs, operationId);
  // A lock not taken in time will never be unlocked: its count goes now.
  if (taken) active.Held();
  return taken;
}

OperationId QorResourceLockServiceClient::LockDatastoreNotifyCompaction(const uint64_t& datastoreId,
                                                                        uint32_t requester) {
  ActiveLockGuard active(*this);
  QOR_ASSERT(_impl.get() != nullptr);
  const OperationId operationId = _impl->LockDatastoreNotifyCompaction(datastoreId, requester);
  active.Held();
  return operationId;
}

OperationId QorResourceLockServiceClient::LockAzureTable(const std::u16string& tableName, uint32_t requester) {
  ActiveLockGuard active(*this);
  QOR_ASSERT(_impl.get() != nullptr);
  const OperationId operationId = _impl->LockAzureTable(tableName, requester);
  active.Held();
  return operationId;
}

// An unlock lowers the count whether or not the back-end call succeeds: after
// a failed release the hold is gone or in an unknown state, and a count that
// never comes down would stop every later lock call at the next mode switch.
void QorResourceLockServiceClient::UnlockDatastoreRead(const uint64_t& datastoreId, const OperationId& operationId,
                                                       uint32_t requester) {
  QOR_ASSERT(_impl.get() != nullptr);
  try {
    _impl->UnlockDatastoreRead(datastoreId, operationId, requester);
  } catch (...) {
    NotifyLockGone();
    throw;
  }
  NotifyLockGone();
}

void QorResourceLockServiceClient::UnlockDatastoreWrite(const uint64_t& datastoreId, const OperationId& operationId,
                                                        uint32_t requester) {
  QOR_ASSERT(_impl.get() != nullptr);
  try {
    _impl->UnlockDatastoreWrite(datastoreId, operationId, requester);
  } catch (...) {
    NotifyLockGone();
    throw;
  }
  NotifyLockGone();
}

void QorResourceLockServiceClient::UnlockDatastoreNotifyCompaction(const uint64_t& datastoreId,
                                                                   const OperationId& operationId, uint32_t requester) {
  QOR_ASSERT(_impl.get() != nullptr);
  try {
    _impl->UnlockDatastoreNotifyCompaction(datastoreId, operationId, requester);
  } catch (...) {
    NotifyLockGone();
    throw;
  }
  NotifyLockGone();
}

void QorResourceLockServiceClient::UnlockAzureTable(const std::u16string& tableName, const OperationId& operationId,
                                                    uint32_t requester) {
  QOR_ASSERT(_impl.get() != nullptr);
  try {
    _impl->UnlockAzureTable(tableName, operationId, requester);
  } catch (...) {
    NotifyLockGone();
    throw;
  }
  NotifyLockGone();
}

OperationId QorResourceLockServiceClient::LockRefCountLogs(uint8_t serviceId) {
  auto lock = WaitWhileSwitching();
  TakeOwedLocks();
  return LockRefCountLogsUnsafe(serviceId);
}

bool QorResourceLockServiceClient::TryLockRefCountLogs(uint8_t serviceId, OperationId& operationId) {
  auto lock = WaitWhileSwitching();
  TakeOwedLocks();
  QOR_ASSERT(_impl.get() != nullptr);
  return _impl->TryLockRefCountLogs(serviceId, operationId);
}

void QorResourceLockServiceClient::UnlockRefCountLogs(const OperationId& operationId, uint8_t serviceId) {
  auto lock = WaitWhileSwitching();
  UnlockRefCountLogsUnsafe(operationId, serviceId);
}

OperationId QorResourceLockServiceClient::LockRefCountLogsUnsafe(uint8_t serviceId) {
  QOR_ASSERT(_impl.get() != nullptr);
  return _impl->LockRefCountLogs(serviceId);
}

void QorResourceLockServiceClient::UnlockRefCountLogsUnsafe(const OperationId& operationId, uint8_t serviceId) {
  QOR_ASSERT(_impl.get() != nullptr);
  _impl->UnlockRefCountLogs(operationId, serviceId);
}

void QorResourceLockServiceClient::ExplicitlyConnect() {
  QOR_ASSERT(_impl.get() != nullptr);
  _impl->ExplicitlyConnect();
}

void QorResourceLockServiceClient::StopLockServiceInstance() {
  QOR_ASSERT(_impl.get() != nullptr);
  _impl->StopLockServiceInstance();
}

int QorResourceLockServiceClient::RegisterModeSwitchCallbacks(std::function<void()> before,
                                                              std::function<void()> after) {
  // Under the mutex, so that a running switch never sees the map change.
  std::lock_guard lock(_mutex);
  const int id = ++_lastCallbacksId;
  _modeSwitchCallbacks.emplace(id, std::make_pair(std::move(before), std::move(after)));
  return id;
}

void QorResourceLockServiceClient::UnregisterModeSwitchCallbacks(int id) {
  std::lock_guard lock(_mutex);
  _modeSwitchCallbacks.erase(id);
  _owedTakes.erase(id);
}

bool QorResourceLockServiceClient::IsLeaseValid() {
  // Under the mutex: a switch replaces the back-end while holding it.
  std::lock_guard lock(_mutex);
  // A holder whose take a failed switch still owes holds nothing meanwhile.
  if (!_owedTakes.empty()) return false;
  // No mode yet: nothing was granted.
  return _impl == nullptr || _impl->IsLeaseValid();
}

void QorResourceLockServiceClient::OwnRecordStored() {
  std::lock_guard lock(_mutex);
  _ownRecordStored = true;
  if (_impl != nullptr) _impl->OwnRecordStored();
}

void QorResourceLockServiceClient::SwitchToSingleInstanceMode() { SwitchMode(SingleInstance); }

void QorResourceLockServiceClient::SwitchToMultiInstanceMode() { SwitchMode(MultiInstance); }

std::unique_ptr<IQorResourceLockServiceClientImpl> QorResourceLockServiceClient::BuildBackEnd(Mode target) {
  if (target == MultiInstance) return _multiInstanceBackEnd(_socketsCount, InstanceInfoProvider());
  auto table = std::make_shared<::QorResourceLock::ResourceLockContainer>(*_readerWriter, LockTableCollections);
  auto service = std::make_shared<::QorResourceLock::QorResourceLockService>(std::move(table));
  return std::make_unique<QorResourceLockServiceClientImplLocal>(std::move(service), InstanceInfoProvider());
}

void QorResourceLockServiceClient::SwitchMode(Mode target) {
  if (_mode.load() == target) return;
  if (target == MultiInstance && !_multiInstanceBackEnd) {
    throw QorMisc::InvalidOperationException("Multi-instance mode is not available");
  }
  auto lock = WaitForNoActiveLocks();
  try {
    if (_mode.load() != target) {
      // A release that failed may still have been carried out (an unlock
      // that gave up unanswered is even sent again later): every callback
      // whose before-part was tried gets its after-part when the switch
      // fails, so that the hold is taken again on the back-end that stays.
      // A callback that still owes its take has nothing to release.
      std::vector<int> tried;
      try {
        for (auto& [id, callbacks] : _modeSwitchCallbacks) {
          if (_owedTakes.count(id) != 0) continue;
          tried.push_back(id);
          callbacks.first();
        }
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s",
                target == MultiInstance ? "QorResourceLockServiceClient is switching to multi instance mode"
                                        : "QorResourceLockServiceClient is switching to single instance mode");
        auto replacement = BuildBackEnd(target);
        std::swap(_impl, replacement);
        if (_ownRecordStored) _impl->OwnRecordStored();
        if (replacement != nullptr) {
          std::vector<UnreleasedHold> owed = replacement->Retire();
          replacement.reset();
          _owedReleases.insert(_owedReleases.end(), std::make_move_iterator(owed.begin()),
                               std::make_move_iterator(owed.end()));
        }
        _owedReleases = _impl->AdoptOwedReleases(std::move(_owedReleases));
        _mode.exchange(target);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::ResourceLockService, LogSeverity::Error, e,
                          "Lock client mode switch failed; the current back-end stays");
        // Their failures are logged and owed; the switch's own failure is
        // the one reported.
        RunAfterParts(tried);
        throw;
      }
      std::vector<int> all;
      all.reserve(_modeSwitchCallbacks.size());
      for (const auto& entry : _modeSwitchCallbacks) all.push_back(entry.first);
      if (const std::exception_ptr failure = RunAfterParts(all)) std::rethrow_exception(failure);
    }
  } catch (...) {
    FinishModeSwitch(lock);
    throw;
  }
  FinishModeSwitch(lock);
}

std::exception_ptr QorResourceLockServiceClient::RunAfterParts(const std::vector<int>& ids) {
  std::exception_ptr failure;
  for (int id : ids) {
    try {
      _modeSwitchCallbacks.at(id).second();
      _owedTakes.erase(id);
    } catch (...) {
      try {
        throw;
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::ResourceLockService, LogSeverity::Error, e, "%s", "Mode switch callback failed");
      } catch (...) {
        QOR_LOG(LogService::ResourceLockService, LogSeverity::Error, "%s", "Mode switch callback failed");
      }
      // Whoever registered it holds nothing now: no lock call goes through
      // until the take is made up for.
      _owedTakes.insert(id);
      if (!failure) failure = std::current_exception();
    }
  }
  return failure;
}

}  // namespace QorCore::QorResourceLock
