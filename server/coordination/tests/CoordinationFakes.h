/*
 * Stands in for the instance registry and for the lock back-end, so that coordination code can run
 * without shared storage or a network. The registry fake keeps two lists: tests and removals
 * change the stored one, and a reload copies it to the loaded one that readers get. The back-end
 * fake writes one text line per call into a Shared block that the test holds as well. Failures are
 * switched on by flags, which are read under the same mutex that guards the lists, so a test can
 * flip them while other threads call in.
 */
#pragma once
// Small fakes of the services the coordination code reaches through the
// services structure. The fakes other areas' tests share (ref-count logs,
// metadata cache) are in tests/fakes.

#include "server/coordination/client/ConnectionRefusedException.h"
#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/client/IQorResourceLockServiceClientImpl.h"
#include "server/foundation/errors/QorException.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace QorTest {

// stored_ plays the shared registry and loaded_ this instance's copy as of the last reload, so a
// record given to SetStored shows in GetServiceConfigs only after ReloadServiceConfigs. Each
// method that touches either list holds mutex_ while it does.
class FakeInstanceInfoProvider : public QorMisc::IInstanceInfoProvider {
 public:
  explicit FakeInstanceInfoProvider(uint8_t instanceId = 1) : instanceId_(instanceId) {}
  uint8_t GetInstanceId() override { return instanceId_; }
  // Throws, as the shared registry does, for a record of an id not stored
  // while FailRemovalsOfAbsentRecords(true).
  void RemoveServiceConfig(const QorMisc::ServiceConfig& config) override {
    std::lock_guard lock(mutex_);
    // The check goes by ServiceId alone. With records 1 and 2 stored and the switch on, removing a
    // record of id 3 throws before anything is erased; with the switch off the same call does
    // nothing.
    if (failAbsentRemovals_ && std::none_of(stored_.begin(), stored_.end(), [&config](const auto& stored) {
          return stored.ServiceId == config.ServiceId;
        })) {
      throw QorMisc::InvalidOperationException("Failed to remove qor service config.");
    }
    // Drops the records that compare equal to config as a whole, not by id alone; loaded_ keeps
    // its copy until the next reload.
    std::erase(stored_, config);
  }
  std::vector<QorMisc::ServiceConfig> GetServiceConfigs() override {
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  void ReloadServiceConfigs() override {
    std::lock_guard lock(mutex_);
    ++reloads;
    // A copy, not a move: the stored records must stay for later reloads, removals and queries.
    loaded_ = stored_;
  }
  // The rest of the registry is not used by the coordination code.
  void WriteResourceLockServiceConfig(const QorMisc::ResourceLockServiceConfig&) override {}
  void WriteBackupResourceLockServiceConfig(const QorMisc::ResourceLockServiceConfig&) override {}
  // Writes are dropped and do not reach stored_; a test that wants a record to be found puts it
  // there with SetStored.
  void WriteServiceConfig(const QorMisc::ServiceConfig&) override {}
  void RemoveResourceLockServiceConfig() override {}
  void RemoveBackupResourceLockServiceConfig() override {}
  QorMisc::ResourceLockServiceConfig GetResourceLockServiceConfig() override { return {}; }
  std::unordered_map<uint8_t, QorMisc::ResourceLockServiceConfig> GetBackupResourceLockServiceConfigs() override {
    return {};
  }
  QorMisc::ResourceLockServiceConfig GetBackupResourceLockServiceConfig(uint8_t) override { return {}; }
  bool WasCleanShutdown() override { return false; }
  void ClearCleanShutdown() override {}
  void SetCleanShutdown() override {}
  void ReloadResourceLockServiceConfig() override {}
  void ReloadBackupResourceLockServiceConfigs() override {}
  void ReloadBackupResourceLockServiceConfig(uint8_t) override {}
  bool TestAndSetResourceLockServiceFirstTimeStartFlag() override { return true; }
  void PersistDatastoreId(uint32_t, uint32_t) override {}
  void PersistSimpleFileId(uint64_t) override {}
  uint32_t ReadDatastoreId(uint32_t) override { return 0; }
  uint64_t ReadSimpleFileId() override { return 0; }
  boost::uuids::uuid GetServiceUuid() override { return {}; }
  // Whether a record of this instance's id is among those stored; throws
  // while FailStoredQueries(true).
  bool IsServiceConfigStored() override {
    std::lock_guard lock(mutex_);
    // Counted before the possible throw, so failed queries are in the count too.
    ++storedQueries;
    if (failStoredQueries_) throw QorMisc::InvalidOperationException("Failed to read qor service config.");
    // Looks at stored_ rather than loaded_, so a removal or a SetStored shows here at once,
    // without a reload.
    return std::any_of(stored_.begin(), stored_.end(),
                       [this](const QorMisc::ServiceConfig& config) { return config.ServiceId == instanceId_; });
  }

  // What the next reload finds.
  void SetStored(std::vector<QorMisc::ServiceConfig> configs) {
    std::lock_guard lock(mutex_);
    stored_ = std::move(configs);
  }
  void FailStoredQueries(bool fail) {
    std::lock_guard lock(mutex_);
    failStoredQueries_ = fail;
  }
  void FailRemovalsOfAbsentRecords(bool fail) {
    std::lock_guard lock(mutex_);
    failAbsentRemovals_ = fail;
  }
  int reloads = 0;
  // Atomic, so a test can poll it without mutex_ while another thread is still querying.
  std::atomic<int> storedQueries{0};

 private:
  uint8_t instanceId_;
  std::mutex mutex_;
  std::vector<QorMisc::ServiceConfig> stored_;
  std::vector<QorMisc::ServiceConfig> loaded_;
  bool failStoredQueries_ = false;
  bool failAbsentRemovals_ = false;
};

// A registry naming a lock server on 127.0.0.1 at `port`, which tests move.
class LockServerAt : public FakeInstanceInfoProvider {
 public:
  LockServerAt(uint8_t instanceId, int port) : FakeInstanceInfoProvider(instanceId), port_(port) {}
  QorMisc::ResourceLockServiceConfig GetResourceLockServiceConfig() override {
    // The port is read anew on each call, so a caller notices a PointAt only when it asks for the
    // config again.
    return {"127.0.0.1", static_cast<uint32_t>(port_.load()), 0};
  }
  // Later connection attempts go to `port` (another lock server registered
  // in place of the first).
  void PointAt(int port) { port_ = port; }

 private:
  // Atomic because PointAt may run in the test's thread while another asks for the config; the
  // base class's mutex_ is private and does not cover it.
  std::atomic<int> port_;
};

// A lock back-end that records its calls and hands out fresh ids; unlocks,
// ref-count-logs locks and try-locks fail on request. Stands in for the network back-end of multi-instance mode.
class RecordingLockBackEnd : public QorCore::QorResourceLock::IQorResourceLockServiceClientImpl {
 public:
  using OperationId = QorCore::QorResourceLock::OperationId;
  // Kept apart from the back-end object, so that the test can read the calls and set the flags
  // while the client owns the back-end, or after it is destroyed. The flags have no accessors:
  // lock the mutex before changing one.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> calls;
    bool failUnlocks = false;
    // LockRefCountLogs throws ConnectionRefusedException (74), as after a
    // lock server that stayed unreachable.
    bool failRefCountLogsLocks = false;
    bool tryLockSucceeds = true;
    bool tryLockFails = false;
    // Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
    // recursive.
    void Record(std::string call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    std::vector<std::string> Calls() {
      std::lock_guard lock(mutex);
      return calls;
    }
  };
  explicit RecordingLockBackEnd(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  OperationId LockDatastoreRead(const uint64_t& id, uint32_t) override { return Lock("LockDatastoreRead", id); }
  void UnlockDatastoreRead(const uint64_t& id, const OperationId&, uint32_t) override {
    Unlock("UnlockDatastoreRead", id);
  }
  OperationId LockDatastoreWrite(const uint64_t& id, uint32_t) override { return Lock("LockDatastoreWrite", id); }
  bool LockDatastoreWriteWithTimeout(const uint64_t& id, uint32_t, uint32_t, OperationId& operationId) override {
    // Granted at once whatever the timeout, which is neither waited for nor recorded.
    operationId = Lock("LockDatastoreWriteWithTimeout", id);
    return true;
  }
  void UnlockDatastoreWrite(const uint64_t& id, const OperationId&, uint32_t) override {
    Unlock("UnlockDatastoreWrite", id);
  }
  void ExplicitlyConnect() override { shared_->Record("ExplicitlyConnect"); }
  void StopLockServiceInstance() override { shared_->Record("StopLockServiceInstance"); }
  OperationId LockDatastoreNotifyCompaction(const uint64_t& id, uint32_t) override {
    return Lock("LockDatastoreNotifyCompaction", id);
  }
  void UnlockDatastoreNotifyCompaction(const uint64_t& id, const OperationId&, uint32_t) override {
    Unlock("UnlockDatastoreNotifyCompaction", id);
  }
  OperationId LockRefCountLogs(uint8_t serviceId) override {
    // Recorded first, so a refused call still appears in the list. It also has to come before the
    // guard below, as Record takes the same mutex.
    const OperationId operationId = Lock("LockRefCountLogs", serviceId);
    std::lock_guard lock(shared_->mutex);
    if (shared_->failRefCountLogsLocks) throw QorMisc::ConnectionRefusedException();
    return operationId;
  }
  bool TryLockRefCountLogs(uint8_t serviceId, OperationId& operationId) override {
    // The caller's id is overwritten even when the call then throws or returns false. tryLockFails
    // is looked at first, so it wins over tryLockSucceeds.
    operationId = Lock("TryLockRefCountLogs", serviceId);
    std::lock_guard lock(shared_->mutex);
    if (shared_->tryLockFails) throw QorMisc::InvalidOperationException("lock server unreachable");
    return shared_->tryLockSucceeds;
  }
  void UnlockRefCountLogs(const OperationId&, uint8_t serviceId) override { Unlock("UnlockRefCountLogs", serviceId); }
  // The table name is not recorded; any table shows as "LockAzureTable 0".
  OperationId LockAzureTable(const std::u16string&, uint32_t) override { return Lock("LockAzureTable", 0); }
  void UnlockAzureTable(const std::u16string&, const OperationId&, uint32_t) override { Unlock("UnlockAzureTable", 0); }

 private:
  bool FailUnlocks() {
    std::lock_guard lock(shared_->mutex);
    return shared_->failUnlocks;
  }
  // Nothing is really held: two calls for the same id both succeed, each with a new operation id.
  // A read lock on datastore 1 is recorded as "LockDatastoreRead 1".
  OperationId Lock(const std::string& name, uint64_t id) {
    shared_->Record(name + " " + std::to_string(id));
    return ::QorResourceLock::NewOperationId();
  }
  void Unlock(const std::string& name, uint64_t id) {
    // Recorded before the failure, so a test can tell a release that was tried and failed from one
    // that was not tried.
    shared_->Record(name + " " + std::to_string(id));
    if (FailUnlocks()) throw QorMisc::InvalidOperationException("lock server unreachable");
  }
  std::shared_ptr<Shared> shared_;
};

}  // namespace QorTest
