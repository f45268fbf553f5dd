// The assembly's wiring of the record-writing services: a member the
// structure does not hold yet is refused by name, each service gets exactly
// its members (the optional ones as they stand, null included), the data
// writing service lets go of the write sessions the structure drops at
// shutdown, and the finder reads the structure's member at each call.
#include "server/api/server/wiring/WritingWiring.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/errors/QorException.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "tests/fakes/FakeDedupeCacheService.h"
#include "server/api/tests/ServiceContextBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace WritingWiringTestNames {

// Builds the members the wiring needs but leaves WriteSessionHolder empty, so a test that wants
// write sessions has to make the holder itself. The pending cache goes in before the fake cache
// service because the fake is given its raw pointer.
class WritingWiringTest : public testing::Test {
 protected:
  WritingWiringTest() {
    QorTest::ServiceContextBuilder build(services_);
    build.Install<QorTest::FakeDatastoreFactory>();
    build.LockClient(2, QorCore::QorResourceLock::QorResourceLockServiceClient::None);
    build.WorkItems();
    auto pending = build.Install<QorCore::PendingDedupeCache>();
    build.Install<QorTest::FakeDedupeCacheService>(pending.get());
  }

  QorCore::ServiceContext services_;
};

TEST_F(WritingWiringTest, AMemberNotBuiltYetIsRefusedByName) {
  struct Case {
    std::function<void(QorCore::ServiceContext&)> wire;
    std::function<void(QorCore::ServiceContext&)> drop;
    const char* missing;
  };
  // The third case drops nothing: the write sessions are already absent from the copied context.
  const std::vector<Case> cases = {
      {[](auto& s) { QorServer::WireWriteSessions(s); }, [](auto& s) { s.DedupeCacheService.reset(); },
       "the dedupe cache service"},
      {[](auto& s) { QorServer::WireWriteSessions(s); }, [](auto& s) { s.ExecutionQueueItemsFactory.reset(); },
       "the work-item factory"},
      {[](auto& s) { QorServer::WireDataWriting(s); }, [](auto&) {}, "the write sessions"},
      {[](auto& s) { QorServer::WireDataWriting(s); },
       [](auto& s) {
         // The holder is put in place first. Were it missing too, the refusal could name the write
         // sessions, as in the case above, and not the pending cache.
         s.WriteSessionHolder = std::make_shared<QorCore::WriteSessionHolder>(1, QorServer::WireWriteSessions(s));
         s.PendingDedupeCache.reset();
       },
       "the pending dedupe cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // Each case gets a fresh context that shares the fixture's objects, so a reset drops only this
    // context's reference and the next case starts whole.
    QorCore::ServiceContext partial;
    partial.DatastoreFactory = services_.DatastoreFactory;
    partial.ResourceLockClient = services_.ResourceLockClient;
    partial.ExecutionQueueItemsFactory = services_.ExecutionQueueItemsFactory;
    partial.PendingDedupeCache = services_.PendingDedupeCache;
    partial.DedupeCacheService = services_.DedupeCacheService;
    c.drop(partial);
    try {
      c.wire(partial);
      // Records the failure without ending the test, so the remaining cases still run. An
      // exception of another type is not caught below and ends the whole test.
      ADD_FAILURE() << "wired without " << c.missing;
    } catch (const QorMisc::InvalidOperationException& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(std::string("The assembly has not built ") + c.missing + " yet"));
    }
    // The holder was wired with services from this context, so it goes first, while the context
    // still holds them.
    partial.WriteSessionHolder.reset();
  }
}

TEST_F(WritingWiringTest, EachServiceGetsItsOwnMembersAndLetsGoOfTheWriteSessionsAtShutdown) {
  const auto finder = QorServer::WireActiveDatastoreFinder(services_);
  // The finder keeps the address of the pointer member, not of the holder, so it can be wired
  // while that member is still null.
  EXPECT_EQ(&finder.Sessions, &services_.WriteSessionHolder);

  const auto sessions = QorServer::WireWriteSessions(services_);
  EXPECT_EQ(&sessions.Locks, services_.ResourceLockClient.get());
  EXPECT_EQ(&sessions.Datastores, services_.DatastoreFactory.get());
  EXPECT_EQ(&sessions.WorkItems, services_.ExecutionQueueItemsFactory.get());
  EXPECT_EQ(&sessions.DedupeCache, services_.DedupeCacheService.get());
  EXPECT_EQ(sessions.Scheduler, nullptr);
  EXPECT_EQ(sessions.Registry, nullptr);
  EXPECT_EQ(sessions.MetadataCache, nullptr);
  EXPECT_EQ(sessions.Statistics, nullptr);

  // The holder must be stored before WireDataWriting runs, which refuses a structure without it.
  services_.WriteSessionHolder = std::make_shared<QorCore::WriteSessionHolder>(4, sessions);
  const auto writing = QorServer::WireDataWriting(services_);
  // The pointer from lock() dies with this statement, so it does not keep the holder alive for the
  // check at the end.
  EXPECT_EQ(writing.Sessions.lock(), services_.WriteSessionHolder);
  EXPECT_EQ(&writing.Locks, services_.ResourceLockClient.get());
  EXPECT_EQ(&writing.Pending, services_.PendingDedupeCache.get());
  EXPECT_EQ(writing.MetadataCache, nullptr);
  // The structure held the last owning reference, so this reset destroys the holder.
  services_.WriteSessionHolder.reset();
  EXPECT_TRUE(writing.Sessions.expired());
}

}  // namespace WritingWiringTestNames
