#pragma once
// Fills a services structure for a test. Install<T>(arguments...) makes a T
// (one of the shared fakes, or a real service) and stores it in the
// member of the interface T implements, replacing what was there; Use stores
// a service the test made itself the same way; the other calls set up real
// services that take a few steps. Each call returns the service, so the test
// can steer or inspect it.
//
// The builder keeps only a reference to the structure, which owns every
// service stored; the builder may go at once. Members the test does not ask
// for stay as they are (null in a new structure). Not thread-safe: a test
// builds its structure before the code under test runs.

#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/api/server/ServiceContext.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace QorTest {

class ServiceContextBuilder {
 public:
  explicit ServiceContextBuilder(QorCore::ServiceContext& services) : services_(services) {}

  template <typename T, typename... Arguments>
  std::shared_ptr<T> Install(Arguments&&... arguments) {
    auto service = std::make_shared<T>(std::forward<Arguments>(arguments)...);
    Store(service);
    return service;
  }

  template <typename T>
  std::shared_ptr<T> Use(std::shared_ptr<T> service) {
    Store(service);
    return service;
  }

  // The single-node plug-in's instance registry in SQLite at `databasePath`
  // (":memory:" keeps nothing). A registry already there is closed first, so
  // a test can reopen the same file.
  std::shared_ptr<QorMisc::IInstanceInfoProvider> InstanceRegistry(const std::string& databasePath = ":memory:",
                                                                   uint8_t instanceId = 1);
  // The lock client with `socketsCount` sockets, switched to `mode` (None:
  // not switched; MultiInstance needs `multiInstanceBackEnd`, which builds
  // the back-end at once). Its back-ends get the structure's instance
  // registry as it is at this call.
  std::shared_ptr<QorCore::QorResourceLock::QorResourceLockServiceClient> LockClient(
      uint32_t socketsCount,
      QorCore::QorResourceLock::QorResourceLockServiceClient::Mode mode =
          QorCore::QorResourceLock::QorResourceLockServiceClient::SingleInstance,
      QorCore::QorResourceLock::QorResourceLockServiceClient::BackEndFactory multiInstanceBackEnd = nullptr);
  // `files` (a local FileFactory when null) as the local file factory.
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFiles(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory> files = nullptr);
  // The configuration a JSON text gives (loaded at once).
  std::shared_ptr<QorMisc::IServiceConfigurationProvider> JsonConfiguration(const std::string& json,
                                                                            uint8_t instanceId = 0);
  // The configuration a JSON text gives (loaded at once), not stored: for a
  // service that takes its configuration by reference where the structure
  // of the test holds none.
  static std::shared_ptr<QorMisc::IServiceConfigurationProvider> LoadedJsonConfiguration(const std::string& json,
                                                                                         uint8_t instanceId = 0);
  // The real work-item factory.
  std::shared_ptr<QorCore::IExecutionQueueItemsFactory> WorkItems();

 private:
  void Store(std::shared_ptr<QorMisc::IServiceConfigurationProvider> service);
  void Store(std::shared_ptr<QorMisc::IInstanceInfoProvider> service);
  void Store(std::shared_ptr<QorMisc::ScheduledCall> service);
  void Store(std::shared_ptr<QorMisc::ISpaceInfoRetriever> service);
  void Store(std::shared_ptr<QorCore::IDatastoreFactory> service);
  void Store(std::shared_ptr<QorCore::IDatastoreCompactionQueue> service);
  void Store(std::shared_ptr<QorCore::IDatastoreMetadataCache> service);
  void Store(std::shared_ptr<QorCore::IDedupeCacheService> service);
  void Store(std::shared_ptr<QorCore::IPendingDedupeCache> service);
  void Store(std::shared_ptr<QorCore::IRefCountInlineProcessingService> service);
  void Store(std::shared_ptr<QorCore::IRefCountLogService> service);
  void Store(std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> service);
  void Store(std::shared_ptr<QorCore::IExecutionQueueItemsFactory> service);
  void Store(std::shared_ptr<QorCore::IDataChunker> service);
  void Store(std::shared_ptr<QorCore::IDataCompressor> service);
  void Store(std::shared_ptr<QorCore::IDataReadingService> service);
  void Store(std::shared_ptr<QorCore::IDataWritingService> service);
  void Store(std::shared_ptr<QorCore::InterInstanceCommunication::IInterInstanceCommunicationClient> service);

  QorCore::ServiceContext& services_;
};

}  // namespace QorTest
