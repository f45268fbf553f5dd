#pragma once
// The back-end of single-instance mode: datastore and cloud-table locks are
// taken in the in-process lock service; compaction-notice and ref-count-log
// calls take no lock and only hand out fresh operation ids (with one instance
// there is nobody to keep away).
//
// Every call reaches the lock service as one client identity: this instance's
// id, this host's address, and the requester as Kind; the holds are told apart
// by their operation ids.
//
// Thread safety: any thread.

#include "server/coordination/client/IQorResourceLockServiceClientImpl.h"
#include "server/coordination/locks/IQorResourceLockService.h"
#include "server/coordination/messages/ClientId.h"

#include <memory>
#include <string>

namespace QorMisc {
class IInstanceInfoProvider;
}  // namespace QorMisc

namespace QorCore::QorResourceLock {

class QorResourceLockServiceClientImplLocal : public IQorResourceLockServiceClientImpl {
 public:
  // The instance registry is not owned and must outlive the back-end.
  QorResourceLockServiceClientImplLocal(std::shared_ptr<::QorResourceLock::IQorResourceLockService> lockService,
                                        QorMisc::IInstanceInfoProvider* instanceInfoProvider);

  OperationId LockDatastoreRead(const uint64_t& datastoreId, uint32_t requester) override;
  void UnlockDatastoreRead(const uint64_t& datastoreId, const OperationId& operationId, uint32_t requester) override;
  OperationId LockDatastoreWrite(const uint64_t& datastoreId, uint32_t requester) override;
  bool LockDatastoreWriteWithTimeout(const uint64_t& datastoreId, uint32_t requester, uint32_t timeoutMs,
                                     OperationId& operationId) override;
  void UnlockDatastoreWrite(const uint64_t& datastoreId, const OperationId& operationId, uint32_t requester) override;
  void ExplicitlyConnect() override {}
  void StopLockServiceInstance() override {}
  OperationId LockDatastoreNotifyCompaction(const uint64_t& datastoreId, uint32_t requester) override;
  void UnlockDatastoreNotifyCompaction(const uint64_t&, const OperationId&, uint32_t) override {}
  OperationId LockRefCountLogs(uint8_t serviceId) override;
  bool TryLockRefCountLogs(uint8_t serviceId, OperationId& operationId) override;
  void UnlockRefCountLogs(const OperationId&, uint8_t) override {}
  OperationId LockAzureTable(const std::u16string& tableName, uint32_t requester) override;
  void UnlockAzureTable(const std::u16string& tableName, const OperationId& operationId, uint32_t requester) override;

  const std::string& GetLocalAddress() const { return _localAddress; }

 private:
  QorRemoteCommon::OverNetworkStructures::ClientId MakeClientId(uint32_t requester) const;

  std::shared_ptr<::QorResourceLock::IQorResourceLockService> _lockService;
  QorMisc::IInstanceInfoProvider* _instanceInfoProvider;
  std::string _localAddress;
  QorRemoteCommon::OverNetworkStructures::ClientAddress _address;
};

}  // namespace QorCore::QorResourceLock
