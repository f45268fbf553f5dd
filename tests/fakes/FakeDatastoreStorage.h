#pragma once
// The in-memory "storage" behind the fake datastores: committed datastores as
// their data bytes and packed metadata blob, keyed by 64-bit datastore id.
// Shared (std::shared_ptr) by a FakeDatastoreFactory and every datastore it
// hands out, so datastores stay usable when the factory goes first.
//
// Tests reach it through FakeDatastoreFactory::Storage() to inspect what was
// written or to inject failures: BeforeOperation runs at the start of every
// datastore and factory operation (named as the interface names it) and may
// throw whatever the test wants the operation to fail with.
//
// Thread-safe: every access goes through Mutex.

#include "qor/WriteSession.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/stats/IWriteSessionStatService.h"
#include "server/foundation/util/BoostUuid.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

struct FakeStoredDatastore {
  std::vector<uint8_t> Data;
  std::vector<uint8_t> Metadata;
  uint64_t ModificationTime = 0;
};

class FakeDatastoreStorage {
 public:
  explicit FakeDatastoreStorage(uint64_t maxDatastoreSize) : MaxDatastoreSize(maxDatastoreSize) {}

  const uint64_t MaxDatastoreSize;
  // What datastores report as their modification time (seconds).
  std::atomic<uint64_t> Now{1'000'000};
  // Answer of committed datastores' SupportsSingleLargeRead.
  std::atomic<bool> SupportsSingleLargeRead{false};
  // Committed datastores update entries from the stored metadata rather than
  // their own, and say so (UpdatesEntriesFromSourceOnly).
  std::atomic<bool> EntriesFromSourceOnly{false};
  // Answer of active datastores' IsStale.
  std::atomic<bool> ActiveDatastoresStale{false};
  // Receives the sessions' statistics when set.
  QorMisc::IWriteSessionStatService* WriteSessionStats = nullptr;
  std::function<void(const std::string& operation, uint64_t datastoreId)> BeforeOperation;

  std::mutex Mutex;
  std::map<uint64_t, FakeStoredDatastore> Datastores;

  void Before(const std::string& operation, uint64_t datastoreId) {
    if (BeforeOperation) BeforeOperation(operation, datastoreId);
  }

  void UpdateStats(const QorRemoteCommon::WriteSession& session,
                   const std::function<void(QorDataStructs::WriteSessionStats&)>& update) {
    if (WriteSessionStats != nullptr)
      WriteSessionStats->UpdateWriteSessionStats(QorMisc::ToBoostUuid(session.Id), update);
  }

  bool Exists(uint64_t datastoreId) {
    std::lock_guard<std::mutex> lock(Mutex);
    return Datastores.count(datastoreId) != 0;
  }

  // Throws DatastoreException code 56 naming `operation` when the datastore
  // is not stored.
  void RequireExists(uint64_t datastoreId, const std::string& operation) {
    if (!Exists(datastoreId)) ThrowMissing(datastoreId, operation);
  }

  [[noreturn]] static void ThrowMissing(uint64_t datastoreId, const std::string& operation) {
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreDoesNotExist, "Datastore does not exist.",
                                      datastoreId, operation);
  }

  // The stored datastore's metadata, parsed afresh.
  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadMetadata(uint64_t datastoreId) {
    std::vector<uint8_t> blob;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      const auto found = Datastores.find(datastoreId);
      if (found == Datastores.end()) ThrowMissing(datastoreId, "ReadMetadata");
      blob = found->second.Metadata;
    }
    auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
    QorCore::ExtractDatastoreMetadata(*metadata, blob);
    return metadata;
  }

  // Stores (or replaces) a committed datastore. Fills metadata's Header and
  // Footer with what was packed.
  void Store(QorDataStructs::DatastoreMetadata& metadata, std::vector<uint8_t> data) {
    FakeStoredDatastore stored;
    QorCore::PackDatastoreMetadata(metadata, stored.Metadata);
    metadata.Header = QorDataStructs::DatastoreHeader::ReadFrom(stored.Metadata.data());
    metadata.Footer = QorDataStructs::DatastoreFooter::ReadFrom(stored.Metadata.data() + stored.Metadata.size() -
                                                                QorDataStructs::DatastoreFooter::Size);
    stored.Data = std::move(data);
    stored.ModificationTime = Now.load();
    std::lock_guard<std::mutex> lock(Mutex);
    Datastores[metadata.DatastoreId.ToUInt64()] = std::move(stored);
  }
};

}  // namespace QorTest
