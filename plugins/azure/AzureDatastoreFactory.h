#pragma once
// The cloud plug-in's datastore factory: datastores are block blobs in the
// container `containerName` of a storage account, named after their ids.
// New active datastores go to this instance's own (native) account; opens go
// to the account that byte 0 of the id names.
//
// Numbering: one number per created active datastore, taken with an atomic
// increment and stored in the instance registry (key 0) before the datastore
// is built, so a number handed out is never handed out again, even when its
// datastore was compacted away before a crash. Numbers above 0xFFFFFF do not
// fit the blob name and are refused (InvalidOperationException, code 7).
// At construction the number starts from the registry after a clean stop
// without leftovers; otherwise it is the largest of the stored number, this
// instance's blobs and the mirror files kept for a later commit.
//
// Leftovers: every mirror file at the top of the active datastores path (a
// file named as an active datastore names its mirror, or that name and
// ".tmp") belongs to an active datastore a previous run never committed.
// Other files there, and everything in its subfolders, are left alone (a
// warning names each such file of the top): the folder may be shared.
// Construction commits each (account, instance and record type from the
// file's name). One that
// fails stays for the next start, except when its blob exists already (code
// 55: it was committed before the crash), which removes the file.
//
// Errors: construction fails with QorException 106 naming
// "DatastoreParallelWriteThreads" when the configuration has 0 of them
// (before anything is made), and when the native account's connection string
// does not parse or the container cannot be made; an id naming an unknown
// account fails with code 60 from the account provider; a record type
// without bit 0 or 1 with code 3.
//
// Thread safety: every operation may be called from any thread. The
// services are the server's and must outlive the factory.

#include "plugins/azure/AzureDatastoreServices.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/HttpTransport.h"
#include "server/config/DatastoreConfiguration.h"
#include "server/config/StorageAccount.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace QorAzure {

class AzureDatastoreFactory : public QorCore::IDatastoreFactory {
 public:
  static constexpr uint32_t MaxDatastoreNumber = 0xFFFFFF;

  // `transport` null means the real HTTP transport.
  AzureDatastoreFactory(const QorMisc::DatastoreConfiguration& configuration, std::string containerName,
                        uint8_t instanceId, const AzureDatastoreServices& services,
                        std::shared_ptr<QorAzureStorage::IHttpTransport> transport = nullptr);

  std::unique_ptr<QorCore::IActiveDatastore> CreateActiveDatastore(
      uint32_t recordTypeFlags, const QorRemoteCommon::WriteSession& session) override;
  std::unique_ptr<QorCore::IProtectedDatastore> OpenProtectedDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override;
  std::unique_ptr<QorCore::IProtectedDatastore> OpenProtectedDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
      const QorRemoteCommon::WriteSession& session) override;
  std::unique_ptr<QorCore::IMutableDatastore> OpenMutableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
      const QorRemoteCommon::WriteSession& session) override;
  std::unique_ptr<QorCore::IMutableDatastore> OpenMutableDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override;
  std::shared_ptr<QorCore::IReadableDatastore> OpenReadableDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) override;
  std::shared_ptr<QorCore::IReadableDatastore> OpenReadableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
      const QorRemoteCommon::WriteSession& session) override;
  bool HasDatastores() override { return currentNumber_.load() != 0; }
  void SaveCurrentDatastoreNumbers() override;
  // Deletes the datastore container, then stores number 0 in the registry.
  void CleanupRemoteResources() override;
  // Changes of cloud datastores are durable once their call returns.
  void SyncSessionChanges(const QorRemoteCommon::WriteSession&) override {}
  void SyncDatastoreChanges(uint64_t) override {}
  void SyncAllChanges() override {}
  // Every blob of the container, a name that is not a datastore's as id 0.
  void ForEachDatastore(const std::function<void(const QorDataStructs::QorDatastoreId&)>& callback) override;

  // The sum of the container's blob lengths from one listing; listing
  // errors propagate.
  uint64_t CalculateUsedSpace() const;
  uint32_t CurrentDatastoreNumber() const { return currentNumber_.load(); }

 private:
  struct Leftovers {
    bool Found = false;
    uint32_t LargestKept = 0;
  };

  Leftovers FindAndCommitLeftoverDatastores();
  uint32_t LargestOwnBlobNumber() const;
  uint32_t NextNumber();
  std::shared_ptr<const QorAzureStorage::BlobClient> ClientFor(uint8_t accountId);
  struct OpenArguments;
  OpenArguments ArgumentsFor(uint64_t datastoreId, const QorRemoteCommon::WriteSession& session);

  QorMisc::DatastoreConfiguration configuration_;
  std::string containerName_;
  uint8_t instanceId_;
  AzureDatastoreServices services_;
  std::shared_ptr<QorAzureStorage::IHttpTransport> transport_;
  QorMisc::StorageAccount nativeAccount_;
  std::shared_ptr<const QorAzureStorage::BlobClient> nativeClient_;
  std::atomic<uint32_t> currentNumber_{0};
  // Serialises the registry writes of new numbers so the stored one only grows.
  std::mutex persistMutex_;
  uint32_t persistedNumber_ = 0;
  std::mutex clientsMutex_;
  std::map<uint8_t, std::shared_ptr<const QorAzureStorage::BlobClient>> clients_;
};

}  // namespace QorAzure
