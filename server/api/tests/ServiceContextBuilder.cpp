/*
 * Fills services_, a set of shared service pointers, one slot at a time, so that a test can
 * combine real services with its own. The named methods build a concrete service, put it in its
 * slot and hand it back for direct use, except for LoadedJsonConfiguration, which only builds. The
 * Store overloads take a finished service and pick the slot by its interface type. Order matters
 * where one service is built from another: the lock client takes the instance provider from its
 * slot at construction, so the provider has to be there first.
 */
#include "server/api/tests/ServiceContextBuilder.h"

#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "server/foundation/files/FileFactory.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"

namespace QorTest {

// The reset drops only the builder's own reference, so a registry that a test still holds stays
// alive and keeps the file. If construction then throws, the slot stays empty.
std::shared_ptr<QorMisc::IInstanceInfoProvider> ServiceContextBuilder::InstanceRegistry(const std::string& databasePath,
                                                                                        uint8_t instanceId) {
  // The old registry goes first: two registries on one file would share it.
  services_.InstanceInfoProvider.reset();
  return Install<QorMisc::SingleNodeInstanceInfoProvider>(instanceId, databasePath);
}

std::shared_ptr<QorCore::QorResourceLock::QorResourceLockServiceClient> ServiceContextBuilder::LockClient(
    uint32_t socketsCount, QorCore::QorResourceLock::QorResourceLockServiceClient::Mode mode,
    QorCore::QorResourceLock::QorResourceLockServiceClient::BackEndFactory multiInstanceBackEnd) {
  using Client = QorCore::QorResourceLock::QorResourceLockServiceClient;
  // The provider goes in as a raw pointer, which does not keep it alive and is null when the slot
  // is empty. Replacing the provider later does not update this pointer.
  auto client = std::make_shared<Client>(
      QorCore::QorResourceLock::QorResourceLockServiceClientServices{services_.InstanceInfoProvider.get()},
      socketsCount, std::move(multiInstanceBackEnd));
  services_.ResourceLockClient = client;
  // A mode other than these two leaves the client as constructed, with no switch made.
  if (mode == Client::SingleInstance) client->SwitchToSingleInstanceMode();
  if (mode == Client::MultiInstance) client->SwitchToMultiInstanceMode();
  return client;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory> ServiceContextBuilder::LocalFiles(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory> files) {
  // A null argument selects the real file factory; otherwise the caller's own object is shared, so
  // a test can pass a substitute and keep watching it.
  if (!files) files = std::make_shared<QorMisc::Filesystem::FileFactory>();
  services_.LocalFileFactory = files;
  return files;
}

std::shared_ptr<QorMisc::IServiceConfigurationProvider> ServiceContextBuilder::JsonConfiguration(
    const std::string& json, uint8_t instanceId) {
  // Loading comes before the assignment, so an exception while loading leaves the previous
  // provider in place.
  auto provider = LoadedJsonConfiguration(json, instanceId);
  services_.ConfigurationProvider = provider;
  return provider;
}

// Leaves services_ untouched, which lets a test prepare a second configuration without installing
// it.
std::shared_ptr<QorMisc::IServiceConfigurationProvider> ServiceContextBuilder::LoadedJsonConfiguration(
    const std::string& json, uint8_t instanceId) {
  auto provider = std::make_shared<QorMisc::JsonServiceConfigurationProvider>(instanceId, json.c_str());
  provider->Reload();
  return provider;
}

std::shared_ptr<QorCore::IExecutionQueueItemsFactory> ServiceContextBuilder::WorkItems() {
  return Install<QorCore::ExecutionQueueItemsFactory>();
}

// Each overload moves the pointer into its slot and releases the builder's reference to the
// previous service; null empties the slot. A pointer to a class that implements several of these
// interfaces makes the call ambiguous, so it has to be converted to one of them first.
void ServiceContextBuilder::Store(std::shared_ptr<QorMisc::IServiceConfigurationProvider> service) {
  services_.ConfigurationProvider = std::move(service);
}
// The new provider already exists when the old one is released here, unlike in InstanceRegistry,
// which releases first.
void ServiceContextBuilder::Store(std::shared_ptr<QorMisc::IInstanceInfoProvider> service) {
  services_.InstanceInfoProvider = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorMisc::ScheduledCall> service) {
  services_.Scheduler = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorMisc::ISpaceInfoRetriever> service) {
  services_.SpaceInfoRetriever = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IDatastoreFactory> service) {
  services_.DatastoreFactory = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IDatastoreCompactionQueue> service) {
  services_.DatastoreCompactionQueue = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IDatastoreMetadataCache> service) {
  services_.DatastoreMetadataCache = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IDedupeCacheService> service) {
  services_.DedupeCacheService = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IPendingDedupeCache> service) {
  services_.PendingDedupeCache = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IRefCountInlineProcessingService> service) {
  services_.RefCountInlineProcessingService = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IRefCountLogService> service) {
  services_.RefCountLogService = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> service) {
  services_.FileSystemObjectsRegistry = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IExecutionQueueItemsFactory> service) {
  services_.ExecutionQueueItemsFactory = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IDataChunker> service) {
  services_.DataChunker = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IDataCompressor> service) {
  services_.DataCompressor = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IDataReadingService> service) {
  services_.DataReadingService = std::move(service);
}
void ServiceContextBuilder::Store(std::shared_ptr<QorCore::IDataWritingService> service) {
  services_.DataWritingService = std::move(service);
}
// Other owners of the previous client keep it, since only the slot changes.
void ServiceContextBuilder::Store(
    std::shared_ptr<QorCore::InterInstanceCommunication::IInterInstanceCommunicationClient> service) {
  services_.InterInstanceCommunicationClient = std::move(service);
}

}  // namespace QorTest
