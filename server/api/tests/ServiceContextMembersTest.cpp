/*
 * Stores real pipeline services and datastore fakes in a services structure and checks that they
 * end together with it. The tests build the structure in an inner block, fill it directly or
 * through the builder, and keep weak pointers outside the block. Once the block closes, an expired
 * weak pointer shows that no other owner, such as a cycle between services, kept the service
 * alive. A service that works through others is built from references or raw pointers into the
 * same structure, so those others have to be stored first.
 */
#include "server/api/server/ServiceContext.h"
#include "server/pipeline/chunking/DataChunker.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/datastores/validation/DataCompressor.h"
#include "server/pipeline/processing/DataProcessingService.h"
#include "server/pipeline/reading/DataReadingService.h"
#include "server/pipeline/writing/DataWritingService.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "tests/fakes/FakeDatastoreCompactionQueue.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "tests/fakes/FakeDedupeCacheService.h"
#include "server/api/tests/ServiceContextBuilder.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The services this area provides fit the services structure's members and
// end with it.
TEST(ServiceContextMembersTest, PipelineServicesFitTheirMembers) {
  // Declared outside the block because the compressor is given its address, so the settings have
  // to outlive the structure.
  const Compression::AlgorithmDescription settings{Compression::caLzo, 0};
  std::weak_ptr<QorCore::IDataProcessingService> processing;
  {
    QorCore::ServiceContext context;
    context.DataChunker = std::make_shared<QorCore::DataChunker>(33554432);
    context.ExecutionQueueItemsFactory = std::make_shared<QorCore::ExecutionQueueItemsFactory>();
    context.DataCompressor = std::make_shared<QorCore::DataCompressor>(&settings);
    context.DataProcessingService = std::make_shared<QorCore::DataProcessingService>(
        QorMisc::ExecutionQueueSize{1, QorMisc::DataProcessing}, settings);
    processing = context.DataProcessingService;
    EXPECT_EQ(context.DataCompressor->GetPipelineSettings()->algorithm, Compression::caLzo);
  }
  EXPECT_TRUE(processing.expired());
}

// The writing and reading services fill their members; the write-session
// set's timers run on the structure's scheduler and end with the set, which
// the structure resets before the scheduler.
TEST(ServiceContextMembersTest, WritingAndReadingServicesFitTheirMembers) {
  std::weak_ptr<QorCore::WriteSessionHolder> sessions;
  std::weak_ptr<QorCore::IDataWritingService> writing;
  std::weak_ptr<QorCore::IDataReadingService> reading;
  {
    QorCore::ServiceContext context;
    // Set before the write-session set is built, which receives this scheduler as a raw pointer
    // and so does not keep it alive.
    context.Scheduler = std::make_shared<QorMisc::ScheduledCall>();
    QorTest::ServiceContextBuilder build(context);
    auto configuration = build.JsonConfiguration("{}");
    auto datastores = build.Install<QorTest::FakeDatastoreFactory>();
    auto locks = build.LockClient(2, QorCore::QorResourceLock::QorResourceLockServiceClient::None);
    // The returned factory is dropped here; the structure keeps it, and the write-session set
    // below dereferences that member.
    build.WorkItems();
    auto pending = build.Install<QorCore::PendingDedupeCache>();
    build.Install<QorTest::FakeDedupeCacheService>(pending.get());
    context.WriteSessionHolder = std::make_shared<QorCore::WriteSessionHolder>(
        32, QorCore::WriteSessionServices{.Locks = *locks,
                                          .Datastores = *datastores,
                                          .WorkItems = *context.ExecutionQueueItemsFactory,
                                          .DedupeCache = *context.DedupeCacheService,
                                          .Scheduler = context.Scheduler.get()});
    // The session set is handed over as a smart pointer, while the lock client and the pending
    // cache go in as plain references that rely on the structure for their lifetime.
    context.DataWritingService = std::make_shared<QorCore::DataWritingService>(
        QorMisc::ExecutionQueueSize{2, QorMisc::DataWriting},
        QorCore::DataWritingServices{.Sessions = context.WriteSessionHolder, .Locks = *locks, .Pending = *pending});
    context.DataReadingService = std::make_shared<QorCore::DataReadingService>(
        QorMisc::ExecutionQueueSize{2, QorMisc::DataReadingMain},
        QorMisc::ExecutionQueueSize{2, QorMisc::DataReadingDsIo},
        QorCore::DataReadingServices{.Configuration = *configuration, .Datastores = *datastores, .Locks = *locks});
    // The local shared pointers were declared after the structure, so they go before it and the
    // structure's own end is what releases the services.
    sessions = context.WriteSessionHolder;
    writing = context.DataWritingService;
    reading = context.DataReadingService;
    EXPECT_EQ(context.WriteSessionHolder->GetBudget(), 32u);
  }
  EXPECT_TRUE(sessions.expired());
  EXPECT_TRUE(writing.expired());
  EXPECT_TRUE(reading.expired());
}

// The datastore fakes fit the structure's members and end with it.
TEST(DatastoreFakesTest, ServiceContextOwnsTheFakes) {
  auto factory = std::make_shared<QorTest::FakeDatastoreFactory>();
  std::weak_ptr<QorTest::FakeDatastoreFactory> watch = factory;
  {
    QorCore::ServiceContext services;
    services.DatastoreFactory = factory;
    services.DatastoreCompactionQueue = std::make_shared<QorTest::FakeDatastoreCompactionQueue>();
    // Gives up the test's own reference, which leaves the structure as the owner. Without this the
    // weak pointer would still be alive after the block and the last check would fail.
    factory.reset();
    EXPECT_FALSE(services.DatastoreFactory->HasDatastores());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
