// The assembly's wiring of the storage services: a service the structure
// does not hold yet is refused by name (a start that would otherwise go on
// with a dangling reference), and each service gets exactly the members it
// names (two file factories or two registries are easily swapped), the
// optional ones as they stand, null included.
#include "server/api/server/wiring/StoresWiring.h"
#include "server/api/server/wiring/WritingWiring.h"
#include "server/datastores/validation/DataCompressor.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/pipeline/writing/WriteSessionActiveDatastoreFinder.h"
#include "server/redis/DedupeCacheClientFactory.h"
#include "server/simplefiles/registry/FileSystemObjectsRegistryEmpty.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "server/api/tests/ServiceContextBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace StoresWiringTestNames {

using QorServer::WireBuiltInDedupeCache;
using QorServer::WireDataReading;
using QorServer::WireDatastoreMetadataCache;
using QorServer::WireDedupeCacheClientFactory;
using QorServer::WireIntegrityCheck;
using QorServer::WireRedisDedupeCache;
using QorServer::WireSimpleFiles;

// At namespace scope so that it outlives every fixture: the compressor is built from its address.
const Compression::AlgorithmDescription WiringCompression{Compression::caLzo, 0};

// Every service any Wire function needs; the optional ones (metadata cache,
// statistics, simple file service) are left out.
class StoresWiringTest : public testing::Test {
 protected:
  // The order matters. The lock client takes the instance registry as it stands at the call, so
  // the registry comes first, and the active datastore finder and the client factory at the end
  // are wired from members stored above them.
  StoresWiringTest() {
    QorTest::ServiceContextBuilder build(services_);
    build.JsonConfiguration("{}");
    build.InstanceRegistry();
    build.Install<QorTest::FakeDatastoreFactory>();
    build.LockClient(2, QorCore::QorResourceLock::QorResourceLockServiceClient::None);
    build.LocalFiles();
    build.Install<QorMisc::ScheduledCall>();
    build.Install<QorCore::PendingDedupeCache>();
    // A separate object from the local file factory and from the built-in cache's factory below,
    // though all three serve the same interface. The address comparisons in the tests can tell
    // them apart only because they are distinct.
    services_.SimpleFilesFileFactory = std::make_shared<QorMisc::Filesystem::FileFactory>();
    services_.BuiltInDedupeCacheFileFactory = std::make_shared<QorMisc::Filesystem::FileFactory>();
    services_.FileSystemObjectsRegistry = std::make_shared<QorCore::FileSystemObjectsRegistryEmpty>();
    services_.DataCompressor = std::make_shared<QorCore::DataCompressor>(&WiringCompression);
    // The wiring function reads the structure at this point and refuses a missing service by
    // throwing, so moving this line above the services it needs would make the fixture's
    // constructor fail.
    services_.ActiveDatastoreFinder = std::make_shared<QorCore::WriteSessionActiveDatastoreFinder>(
        QorServer::WireActiveDatastoreFinder(services_));
    services_.DedupeCacheClientFactory = std::make_shared<QorCore::DedupeCacheClientFactory>(
        QorCore::DedupeCacheClientFactoryServices{.Configuration = *services_.ConfigurationProvider});
  }

  // Owns the services for the length of one test; googletest builds a new fixture for each test,
  // so changes do not leak between them.
  QorCore::ServiceContext services_;
};

// Runs each wiring function three times: on an empty structure, on the full one, and on a copy
// that lacks a single service.
TEST_F(StoresWiringTest, AServiceNotBuiltYetIsRefusedByName) {
  // A wiring function, the member to take away from a full structure, and the words by which the
  // error has to name that member.
  struct Case {
    const char* wiring;
    std::function<void(QorCore::ServiceContext&)> wire;
    std::function<void(QorCore::ServiceContext&)> drop;
    const char* missing;
  };
  // The dropped member has to be one its wiring function requires; dropping an optional one would
  // let the wiring succeed and the case fail. The wired result is discarded, since this test looks
  // at refusals alone.
  const std::vector<Case> cases = {
      {"reading", [](auto& s) { WireDataReading(s); }, [](auto& s) { s.ResourceLockClient.reset(); },
       "the resource lock client"},
      {"simple files", [](auto& s) { WireSimpleFiles(s); }, [](auto& s) { s.SimpleFilesFileFactory.reset(); },
       "the simple files' file factory"},
      {"integrity", [](auto& s) { WireIntegrityCheck(s); }, [](auto& s) { s.DataCompressor.reset(); },
       "the data compressor"},
      {"built-in cache", [](auto& s) { WireBuiltInDedupeCache(s); }, [](auto& s) { s.ActiveDatastoreFinder.reset(); },
       "the active datastore finder"},
      {"redis cache", [](auto& s) { WireRedisDedupeCache(s); }, [](auto& s) { s.DedupeCacheClientFactory.reset(); },
       "the dedupe cache client factory"},
      {"client factory", [](auto& s) { WireDedupeCacheClientFactory(s); },
       [](auto& s) { s.ConfigurationProvider.reset(); }, "the configuration provider"},
      {"metadata cache", [](auto& s) { WireDatastoreMetadataCache(s); }, [](auto& s) { s.Scheduler.reset(); },
       "the scheduler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wiring);
    QorCore::ServiceContext empty;
    // Just the exception type is checked here. More than one required member can be null in an
    // empty structure, and which of them is named first is left open.
    try {
      c.wire(empty);
      ADD_FAILURE() << "an empty structure was wired";
    } catch (const QorMisc::InvalidOperationException&) {
    }
    // The control run: the full structure has to be accepted. An exception here would leave the
    // test body and fail it, so the refusal further down can be put down to the one dropped
    // member.
    c.wire(services_);
    // Copies the shared pointers member by member, so that dropping one from the copy leaves the
    // fixture's structure complete for the next case. A service that a wiring function starts to
    // require has to be added to this list as well, or the wrong member may be reported missing.
    QorCore::ServiceContext partial;
    partial.ConfigurationProvider = services_.ConfigurationProvider;
    partial.InstanceInfoProvider = services_.InstanceInfoProvider;
    partial.DatastoreFactory = services_.DatastoreFactory;
    partial.ResourceLockClient = services_.ResourceLockClient;
    partial.LocalFileFactory = services_.LocalFileFactory;
    partial.Scheduler = services_.Scheduler;
    partial.PendingDedupeCache = services_.PendingDedupeCache;
    partial.SimpleFilesFileFactory = services_.SimpleFilesFileFactory;
    partial.BuiltInDedupeCacheFileFactory = services_.BuiltInDedupeCacheFileFactory;
    partial.FileSystemObjectsRegistry = services_.FileSystemObjectsRegistry;
    partial.DataCompressor = services_.DataCompressor;
    partial.ActiveDatastoreFinder = services_.ActiveDatastoreFinder;
    partial.DedupeCacheClientFactory = services_.DedupeCacheClientFactory;
    c.drop(partial);
    try {
      c.wire(partial);
      ADD_FAILURE() << "wired without " << c.missing;
    } catch (const QorMisc::InvalidOperationException& e) {
      // For the metadata cache case, the text has to contain: The assembly has not built the
      // scheduler yet. Matching a part of the message leaves room for more text around it.
      EXPECT_THAT(e.what(), testing::HasSubstr(std::string("The assembly has not built ") + c.missing + " yet"));
    }
  }
}

// Compares addresses, not contents, because two services of the same type would otherwise look
// alike. Required services arrive as references, so their address is taken; optional ones arrive
// as pointers and can be null.
TEST_F(StoresWiringTest, EachServiceGetsItsOwnMembersAndTheAbsentOnesAsNull) {
  const auto reading = WireDataReading(services_);
  EXPECT_EQ(&reading.Configuration, services_.ConfigurationProvider.get());
  EXPECT_EQ(&reading.Datastores, services_.DatastoreFactory.get());
  EXPECT_EQ(&reading.Locks, services_.ResourceLockClient.get());
  // The fixture stores neither a metadata cache nor statistics, and both have to arrive as null
  // instead of stopping the wiring.
  EXPECT_EQ(reading.MetadataCache, nullptr);
  EXPECT_EQ(reading.Statistics, nullptr);

  // The two file factories share an interface, so swapping them would still compile; comparing
  // both addresses catches it. The same goes for the names of the two registries, which are
  // checked one by one.
  const auto simpleFiles = WireSimpleFiles(services_);
  EXPECT_EQ(&simpleFiles.SimpleFiles, services_.SimpleFilesFileFactory.get());
  EXPECT_EQ(&simpleFiles.LocalFiles, services_.LocalFileFactory.get());
  EXPECT_EQ(&simpleFiles.InstanceRegistry, services_.InstanceInfoProvider.get());
  EXPECT_EQ(&simpleFiles.ObjectsRegistry, services_.FileSystemObjectsRegistry.get());

  const auto integrity = WireIntegrityCheck(services_);
  EXPECT_EQ(&integrity.ObjectsRegistry, services_.FileSystemObjectsRegistry.get());
  EXPECT_EQ(&integrity.Compressor, services_.DataCompressor.get());
  EXPECT_EQ(&integrity.SimpleFilesFiles, services_.SimpleFilesFileFactory.get());
  // The simple file service is optional for the integrity check and absent from the fixture,
  // unlike the simple files' file factory checked just above.
  EXPECT_EQ(integrity.SimpleFiles, nullptr);

  // The pending cache and the finder sit in the nested records part, the rest directly in the
  // result. The files have to be the built-in cache's own factory, not one of the other two.
  const auto builtIn = WireBuiltInDedupeCache(services_);
  EXPECT_EQ(&builtIn.Records.Pending, services_.PendingDedupeCache.get());
  EXPECT_EQ(&builtIn.Records.ActiveDatastores, services_.ActiveDatastoreFinder.get());
  EXPECT_EQ(&builtIn.Files, services_.BuiltInDedupeCacheFileFactory.get());
  EXPECT_EQ(&builtIn.Datastores, services_.DatastoreFactory.get());
  EXPECT_EQ(builtIn.Scheduler, services_.Scheduler.get());

  // The temporary result ends with the statement, but its member is a reference, so the address
  // taken is that of the service in the structure.
  EXPECT_EQ(&WireRedisDedupeCache(services_).Clients, services_.DedupeCacheClientFactory.get());
  EXPECT_EQ(&WireDedupeCacheClientFactory(services_).Configuration, services_.ConfigurationProvider.get());

  // Here the scheduler is a required reference, and the refusal test drops it for this very
  // wiring, whereas the built-in cache above receives it as a pointer.
  const auto metadataCache = WireDatastoreMetadataCache(services_);
  EXPECT_EQ(&metadataCache.LocalFiles, services_.LocalFileFactory.get());
  EXPECT_EQ(&metadataCache.Scheduler, services_.Scheduler.get());
}

}  // namespace StoresWiringTestNames
