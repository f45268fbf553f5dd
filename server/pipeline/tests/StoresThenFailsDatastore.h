/*
 * Forwards calls to a wrapped fake datastore and can throw once the wrapped write or commit has
 * done its work, so callers meet a failure whose effects are already stored. The factory creates
 * one block of switches and shares it with the active datastores it makes. Setting a switch
 * therefore also reaches datastores handed out earlier, from their next write or commit.
 * Protected, mutable and readable datastores come straight from the inner factory, unwrapped.
 */
#pragma once
// An active datastore of the fake factory that stores what the fake stores
// and then fails the write when asked, and the factory that hands out such
// datastores: a cloud datastore fails so when a later block or its mirror
// write fails after the first blocks of the call were stored. Asked to, its
// commit fails once it has stored the datastore, as a local datastore's does
// when closing its synced files fails (it reports itself committed then).
// The wrapped datastores are no readable ones: tests inspect them once
// committed.

#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IMutableDatastoreBase.h"
#include "server/foundation/errors/QorException.h"
#include "tests/fakes/FakeDatastoreFactory.h"

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

namespace QorPipelineTest {

// Implements both interfaces because callers reach the second by a dynamic_cast from the active
// datastore; without that base the cast would fail on the wrapper.
class StoresThenFailsDatastore final : public QorCore::IActiveDatastoreNormalRecords,
                                       public QorCore::IMutableDatastoreBase {
 public:
  // What the factory's tests arm; shared, as a datastore left idle is
  // committed when its session's holder goes, which may be after the factory.
  struct Controls {
    // Stays set until a test clears it, so later writes that store something fail too.
    std::atomic<bool> FailWrites{false};
    // Read after the wrapped commit returns, in all three Commit overloads.
    std::atomic<bool> FailAfterCommits{false};
  };

  // `inner` must not be null and must implement both interfaces: the reference casts throw
  // std::bad_cast otherwise.
  StoresThenFailsDatastore(std::unique_ptr<QorCore::IActiveDatastore> inner, std::shared_ptr<const Controls> controls)
      : owned_(std::move(inner)),
        inner_(dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*owned_)),
        entries_(dynamic_cast<QorCore::IMutableDatastoreBase&>(*owned_)),
        controls_(std::move(controls)) {}

  void WriteRecords(const uint8_t* data, const QorRecordMetadata* records, uint64_t count, QorRecordId* recordIds,
                    uint64_t& position, uint64_t& bytesWritten, bool& full) override {
    // `position` is passed by reference and the wrapped write advances it, so the old value has to
    // be kept for the comparison. With the switch set, going in at 4 and coming back at 6 throws,
    // while coming back at 4 means nothing was stored and returns normally. When it throws, the
    // caller's record ids, position, byte count and `full` already hold what the wrapped write put
    // there.
    const uint64_t start = position;
    inner_.WriteRecords(data, records, count, recordIds, position, bytesWritten, full);
    if (controls_->FailWrites.load() && position > start) throw QorMisc::FilesystemException("mirror write failed");
  }
  void Commit(std::vector<uint8_t>& packed, QorDataStructs::DatastoreMetadata& metadata,
              QorDataStructs::DatastoreHeader& header, QorDataStructs::DatastoreFooter& footer) override {
    // If the wrapped commit throws by itself, that exception goes out and the switch is not
    // consulted.
    inner_.Commit(packed, metadata, header, footer);
    FailAfterCommit();
  }
  void Commit(std::vector<uint8_t>& packed, QorDataStructs::DatastoreMetadata& metadata) override {
    inner_.Commit(packed, metadata);
    FailAfterCommit();
  }
  void Commit() override {
    inner_.Commit();
    FailAfterCommit();
  }
  bool AddRecordReferences(const std::vector<QorRecordId>& recordIds) override {
    return inner_.AddRecordReferences(recordIds);
  }
  void UpdateWriteSessionStats(const std::function<void(QorDataStructs::WriteSessionStats&)>& update) override {
    inner_.UpdateWriteSessionStats(update);
  }
  // This is the wrapped datastore's own lock; the wrapper has no mutex and adds no locking around
  // its calls.
  std::unique_lock<std::recursive_mutex> Lock() override { return inner_.Lock(); }
  uint64_t GetFreeSpace() const override { return inner_.GetFreeSpace(); }
  uint64_t GetSize() override { return inner_.GetSize(); }
  // Answered by the wrapped datastore, so a thrown commit failure doesn't alter it: a caller that
  // catches the exception can still learn whether the commit went through.
  bool IsCommitted() const override { return inner_.IsCommitted(); }
  uint64_t ModificationTime() override { return inner_.ModificationTime(); }
  QorDataStructs::QorDatastoreId GetDatastoreId() const override { return inner_.GetDatastoreId(); }
  bool IsStale() const override { return inner_.IsStale(); }
  void UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                             const QorDataStructs::DatastoreMetadata& source) override {
    // Goes through `entries_`, which is the same object as `inner_` seen through its other
    // interface, so changed entries are those a later commit works with.
    entries_.UpdateRecordsMetadata(recordIndexes, source);
  }
  std::shared_ptr<QorDataStructs::DatastoreMetadata> GetMetadata() override { return entries_.GetMetadata(); }
  void MakeZombie(uint64_t errorCode) override { entries_.MakeZombie(errorCode); }

 private:
  void FailAfterCommit() const {
    if (controls_->FailAfterCommits.load()) throw QorMisc::FilesystemException("closing the committed files failed");
  }

  // Must stay declared before the two references: members are initialised in declaration order,
  // and both references are taken from the object this pointer owns.
  const std::unique_ptr<QorCore::IActiveDatastore> owned_;
  QorCore::IActiveDatastoreNormalRecords& inner_;
  QorCore::IMutableDatastoreBase& entries_;
  // Const here, so a datastore can read the switches but only the factory's side can set them.
  const std::shared_ptr<const Controls> controls_;
};

// The fake factory, its active datastores wrapped in StoresThenFailsDatastore.
class StoresThenFailsFactory final : public QorCore::IDatastoreFactory {
 public:
  explicit StoresThenFailsFactory(std::shared_ptr<QorTest::FakeDatastoreFactory> inner) : inner_(std::move(inner)) {}

 private:
  // Declared ahead of the public references below because they bind to its atomics during
  // construction; placed after them, the pointer would be dereferenced before it was initialised.
  const std::shared_ptr<StoresThenFailsDatastore::Controls> controls_ =
      std::make_shared<StoresThenFailsDatastore::Controls>();

 public:
  // Aliases into the shared block, letting a test write `factory.FailWrites = true` without seeing
  // the block itself.
  std::atomic<bool>& FailWrites = controls_->FailWrites;
  std::atomic<bool>& FailAfterCommits = controls_->FailAfterCommits;

  std::unique_ptr<QorCore::IActiveDatastore> CreateActiveDatastore(
      uint32_t recordTypeFlags, const QorRemoteCommon::WriteSession& session) override {
    // The inner factory creates the datastore first, so if that throws, no wrapper is made. The
    // wrapper then owns the result and takes a share of the switches, which keeps them alive after
    // this factory is destroyed.
    return std::make_unique<StoresThenFailsDatastore>(inner_->CreateActiveDatastore(recordTypeFlags, session),
                                                      controls_);
  }
  std::unique_ptr<QorCore::IProtectedDatastore> OpenProtectedDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override {
    return inner_->OpenProtectedDatastore(datastoreId, session);
  }
  std::unique_ptr<QorCore::IProtectedDatastore> OpenProtectedDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
      const QorRemoteCommon::WriteSession& session) override {
    return inner_->OpenProtectedDatastore(std::move(metadata), session);
  }
  std::unique_ptr<QorCore::IMutableDatastore> OpenMutableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
      const QorRemoteCommon::WriteSession& session) override {
    return inner_->OpenMutableDatastore(std::move(metadata), session);
  }
  std::unique_ptr<QorCore::IMutableDatastore> OpenMutableDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override {
    return inner_->OpenMutableDatastore(datastoreId, session);
  }
  std::shared_ptr<QorCore::IReadableDatastore> OpenReadableDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override {
    return inner_->OpenReadableDatastore(datastoreId, session);
  }
  std::shared_ptr<QorCore::IReadableDatastore> OpenReadableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
      const QorRemoteCommon::WriteSession& session) override {
    return inner_->OpenReadableDatastore(std::move(metadata), session);
  }
  bool HasDatastores() override { return inner_->HasDatastores(); }
  void SaveCurrentDatastoreNumbers() override { inner_->SaveCurrentDatastoreNumbers(); }
  void CleanupRemoteResources() override { inner_->CleanupRemoteResources(); }
  void SyncSessionChanges(const QorRemoteCommon::WriteSession& session) override {
    inner_->SyncSessionChanges(session);
  }
  void SyncDatastoreChanges(uint64_t datastoreId) override { inner_->SyncDatastoreChanges(datastoreId); }
  void SyncAllChanges() override { inner_->SyncAllChanges(); }
  // The ids come from the inner factory; this class keeps no list of the datastores it wrapped.
  void ForEachDatastore(const std::function<void(const QorDataStructs::QorDatastoreId&)>& callback) override {
    inner_->ForEachDatastore(callback);
  }

 private:
  // Shared, so a test can keep its own pointer to the fake and inspect what was stored behind the
  // wrappers.
  const std::shared_ptr<QorTest::FakeDatastoreFactory> inner_;
};

}  // namespace QorPipelineTest
