#include "server/interinstance/InterInstanceCommunicationService.h"

#include "server/coordination/client/ResourceLockTypes.h"
#include "server/coordination/interinstance/IInterInstanceCommunicationClient.h"
#include "server/coordination/locks/LockContext.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/refcount/IRefCountLogService.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"

#include <mutex>

namespace QorCore::InterInstanceCommunication {

using QorLogger::LogService;
using QorLogger::LogSeverity;
namespace Wire = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication;

namespace {

constexpr int32_t DatastoreType = static_cast<int32_t>(QorCore::QorResourceLock::ResourceType::Datastore);
constexpr uint32_t LockProviderKind = 5;

ClientId LockProviderClient() {
  return {QorDataStructs::Constants::QorServiceIdLocal, QorRemoteCommon::OverNetworkStructures::ClientAddress{},
          LockProviderKind};
}

}  // namespace

uint64_t DatastoreIdFromResourceName(const std::u16string& name) {
  uint64_t id = 0;
  for (char16_t unit : name) {
    const auto narrowed = static_cast<unsigned char>(unit & 0xFF);
    if (narrowed < '0' || narrowed > '9') break;
    id = id * 10 + (narrowed - '0');
  }
  return id;
}

InterInstanceCommunicationService::InterInstanceCommunicationService(const InterInstanceCommunicationServices& services)
    : _services(services) {}

void InterInstanceCommunicationService::LockDatastoreForCompaction(const uint64_t& datastoreId,
                                                                   const ClientId& clientId,
                                                                   const ::QorResourceLock::OperationId& operationId,
                                                                   uint32_t waitMs, InterInstanceResult& result) {
  // Counted before the stop: a finished notice repeated meanwhile must not
  // resume what this notice stops (see ResumeUnlessNoticeUnderWay).
  const std::pair<uint64_t, uint8_t> notice{datastoreId, clientId.ServiceId};
  {
    std::lock_guard lock(_noticesMutex);
    ++_noticesUnderWay[notice];
  }
  struct Uncount {
    InterInstanceCommunicationService& Service;
    const std::pair<uint64_t, uint8_t>& Notice;
    ~Uncount() {
      std::lock_guard lock(Service._noticesMutex);
      const auto entry = Service._noticesUnderWay.find(Notice);
      if (--entry->second == 0) Service._noticesUnderWay.erase(entry);
    }
  } uncount{*this, notice};
  // Without a ref-count log service there is no log work to hold back.
  QorCore::IRefCountLogService* refCountLogs = _services.RefCountLogs.Get();
  if (refCountLogs != nullptr && !refCountLogs->StopRefCountLogs(datastoreId, clientId, waitMs)) {
    result = Wire::WenkNotGrantedYet;
    return;
  }
  bool granted = false;
  try {
    granted =
        _services.CompactionLocks.LockResource(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId),
                                               ::QorResourceLock::WriteLock, clientId, waitMs, operationId, false);
  } catch (...) {
    try {
      if (refCountLogs != nullptr) refCountLogs->ResumeRefCountLogs(datastoreId, clientId);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                        "Failed to resume ref-count logs of DS %d", datastoreId);
    }
    throw;
  }
  if (granted) {
    result = Wire::WenkOk;
    return;
  }
  if (refCountLogs != nullptr) refCountLogs->ResumeRefCountLogs(datastoreId, clientId);
  result = Wire::WenkNotGrantedYet;
}

void InterInstanceCommunicationService::UnlockDatastoreForCompaction(const uint64_t& datastoreId, int32_t reason,
                                                                     const ClientId& clientId,
                                                                     const ::QorResourceLock::OperationId& operationId) {
  // A peer's compaction may have changed the datastore; this instance's own
  // compaction keeps the cache up to date itself.
  const bool mayHaveChanged = reason == 1 || (reason >= 3 && reason <= 6);
  if (mayHaveChanged && clientId.ServiceId != QorDataStructs::Constants::QorServiceIdLocal) {
    _services.MetadataCache.Remove(datastoreId);
  }
  // A peer repeats a finished notice whose reply it lost; by then its next
  // notice for the datastore may hold the lock, and the stop of the logs,
  // which are per service id, is that notice's: the repeat is stale.
  if (HoldsCompactionLockForOtherOperation(datastoreId, clientId, operationId)) {
    QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Info,
            "Ignored a stale finished notice of service %d for DS %d: a newer notice holds it",
            static_cast<int>(clientId.ServiceId), datastoreId);
    return;
  }
  // A peer's notice may be a repeat whose first took effect, after which
  // another client may have taken the lock: that is no failure. This
  // instance's own notices are never repeated.
  const bool mayBeRepeated = clientId.ServiceId != QorDataStructs::Constants::QorServiceIdLocal;
  const bool ownHold = !mayBeRepeated || HoldsCompactionLock(datastoreId, clientId, operationId);
  try {
    _services.CompactionLocks.UnlockTheResource(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId),
                                                ::QorResourceLock::WriteLock, clientId, operationId, mayBeRepeated);
  } catch (...) {
    try {
      // A newer notice granted since the check keeps its stop.
      auto* refCountLogs = _services.RefCountLogs.Get();
      if (refCountLogs != nullptr && !HoldsCompactionLockForOtherOperation(datastoreId, clientId, operationId)) {
        refCountLogs->ResumeRefCountLogs(datastoreId, clientId);
      }
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                        "Failed to resume ref-count logs of DS %d", datastoreId);
    }
    throw;
  }
  if (!ownHold) {
    ResumeUnlessNoticeUnderWay(datastoreId, clientId, operationId);
    return;
  }
  if (auto* refCountLogs = _services.RefCountLogs.Get()) refCountLogs->ResumeRefCountLogs(datastoreId, clientId);
}

void InterInstanceCommunicationService::ResumeUnlessNoticeUnderWay(const uint64_t& datastoreId,
                                                                   const ClientId& clientId,
                                                                   const ::QorResourceLock::OperationId& operationId) {
  auto* refCountLogs = _services.RefCountLogs.Get();
  if (refCountLogs == nullptr) return;
  // Checked and resumed under the mutex that counts a notice before its stop
  // and uncounts it after its grant: a notice either is seen here, under way
  // or holding the lock, or stops the work after this resume.
  std::lock_guard lock(_noticesMutex);
  if (_noticesUnderWay.contains({datastoreId, clientId.ServiceId}) ||
      HoldOf(datastoreId, clientId, operationId) != Hold::None) {
    QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Info,
            "Left the ref-count logs of DS %d stopped at a repeated finished notice of service %d: a newer notice "
            "is under way or holds the lock",
            datastoreId, static_cast<int>(clientId.ServiceId));
    return;
  }
  refCountLogs->ResumeRefCountLogs(datastoreId, clientId);
}

void InterInstanceCommunicationService::NotifyFinishedAllByService(const ClientId& clientId) {
  QOR_ASSERT(clientId.ServiceId != QorDataStructs::Constants::QorServiceIdLocal);
  RemoveLocksOf(clientId);
}

InterInstanceCommunicationService::Hold InterInstanceCommunicationService::HoldOf(
    const uint64_t& datastoreId, const ClientId& clientId, const ::QorResourceLock::OperationId& operationId) {
  const ::QorResourceLock::ResourceKey key{::QorResourceLock::DecimalResourceName(datastoreId), DatastoreType};
  auto& collection = _services.CompactionLocks.GetCollectionForResource(key);
  std::lock_guard collectionLock(collection.Mutex);
  const auto entry = collection.Locks.find(key);
  if (entry == collection.Locks.end()) return Hold::None;
  std::lock_guard contextLock(entry->second->Mutex());
  if (entry->second->GetLockType() != ::QorResourceLock::WriteLock) return Hold::None;
  const auto* holder = entry->second->FindClient(clientId);
  if (holder == nullptr) return Hold::None;
  return holder->Knows(clientId, operationId) ? Hold::ThisOperation : Hold::OtherOperation;
}

bool InterInstanceCommunicationService::HoldsCompactionLock(const uint64_t& datastoreId, const ClientId& clientId,
                                                            const ::QorResourceLock::OperationId& operationId) {
  return HoldOf(datastoreId, clientId, operationId) == Hold::ThisOperation;
}

bool InterInstanceCommunicationService::HoldsCompactionLockForOtherOperation(
    const uint64_t& datastoreId, const ClientId& clientId, const ::QorResourceLock::OperationId& operationId) {
  return HoldOf(datastoreId, clientId, operationId) == Hold::OtherOperation;
}

bool InterInstanceCommunicationService::ReleaseCompactionLock(const uint64_t& datastoreId, const ClientId& clientId,
                                                              const ::QorResourceLock::OperationId& operationId) {
  QOR_ASSERT(clientId.ServiceId != QorDataStructs::Constants::QorServiceIdLocal);
  // The logs are resumed only for a hold released here: a peer's notice
  // for the datastore under way may have stopped them again meanwhile.
  if (!HoldsCompactionLock(datastoreId, clientId, operationId)) return false;
  // Gone without its finished notice: its compaction may have changed the
  // datastore.
  _services.MetadataCache.Remove(datastoreId);
  _services.CompactionLocks.UnlockTheResource(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId),
                                              ::QorResourceLock::WriteLock, clientId, operationId, false);
  if (auto* refCountLogs = _services.RefCountLogs.Get()) refCountLogs->ResumeRefCountLogs(datastoreId, clientId);
  return true;
}

void InterInstanceCommunicationService::NotifyOtherInstanceStarted(const ClientId& clientId) {
  _services.Peers.NotifyOtherInstanceStarted(clientId.ServiceId);
}

void InterInstanceCommunicationService::NotifyOtherInstanceStopping(const ClientId& clientId) {
  _services.Peers.NotifyOtherInstanceStopping(clientId.ServiceId);
  RemoveLocksOf(clientId);
}

void InterInstanceCommunicationService::RemoveLocksOf(const ClientId& clientId) {
  const auto keys = _services.CompactionLocks.RemoveClientLocks(clientId);
  // A peer gone without its finished notices may have changed the
  // datastores it held: what this instance cached of them goes.
  for (const auto& key : keys) {
    if (key.Type == DatastoreType) _services.MetadataCache.Remove(DatastoreIdFromResourceName(key.Name));
  }
  ResumeRefCountLogsOfRemovedLocks(keys, clientId);
}

void InterInstanceCommunicationService::ResumeRefCountLogsOfRemovedLocks(
    const std::vector<::QorResourceLock::ResourceKey>& keys, const ClientId& clientId) {
  QorCore::IRefCountLogService* refCountLogs = _services.RefCountLogs.Get();
  if (refCountLogs == nullptr) return;
  std::vector<std::shared_ptr<QorMisc::QorException>> failures;
  for (const auto& key : keys) {
    if (key.Type != DatastoreType) continue;
    try {
      refCountLogs->ResumeRefCountLogs(DatastoreIdFromResourceName(key.Name), clientId);
    } catch (...) {
      failures.push_back(QorMisc::ToQorException(std::current_exception()));
    }
  }
  if (!failures.empty()) throw QorMisc::AggregateException(std::move(failures));
}

::QorResourceLock::OperationId InterInstanceCommunicationService::LockDatastoreRead(const uint64_t& datastoreId) {
  const auto operationId = ::QorResourceLock::NewOperationId();
  _services.CompactionLocks.LockResource(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId),
                                         ::QorResourceLock::ReadLock, LockProviderClient(), operationId, false);
  return operationId;
}

void InterInstanceCommunicationService::UnlockDatastoreRead(const uint64_t& datastoreId,
                                                            const ::QorResourceLock::OperationId& operationId) {
  _services.CompactionLocks.UnlockTheResource(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId),
                                              ::QorResourceLock::ReadLock, LockProviderClient(), operationId, false);
}

}  // namespace QorCore::InterInstanceCommunication
