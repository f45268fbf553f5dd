/*
 * Hands out fake datastores that share one storage object with the factory, so what a test puts
 * there or a commit stores can be opened through any of the open methods. Creating and opening
 * first run the storage's hook, then check the request, then build the object, which lets an
 * injected failure win over the fake's own errors. Two locks divide the shared state: the
 * storage's Mutex covers the datastore map, and mutex_ covers the lookup for active datastores.
 * Neither is held while the lookup or an enumeration callback runs.
 */
#pragma once
// An in-memory IDatastoreFactory: datastores live in a FakeDatastoreStorage
// instead of files or blobs. Active datastores are FakeActiveDatastore objects
// whose Commit stores them; opened datastores are FakeCommittedDatastore
// objects over the stored copy. Datastore ids carry the factory's storage
// location and instance id and a number counted from 1.
//
// OpenReadableDatastore asks the lookup set with SetActiveDatastoreLookup (the
// server's write-session registry in a real server) before it opens a
// protected datastore.
//
// Thread-safe like the real factories.

#include "qor/RecordType.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "qor/RecordType.h"
#include "tests/fakes/FakeActiveDatastore.h"
#include "tests/fakes/FakeCommittedDatastore.h"
#include "tests/fakes/FakeDatastoreStorage.h"
#include "server/foundation/errors/QorException.h"
#include "tests/fakes/FakeActiveDatastore.h"
#include "tests/fakes/FakeCommittedDatastore.h"
#include "tests/fakes/FakeDatastoreStorage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace QorTest {

class FakeDatastoreFactory final : public QorCore::IDatastoreFactory {
 public:
  using ActiveDatastoreLookup = std::function<std::shared_ptr<QorCore::IReadableDatastore>(uint64_t datastoreId)>;

  explicit FakeDatastoreFactory(uint64_t maxDatastoreSize = 32 * 1024 * 1024, uint8_t storageLocation = 0,
                                uint8_t instanceId = 0)
      : storage_(std::make_shared<FakeDatastoreStorage>(maxDatastoreSize)),
        storageLocation_(storageLocation),
        instanceId_(instanceId) {}

  // Test controls and inspection.
  FakeDatastoreStorage& Storage() { return *storage_; }
  void SetWriteSessionStatService(QorMisc::IWriteSessionStatService* stats) { storage_->WriteSessionStats = stats; }
  // Assigned without a lock, so set the hook before other threads start operations. It runs on the
  // calling thread, inside the operation it precedes.
  void SetBeforeOperation(std::function<void(const std::string&, uint64_t)> hook) {
    storage_->BeforeOperation = std::move(hook);
  }
  void SetActiveDatastoreLookup(ActiveDatastoreLookup lookup) {
    std::lock_guard<std::mutex> lock(mutex_);
    activeLookup_ = std::move(lookup);
  }
  // Sets the last number used, not the next one: after SetCurrentDatastoreNumber(41) the next
  // created datastore gets number 42.
  void SetCurrentDatastoreNumber(uint32_t number) { currentNumber_.store(number); }
  uint32_t GetCurrentDatastoreNumber() const { return currentNumber_.load(); }
  // Stores a committed datastore made by the test; fills metadata's Header
  // and Footer. Returns its id.
  uint64_t AddCommittedDatastore(QorDataStructs::DatastoreMetadata& metadata, std::vector<uint8_t> data) {
    // Store replaces a datastore already held under the same id. The factory's counter does not
    // move, so the test has to pick numbers that later created datastores will not reach.
    storage_->Store(metadata, std::move(data));
    return metadata.DatastoreId.ToUInt64();
  }
  bool Exists(uint64_t datastoreId) { return storage_->Exists(datastoreId); }
  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadStoredMetadata(uint64_t datastoreId) {
    return storage_->ReadMetadata(datastoreId);
  }
  std::vector<uint8_t> ReadStoredData(uint64_t datastoreId) {
    // Looks in the map directly, without running the hook, so inspection by a test neither
    // triggers an injected failure nor shows up as an operation. The bytes are copied while the
    // lock is held, so the result stays valid if the datastore is replaced later.
    std::lock_guard<std::mutex> lock(storage_->Mutex);
    const auto found = storage_->Datastores.find(datastoreId);
    if (found == storage_->Datastores.end()) FakeDatastoreStorage::ThrowMissing(datastoreId, "ReadStoredData");
    return found->second.Data;
  }
  size_t GetDatastoreCount() {
    std::lock_guard<std::mutex> lock(storage_->Mutex);
    return storage_->Datastores.size();
  }
  uint32_t GetSaveCurrentDatastoreNumbersCalls() const { return saveCalls_.load(); }
  uint32_t GetCleanupRemoteResourcesCalls() const { return cleanupCalls_.load(); }

  // IDatastoreFactory
  std::unique_ptr<QorCore::IActiveDatastore> CreateActiveDatastore(
      uint32_t recordTypeFlags, const QorRemoteCommon::WriteSession& session) override {
    // The id passed is 0 because none has been assigned yet. The hook and the type check come
    // before the counter is raised, so a failed creation uses up no number.
    storage_->Before("CreateActiveDatastore", 0);
    CheckRecordType(recordTypeFlags);
    QorDataStructs::QorDatastoreId id;
    id.StorageLocation = storageLocation_;
    id.InstanceId = instanceId_;
    // fetch_add returns the old value, hence the + 1: starting from 0, the first datastore gets
    // number 1. The atomic step gives concurrent creators different numbers.
    id.DatastoreNumber = currentNumber_.fetch_add(1) + 1;
    // The id keeps just the low 8 bits of the flags, while the choice of class below tests the
    // full 32-bit value.
    id.RecordTypeFlags = static_cast<uint8_t>(recordTypeFlags);
    // The normal bit is tested first, so flags with both type bits set give a normal datastore.
    // CheckRecordType has already ensured that the ugly bit is set when this test fails.
    if ((recordTypeFlags & QorDataStructs::NormalRecordType) != 0) {
      return std::make_unique<FakeActiveNormalDatastore>(storage_, id, session);
    }
    return std::make_unique<FakeActiveUglyDatastore>(storage_, id, session);
  }

  std::unique_ptr<QorCore::IProtectedDatastore> OpenProtectedDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override {
    storage_->Before("OpenProtectedDatastore", datastoreId);
    // Fails here with DatastoreException when the id is not stored, so the caller gets the error
    // from the open call itself.
    storage_->RequireExists(datastoreId, "OpenProtectedDatastore");
    return std::make_unique<FakeCommittedDatastore>(storage_, datastoreId, session);
  }

  std::unique_ptr<QorCore::IProtectedDatastore> OpenProtectedDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) override {
    // The id is taken out first because the hook and the existence check need it and metadata is
    // moved away in the last line. metadata must not be null.
    const uint64_t datastoreId = metadata->DatastoreId.ToUInt64();
    storage_->Before("OpenProtectedDatastore", datastoreId);
    storage_->RequireExists(datastoreId, "OpenProtectedDatastore");
    // The caller's metadata object is handed to the datastore; the check above only proved that a
    // stored copy exists under the same id, not that the two agree.
    return std::make_unique<FakeCommittedDatastore>(storage_, datastoreId, session, std::move(metadata));
  }

  std::unique_ptr<QorCore::IMutableDatastore> OpenMutableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) override {
    const uint64_t datastoreId = metadata->DatastoreId.ToUInt64();
    storage_->Before("OpenMutableDatastore", datastoreId);
    // Checked before existence, so an id that has no type bit and is not stored either fails with
    // InvalidOperationException rather than as a missing datastore. The protected opens have no
    // such check.
    CheckRecordType(metadata->DatastoreId.RecordTypeFlags);
    storage_->RequireExists(datastoreId, "OpenMutableDatastore");
    return std::make_unique<FakeCommittedDatastore>(storage_, datastoreId, session, std::move(metadata));
  }

  std::unique_ptr<QorCore::IMutableDatastore> OpenMutableDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override {
    storage_->Before("OpenMutableDatastore", datastoreId);
    // With only the number at hand, the type flags are unpacked from the 64-bit id, so this
    // overload rejects the same ids as the one that takes metadata.
    CheckRecordType(QorDataStructs::QorDatastoreId::FromUInt64(datastoreId).RecordTypeFlags);
    storage_->RequireExists(datastoreId, "OpenMutableDatastore");
    return std::make_unique<FakeCommittedDatastore>(storage_, datastoreId, session);
  }

  std::shared_ptr<QorCore::IReadableDatastore> OpenReadableDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override {
    // An active datastore is returned without running the hook or requiring a stored copy, since
    // it may not have been committed yet. Otherwise the hook sees the name OpenProtectedDatastore,
    // so a test that wants this call to fail must match that name.
    if (auto active = FindActive(datastoreId)) return active;
    return OpenProtectedDatastore(datastoreId, session);
  }

  std::shared_ptr<QorCore::IReadableDatastore> OpenReadableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) override {
    // The id is read here, before the next line moves metadata into the protected open.
    if (auto active = FindActive(metadata->DatastoreId.ToUInt64())) return active;
    return OpenProtectedDatastore(std::move(metadata), session);
  }

  // Answers from the counter, not from the map: true once a datastore has been created or a
  // nonzero number set. Datastores added with AddCommittedDatastore alone leave it false.
  bool HasDatastores() override { return currentNumber_.load() != 0; }

  void SaveCurrentDatastoreNumbers() override {
    // Runs before the counter is raised, so a call that the hook makes fail is not counted. The
    // cleanup and the syncs keep the same order.
    storage_->Before("SaveCurrentDatastoreNumbers", 0);
    saveCalls_.fetch_add(1);
  }

  void CleanupRemoteResources() override {
    storage_->Before("CleanupRemoteResources", 0);
    cleanupCalls_.fetch_add(1);
  }

  // Stored copies are durable at once: the syncs only count and may fail
  // through the storage's hooks.
  void SyncSessionChanges(const QorRemoteCommon::WriteSession&) override {
    storage_->Before("SyncSessionChanges", 0);
    syncCalls_.fetch_add(1);
  }
  void SyncDatastoreChanges(uint64_t datastoreId) override {
    storage_->Before("SyncDatastoreChanges", datastoreId);
    syncCalls_.fetch_add(1);
  }
  void SyncAllChanges() override {
    storage_->Before("SyncAllChanges", 0);
    syncCalls_.fetch_add(1);
  }
  // One total for the three kinds of sync; to tell them apart, a test can watch the operation
  // names in the hook.
  uint32_t GetSyncCalls() const { return syncCalls_.load(); }

  void ForEachDatastore(const std::function<void(const QorDataStructs::QorDatastoreId&)>& callback) override {
    std::vector<uint64_t> ids;
    {
      // The ids are copied under the lock and the callbacks run after it is released. Calling them
      // under the lock would deadlock as soon as one used Exists or opened a datastore, because
      // Mutex is not recursive. Datastores stored after the copy are not visited. The map's order
      // makes the visits go by ascending id.
      std::lock_guard<std::mutex> lock(storage_->Mutex);
      for (const auto& [id, stored] : storage_->Datastores) ids.push_back(id);
    }
    for (uint64_t id : ids) callback(QorDataStructs::QorDatastoreId::FromUInt64(id));
  }

 private:
  // One of the two type bits is enough; other bits in flags are ignored. Flags of 0 are rejected.
  static void CheckRecordType(uint32_t flags) {
    if ((flags & (QorDataStructs::NormalRecordType | QorDataStructs::UglyRecordType)) == 0) {
      throw QorMisc::InvalidOperationException("Invalid record type in datastore id.",
                                               QorDataStructs::QorInvalidRecordType);
    }
  }

  std::shared_ptr<QorCore::IReadableDatastore> FindActive(uint64_t datastoreId) {
    ActiveDatastoreLookup lookup;
    {
      // The lookup is copied under the lock and called outside it, so it may take its own locks or
      // call back into the factory without deadlock. A lookup replaced meanwhile can still finish
      // a call that has begun.
      std::lock_guard<std::mutex> lock(mutex_);
      lookup = activeLookup_;
    }
    // Null, when no lookup is set or it finds nothing, sends the caller on to the stored copy.
    return lookup ? lookup(datastoreId) : nullptr;
  }

  std::shared_ptr<FakeDatastoreStorage> storage_;
  const uint8_t storageLocation_;
  const uint8_t instanceId_;
  // Last number handed out; 0 means none so far.
  std::atomic<uint32_t> currentNumber_{0};
  std::atomic<uint32_t> saveCalls_{0};
  std::atomic<uint32_t> cleanupCalls_{0};
  std::atomic<uint32_t> syncCalls_{0};
  // Guards activeLookup_ only.
  std::mutex mutex_;
  ActiveDatastoreLookup activeLookup_;
};

}  // namespace QorTest
