#include "server/api/server/ServiceContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using QorCore::ServiceContext;

namespace {

// A stand-in service: the structure only needs the services' names, so a
// shared_ptr to a declared-only interface with a recording deleter will do.
template <typename Interface>
std::shared_ptr<Interface> Service(int number, std::vector<int>& deleted, const std::function<void()>& onDelete = {}) {
  static char token;
  return std::shared_ptr<Interface>(reinterpret_cast<Interface*>(&token), [number, &deleted, onDelete](Interface*) {
    if (onDelete) onDelete();
    deleted.push_back(number);
  });
}

}  // namespace

TEST(ServiceContextTest, StartsEmpty) {
  ServiceContext services;
  EXPECT_EQ(services.WorkflowExecutionService, nullptr);
  EXPECT_EQ(services.ConfigurationProvider, nullptr);
  EXPECT_EQ(services.DatastoreFactory, nullptr);
  EXPECT_EQ(services.DatastoreMetadataCache, nullptr);
  EXPECT_EQ(services.SpaceInfoRetriever, nullptr);
  EXPECT_EQ(services.PluginManager, nullptr);
  EXPECT_EQ(services.StatService, nullptr);
}

TEST(ServiceContextTest, DeletesServicesInReverseMemberOrder) {
  std::vector<int> deleted;
  bool laterGoneEarlierAlive = false;
  {
    ServiceContext services;
    services.WorkflowExecutionService = Service<QorCore::IWorkflowExecutionServiceInternal>(1, deleted);
    services.ConfigurationProvider = Service<QorMisc::IServiceConfigurationProvider>(5, deleted);
    services.Scheduler = Service<QorMisc::ScheduledCall>(7, deleted);
    services.DatastoreFactory = Service<QorCore::IDatastoreFactory>(9, deleted);
    services.DeferredCompactionService = Service<QorCore::IDeferredCompactionService>(18, deleted, [&] {
      // While a service goes, it is already out of the structure, the ones
      // after it are gone and the ones before it are still there.
      laterGoneEarlierAlive = services.DeferredCompactionService == nullptr &&
                              services.DatastoreMetadataCache == nullptr && services.DatastoreFactory != nullptr;
    });
    services.DatastoreMetadataCache = Service<QorCore::IDatastoreMetadataCache>(25, deleted);
    services.LocalFileFactory = Service<QorMisc::Filesystem::IFileFactory>(0, deleted);
    services.WriteSessionHolder = Service<QorCore::WriteSessionHolder>(37, deleted);
    services.SpaceInfoRetriever = Service<QorMisc::ISpaceInfoRetriever>(42, deleted);
    // Not owned: never deleted by the structure.
    services.StatService = reinterpret_cast<QorMisc::IStatService*>(&deleted);
  }
  EXPECT_EQ(deleted, (std::vector<int>{42, 37, 25, 18, 9, 7, 5, 1, 0}));
  EXPECT_TRUE(laterGoneEarlierAlive);
}

// A service ends before the ones it works through: the deduped files, the
// raw-record writer, the integrity check and the simple files before the
// chunker and the simple files' file factory; the metadata cache and the
// simple files before the local file factory; the simple files before the
// file-system objects registry; the inter-instance service before the
// inter-instance client, and that before the local communication client;
// those, the compactions and the facade before the data compressor.
TEST(ServiceContextTest, AServiceEndsBeforeTheServicesItWorksThrough) {
  std::vector<int> deleted;
  {
    ServiceContext services;
    services.DataCompressor = Service<QorCore::IDataCompressor>(1, deleted);
    services.SimpleFilesFileFactory = Service<QorMisc::Filesystem::IFileFactory>(2, deleted);
    services.DataChunker = Service<QorCore::IDataChunker>(3, deleted);
    services.DedupedFileService = Service<QorCore::IDedupedFileService>(10, deleted);
    services.DataWriter = Service<QorCore::IDedupeDataWriter>(11, deleted);
    services.IntegrityCheckService = Service<QorCore::IIntegrityCheckService>(12, deleted);
    services.SimpleFileService = Service<QorCore::ISimpleFileService>(13, deleted);
    services.DeferredCompactionService = Service<QorCore::IDeferredCompactionService>(14, deleted);
    services.RefCountInlineProcessingService = Service<QorCore::IRefCountInlineProcessingService>(15, deleted);
    services.WorkflowExecutionService = Service<QorCore::IWorkflowExecutionServiceInternal>(16, deleted);
    services.DatastoreMetadataCache = Service<QorCore::IDatastoreMetadataCache>(20, deleted);
    services.LocalFileFactory = Service<QorMisc::Filesystem::IFileFactory>(21, deleted);
    services.FileSystemObjectsRegistry = Service<QorCore::IFileSystemObjectsRegistryInternal>(22, deleted);
    services.InterInstanceCommunicationService =
        Service<QorCore::InterInstanceCommunication::InterInstanceCommunicationService>(23, deleted);
    services.InterInstanceCommunicationClient =
        Service<QorCore::InterInstanceCommunication::IInterInstanceCommunicationClient>(24, deleted);
    services.LocalCommunicationClient =
        Service<QorCore::InterInstanceCommunication::ILocalCommunicationClient>(25, deleted);
  }
  EXPECT_EQ(deleted, (std::vector<int>{20, 10, 11, 3, 12, 13, 2, 14, 15, 23, 24, 25, 16, 21, 22, 1}));
}

TEST(ServiceContextTest, ResetEndsTheServicesEarly) {
  std::vector<int> deleted;
  ServiceContext services;
  services.EventService = Service<QorCore::IEventService>(41, deleted);
  services.Reset();
  EXPECT_EQ(deleted, (std::vector<int>{41}));
  EXPECT_EQ(services.EventService, nullptr);
}

TEST(ServiceContextTest, ResetUnbindsEachLateBoundEdgeJustBeforeItsTargetEnds) {
  std::vector<int> deleted;
  ServiceContext services;
  // Per edge: still bound while services ended before the target end, unbound
  // once the target itself ends.
  bool logsBoundForEarlier = false, logsUnboundForTarget = false;
  bool serviceBoundForEarlier = false, serviceUnboundForTarget = false;
  services.InterInstanceCommunicationServer =
      Service<QorCore::InterInstanceCommunication::InterInstanceCommunicationServer>(3, deleted, [&] {
        logsBoundForEarlier = services.LateRefCountLogService.Get() != nullptr;
        serviceBoundForEarlier = services.LateInterInstanceService.Get() != nullptr;
      });
  services.RefCountLogService = Service<QorCore::IRefCountLogService>(17, deleted, [&] {
    logsUnboundForTarget = services.LateRefCountLogService.Get() == nullptr;
  });
  services.InterInstanceCommunicationService =
      Service<QorCore::InterInstanceCommunication::InterInstanceCommunicationService>(2, deleted, [&] {
        serviceUnboundForTarget = services.LateInterInstanceService.Get() == nullptr;
      });
  bool locksBoundForEarlier = false, locksUnboundForTarget = false;
  bool datastoresBoundForEarlier = false, datastoresUnboundForTarget = false;
  services.DatastoreCompactionQueue = Service<QorCore::IDatastoreCompactionQueue>(27, deleted, [&] {
    locksBoundForEarlier = services.LateResourceLockClient.Get() != nullptr;
    datastoresBoundForEarlier = services.LateDatastoreFactory.Get() != nullptr;
  });
  services.ResourceLockClient = Service<QorCore::QorResourceLock::IQorResourceLockServiceClient>(
      10, deleted, [&] { locksUnboundForTarget = services.LateResourceLockClient.Get() == nullptr; });
  services.DatastoreFactory = Service<QorCore::IDatastoreFactory>(
      9, deleted, [&] { datastoresUnboundForTarget = services.LateDatastoreFactory.Get() == nullptr; });
  services.LateRefCountLogService.Bind(*services.RefCountLogService);
  services.LateInterInstanceService.Bind(*services.InterInstanceCommunicationService);
  services.LateResourceLockClient.Bind(*services.ResourceLockClient);
  services.LateDatastoreFactory.Bind(*services.DatastoreFactory);

  services.Reset();
  EXPECT_EQ(deleted, (std::vector<int>{3, 27, 17, 10, 9, 2}));
  EXPECT_TRUE(logsBoundForEarlier);
  EXPECT_TRUE(serviceBoundForEarlier);
  EXPECT_TRUE(logsUnboundForTarget);
  EXPECT_TRUE(serviceUnboundForTarget);
  EXPECT_TRUE(locksBoundForEarlier);
  EXPECT_TRUE(locksUnboundForTarget);
  EXPECT_TRUE(datastoresBoundForEarlier);
  EXPECT_TRUE(datastoresUnboundForTarget);
}
