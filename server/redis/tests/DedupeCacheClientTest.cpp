// The dedupe cache client and its factory: sizing of the answer, the
// operation names its failures carry, and clients made from the
// configuration, connected to every instance or not at all.

#include "server/config/ServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfiguration.h"
#include "server/redis/DedupeCacheClient.h"
#include "server/redis/DedupeCacheClientException.h"
#include "server/redis/DedupeCacheClientFactory.h"
#include "server/redis/RedisOperationException.h"
#include "server/redis/tests/RedisTestSupport.h"
#include "tests/support/RedisProbe.h"

#include <gtest/gtest.h>

namespace DedupeCacheClientTestNames {

using DedupeCache::DedupeCacheClient;
using DedupeCache::DedupeCacheClientException;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorTest::RedisProbe;
using QorTest::RedisServerProcess;
using RedisTest::FastSettings;
using RedisTest::Instance;
using RedisTest::KeyOf;

TEST(DedupeCacheClientExceptionTest, NamesTheOperationAndTheCodeOnlyAndKeepsThemInACopy) {
  const DedupeCacheClientException error("DELETE KEYS", 23);
  EXPECT_STREQ(error.what(), "Dedupe cache operation DELETE KEYS failed with redis cluster error code: 23");
  // The message prints the bare number, so the named constant has to stay equal to the 23 passed
  // in above.
  EXPECT_EQ(error.GetErrorCode(), QorDataStructs::QorRedisDELOperationExceptionCode);
  const DedupeCacheClientException copy = error;
  EXPECT_STREQ(copy.what(), error.what());
  EXPECT_EQ(copy.GetOperationName(), "DELETE KEYS");
  EXPECT_EQ(copy.GetErrorCode(), 23u);
  EXPECT_STREQ(DedupeCacheClientException("GET KEY VALUES", 22).what(),
               "Dedupe cache operation GET KEY VALUES failed with redis cluster error code: 22");
}

class DedupeCacheClientTest : public ::testing::Test {
 protected:
  // The cluster is connected before the client takes ownership of it, so an instance that cannot
  // be reached fails here with the cluster's exception and not later inside a client operation.
  std::unique_ptr<DedupeCacheClient> Client(const QorMisc::RedisInstanceList& instances) {
    auto cluster = std::make_unique<RedisCache::RedisCluster>(instances, FastSettings());
    cluster->Connect();
    return std::make_unique<DedupeCacheClient>(std::move(cluster));
  }

  // A cluster with several instances runs its commands on the global thread pool, so this is a
  // fixture member that lasts for the whole test body.
  RedisTest::GlobalPoolScope pool_;
};

TEST_F(DedupeCacheClientTest, GetSizesTheAnswerToTheKeysAndLeavesAbsentKeysEmpty) {
  RedisServerProcess server;
  auto client = Client({Instance(server)});
  // Only key 2 is stored, which makes key 1 the absent key of the cases below.
  client->InsertOrReplace({KeyOf(2)}, {QorRecordId{22}});
  struct Case {
    const char* name;
    std::vector<Md5Key> keys;
    std::vector<QorRecordId> before;
    std::vector<QorRecordId> after;
  };
  // In the last case Get starts from an empty vector: it has to grow it to two entries, leave
  // entry 0 as a default QorRecordId because key 1 is absent, and put 22 into entry 1. In the
  // first case the stale id 5 has to disappear although nothing is looked up.
  const Case cases[] = {
      {"no keys", {}, {QorRecordId{5}}, {}},
      {"longer answer shrinks", {KeyOf(2)}, {QorRecordId{5}, QorRecordId{6}}, {QorRecordId{22}}},
      {"added entries are empty", {KeyOf(1), KeyOf(2)}, {}, {QorRecordId{}, QorRecordId{22}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<QorRecordId> ids = test.before;
    client->Get(test.keys, ids);
    EXPECT_EQ(ids, test.after);
  }
  RedisProbe probe(server);
  // Three Get calls were made, but the call without keys must end before it reaches the server,
  // which leaves two.
  EXPECT_EQ(probe.Calls("mget"), 2u) << "no keys, no MGET";
}

TEST_F(DedupeCacheClientTest, AClusterFailureCarriesTheOperationNameAndTheClustersCode) {
  struct Case {
    const char* command;
    const char* operation;
    uint64_t code;
  };
  const Case cases[] = {
      {"MGET", "GET KEY VALUES", 22}, {"MSET", "SET OR REPLACE KEY VALUES", 25}, {"DEL", "DELETE KEYS", 23}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.command);
    // Each case starts its own server with the tested command renamed, so the cluster's command
    // gets an error reply over a live connection. The instance is therefore not down, and the
    // operation's own code is expected instead of 31.
    RedisServerProcess server("", {"--rename-command", test.command, ""});
    auto client = Client({Instance(server)});
    std::vector<QorRecordId> ids;
    try {
      // The expected code also selects the operation: the three codes differ, so one of these
      // calls runs per case.
      if (test.code == 22) client->Get({KeyOf(1)}, ids);
      if (test.code == 25) client->InsertOrReplace({KeyOf(1)}, {QorRecordId{1}});
      if (test.code == 23) client->Delete({KeyOf(1)});
      ADD_FAILURE() << "no failure";
    } catch (const DedupeCacheClientException& error) {
      EXPECT_EQ(error.GetErrorCode(), test.code);
      EXPECT_EQ(error.GetOperationName(), test.operation);
      EXPECT_EQ(std::string(error.what()), std::string("Dedupe cache operation ") + test.operation +
                                               " failed with redis cluster error code: " + std::to_string(test.code));
    }
  }
}

// A configuration whose only concern is the Redis instance list.
class InstancesProvider : public QorMisc::ServiceConfigurationProvider {
 public:
  explicit InstancesProvider(QorMisc::RedisInstanceList instances)
      : ServiceConfigurationProvider(0), instances_(std::move(instances)) {
    // Runs in this constructor's body because instances_ is set by now and virtual calls reach the
    // override below; during the base constructor neither would hold.
    Reload();
  }

 protected:
  // Builds a new configuration from the stored list on each call, so repeated loads give the same
  // instances.
  std::unique_ptr<QorMisc::IServiceConfiguration> CreateConfiguration() override {
    auto configuration = std::make_unique<QorMisc::XmlServiceConfiguration>();
    configuration->SetDeduplicationCacheInstances(instances_);
    return configuration;
  }

 private:
  QorMisc::RedisInstanceList instances_;
};

class DedupeCacheClientFactoryTest : public DedupeCacheClientTest {
 protected:
  QorCore::DedupeCacheClientFactory Factory(const QorMisc::RedisInstanceList& instances) {
    // The vector holds pointers, so a provider keeps its address when a further one is added while
    // an earlier factory still refers to it.
    providers_.push_back(std::make_shared<InstancesProvider>(instances));
    return QorCore::DedupeCacheClientFactory({.Configuration = *providers_.back()}, FastSettings());
  }

  // Every factory's configuration, kept while the test runs.
  std::vector<std::shared_ptr<InstancesProvider>> providers_;
};

TEST_F(DedupeCacheClientFactoryTest, MakesClientsConnectedToEveryConfiguredInstance) {
  RedisServerProcess first("one");
  RedisServerProcess second("two");
  auto factory = Factory({Instance(first), Instance(second)});
  auto client = factory.Create();
  RedisProbe firstProbe(first);
  RedisProbe secondProbe(second);
  // One connection is the client's and the other is the probe's own.
  EXPECT_EQ(firstProbe.ConnectedClients(), 2u);
  EXPECT_EQ(secondProbe.ConnectedClients(), 2u);
  uint32_t seed = 1;
  // One key for each of the two shards: the cluster writes only to instances that own keys, so a
  // size of 1 on both servers shows that the batch was split by owner.
  const std::vector<Md5Key> keys = {RedisTest::KeyWithShard(0, 2, seed), RedisTest::KeyWithShard(1, 2, seed)};
  client->InsertOrReplace(keys, {QorRecordId{1}, QorRecordId{2}});
  EXPECT_EQ(firstProbe.DbSize(), 1u);
  EXPECT_EQ(secondProbe.DbSize(), 1u);
  client.reset();
  // The server handles a closed socket in its own time, hence the settling form of the count; the
  // connection that remains is the probe's.
  EXPECT_EQ(firstProbe.ConnectedClientsSettlingAt(1), 1u) << "a client's end closes its connections";
}

TEST_F(DedupeCacheClientFactoryTest, AnUnreachableInstanceFailsCreateWith30AndLeavesNoConnectionOpen) {
  RedisServerProcess live;
  const QorTest::ClosedPort closed;
  // The live instance has to come first: Connect goes through the list in order, so a connection
  // to it already exists when the closed port fails the second one. In the reverse order there
  // would be nothing to clean up, and the count below would prove nothing.
  auto factory = Factory({Instance(live), {"127.0.0.1", "", closed.Port()}});
  try {
    factory.Create();
    ADD_FAILURE() << "created";
  } catch (const RedisCache::RedisOperationException& error) {
    EXPECT_EQ(error.GetErrorCode(), QorDataStructs::QorRedisAuthenticationExceptionCode);
  }
  // The probe connects only after the failure, so a count of 1 means it is the sole client left on
  // the live server.
  RedisProbe probe(live);
  EXPECT_EQ(probe.ConnectedClientsSettlingAt(1), 1u);
}

TEST_F(DedupeCacheClientFactoryTest, NoInstancesOrAPortOutOfRangeAreRefusedAtCreation) {
  struct Case {
    const char* name;
    QorMisc::RedisInstanceList instances;
    uint64_t code;
  };
  // The ports lie just outside both ends of the accepted range 1 to 65535 and share one code,
  // while the empty list has a code of its own.
  const Case cases[] = {{"no instances", {}, QorDataStructs::QorNoRedisInstances},
                        {"port 0", {{"127.0.0.1", "", 0}}, QorDataStructs::QorInvalidParameter},
                        {"port 65536", {{"127.0.0.1", "", 65536}}, QorDataStructs::QorInvalidParameter}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Stands outside the try block because making the factory has to succeed even with a bad list;
    // the refusal is expected from Create.
    auto factory = Factory(test.instances);
    try {
      factory.Create();
      ADD_FAILURE() << "created";
    } catch (const QorMisc::QorException& error) {
      EXPECT_EQ(error.GetErrorCode(), test.code);
    }
  }
}

}  // namespace DedupeCacheClientTestNames
