// The sharded cluster over standalone redis-server processes: where keys
// go, what one command per instance carries, and how failing instances and
// answers of the wrong shape end an operation.

#include "server/foundation/tests/LogCapture.h"
#include "server/redis/RedisCluster.h"
#include "server/redis/RedisOperationException.h"
#include "server/redis/tests/FakeRespServer.h"
#include "server/redis/tests/RedisTestSupport.h"
#include "tests/support/RedisProbe.h"

#include <gtest/gtest.h>

#include <functional>

namespace RedisClusterTestNames {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorTest::LogCapture;
using QorTest::RedisProbe;
using QorTest::RedisServerProcess;
using RedisCache::RedisCluster;
using RedisCache::RedisOperationException;
using RedisTest::Bytes;
using RedisTest::FastSettings;
using RedisTest::IdBytes;
using RedisTest::Instance;
using RedisTest::KeyOf;
using RedisTest::KeyWithShard;

// Each test runs with the global thread pool the cluster's per-instance tasks need. The fixture is
// built afresh for each test and outlives the locals of its body, so clusters made there are
// destroyed before the pool is released.
class RedisClusterTest : public ::testing::Test {
 protected:
  RedisTest::GlobalPoolScope pool_;
};

// Runs `operation` and returns the code and message of the
// RedisOperationException it throws (0 and "" when it throws none).
std::pair<uint64_t, std::string> ClusterFailure(const std::function<void()>& operation) {
  // Exceptions of other types pass through and fail the test, so a result of 0 means that
  // `operation` returned normally.
  try {
    operation();
  } catch (const RedisOperationException& error) {
    const std::string text = error.what();
    // Keeps the first line of the text. Without a newline, find gives npos and substr returns the
    // whole text.
    return {error.GetErrorCode(), text.substr(0, text.find('\n'))};
  }
  return {0, ""};
}

// Construction and connecting are separate steps: the constructor already refuses bad instance
// lists, while Connect throws when an instance cannot be reached or refuses the password.
std::unique_ptr<RedisCluster> Connected(const QorMisc::RedisInstanceList& instances) {
  auto cluster = std::make_unique<RedisCluster>(instances, FastSettings());
  cluster->Connect();
  return cluster;
}

// keys[1] is never written, so its slot in the MGET answer is nil. Its entry must stay default
// while the later ids still land at their own positions, 30 at index 2 and 40 at index 3.
TEST_F(RedisClusterTest, WithOneInstanceOneMgetCarriesEveryKeyAndANilLeavesTheEntry) {
  RedisServerProcess server;
  auto cluster = Connected({Instance(server)});
  const std::vector<Md5Key> keys = {KeyOf(1), KeyOf(2), KeyOf(3), KeyOf(4)};
  cluster->InsertOrReplace({keys[0], keys[2], keys[3]}, {QorRecordId{10}, QorRecordId{30}, QorRecordId{40}});
  // The result vector is sized to the keys beforehand; answers are stored by position.
  std::vector<QorRecordId> ids(keys.size());
  cluster->Get(keys, ids);
  EXPECT_EQ(ids, (std::vector<QorRecordId>{QorRecordId{10}, QorRecordId{}, QorRecordId{30}, QorRecordId{40}}));
  RedisProbe probe(server);
  EXPECT_EQ(probe.Calls("mget"), 1u);
  EXPECT_EQ(probe.Calls("mset"), 1u);
  // Three keys were stored; KeyOf(77) was not, and deleting it is no error. Only keys[0] goes,
  // which leaves two.
  cluster->Delete({keys[0], KeyOf(77)});
  EXPECT_EQ(probe.DbSize(), 2u);
}

TEST_F(RedisClusterTest, AnEmptyKeyListSendsNothingInEitherMode) {
  RedisServerProcess first;
  RedisServerProcess second;
  for (const auto& instances :
       {QorMisc::RedisInstanceList{Instance(first)}, QorMisc::RedisInstanceList{Instance(first), Instance(second)}}) {
    SCOPED_TRACE(instances.size());
    auto cluster = Connected(instances);
    // One entry more than there are keys: a Get of nothing must neither clear nor resize the
    // caller's vector.
    std::vector<QorRecordId> ids = {QorRecordId{9}};
    cluster->Get({}, ids);
    cluster->InsertOrReplace({}, {});
    cluster->Delete({});
    EXPECT_EQ(ids, std::vector<QorRecordId>{QorRecordId{9}});
  }
  // The first server takes part in both rounds, so its counts cover the single-instance cluster as
  // well as the sharded one.
  for (auto* server : {&first, &second}) {
    RedisProbe probe(*server);
    EXPECT_EQ(probe.Calls("mget") + probe.Calls("mset") + probe.Calls("del"), 0u);
  }
}

// Four keys over three instances: the first and the last share instance 0, so that instance must
// receive both in one MSET and one MGET, while the other two get one key each.
TEST_F(RedisClusterTest, KeysGoToTheInstanceOfTheirCrcModuloTheInstanceCountOneCommandEach) {
  RedisServerProcess servers[3];
  auto cluster = Connected({Instance(servers[0]), Instance(servers[1]), Instance(servers[2])});
  // KeyWithShard moves `seed` past each key it returns, so the two keys of shard 0 are different
  // keys.
  uint32_t seed = 1;
  const std::vector<Md5Key> keys = {KeyWithShard(0, 3, seed), KeyWithShard(1, 3, seed), KeyWithShard(2, 3, seed),
                                    KeyWithShard(0, 3, seed)};
  const std::vector<QorRecordId> ids = {QorRecordId{1}, QorRecordId{2}, QorRecordId{3}, QorRecordId{4}};
  cluster->InsertOrReplace(keys, ids);
  // Index of the instance expected to hold each key, matching the remainders asked for above.
  const size_t owner[] = {0, 1, 2, 0};
  // Looks for each key on all three instances: a key must be on its owner and absent elsewhere,
  // which a read through the cluster alone could not show.
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t s = 0; s < 3; ++s) {
      RedisProbe probe(servers[s]);
      EXPECT_EQ(probe.Get(Bytes(keys[i])),
                s == owner[i] ? std::optional<std::string>(IdBytes(ids[i].Record)) : std::nullopt)
          << "key " << i << " on instance " << s;
    }
  }
  std::vector<QorRecordId> found(keys.size());
  cluster->Get(keys, found);
  EXPECT_EQ(found, ids);
  for (auto& server : servers) {
    RedisProbe probe(server);
    EXPECT_EQ(probe.Calls("mset"), 1u);
    EXPECT_EQ(probe.Calls("mget"), 1u);
  }
}

// An instance its connection gave up on fails the operations at 31 (an
// outage: no use trying again now); the live instance's share is done.
TEST_F(RedisClusterTest, WithOneInstanceDownOperationsDoTheLiveShareThenFailWith31UntilItIsBack) {
  RedisServerProcess live;
  RedisServerProcess dying;
  auto cluster = Connected({Instance(live), Instance(dying)});
  uint32_t seed = 1;
  // The first key belongs to instance 1, the one to be stopped, and the other two to the live
  // instance. The live answers must therefore land at positions 1 and 2, not at the front.
  const std::vector<Md5Key> keys = {KeyWithShard(1, 2, seed), KeyWithShard(0, 2, seed), KeyWithShard(0, 2, seed)};
  cluster->InsertOrReplace(keys, {QorRecordId{1}, QorRecordId{2}, QorRecordId{3}});
  dying.Stop();
  LogCapture log;
  std::vector<QorRecordId> found(keys.size());
  const auto [code, message] = ClusterFailure([&] { cluster->Get(keys, found); });
  EXPECT_EQ(code, QorDataStructs::QorRedisNotConnectedExceptionCode);
  // The quotes are empty because no server answered, so there is no error text to pass on.
  EXPECT_EQ(message, "Redis operation failed with ''");
  EXPECT_EQ(found, (std::vector<QorRecordId>{QorRecordId{}, QorRecordId{2}, QorRecordId{3}}));

  // Writes without an answer are failures too, never a silent success.
  EXPECT_EQ(ClusterFailure([&] {
              cluster->InsertOrReplace(keys, {QorRecordId{4}, QorRecordId{5}, QorRecordId{6}});
            }).first,
            QorDataStructs::QorRedisNotConnectedExceptionCode);
  EXPECT_EQ(ClusterFailure([&] { cluster->Delete(keys); }).first, QorDataStructs::QorRedisNotConnectedExceptionCode);
  // The live instance held two keys from the first write and got them again from the failed one,
  // so an empty database shows that the failed Delete still did its share there.
  RedisProbe probe(live);
  EXPECT_EQ(probe.DbSize(), 0u) << "the live instance's share was written, then deleted";

  // The same cluster object recovers without another Connect. All three keys are written again, so
  // the result does not depend on what the restarted server kept.
  dying.Start();
  cluster->InsertOrReplace(keys, {QorRecordId{7}, QorRecordId{8}, QorRecordId{9}});
  cluster->Get(keys, found);
  EXPECT_EQ(found, (std::vector<QorRecordId>{QorRecordId{7}, QorRecordId{8}, QorRecordId{9}}));
}

TEST_F(RedisClusterTest, ARefusedCommandOnOneInstanceFailsWithTheServersTextAfterTheOthersWorkIsDone) {
  struct Case {
    const char* command;
    uint64_t code;
  };
  const Case cases[] = {{"MSET", QorDataStructs::QorRedisMSETOperationExceptionCode},
                        {"DEL", QorDataStructs::QorRedisDELOperationExceptionCode},
                        {"MGET", QorDataStructs::QorRedisMGETOperationExceptionCode}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.command);
    RedisServerProcess healthy;
    // Renaming a command to the empty string disables it in redis-server: the instance stays
    // connected and answers that one command with an error.
    RedisServerProcess refusing("", {"--rename-command", test.command, ""});
    auto cluster = Connected({Instance(healthy), Instance(refusing)});
    uint32_t seed = 1;
    const std::vector<Md5Key> keys = {KeyWithShard(0, 2, seed), KeyWithShard(1, 2, seed)};
    RedisProbe probe(healthy);
    RedisProbe refusingProbe(refusing);
    // The DEL and MGET cases need stored values. The probes put them there directly, one on each
    // instance; the MSET case writes its own through the cluster.
    if (test.code != QorDataStructs::QorRedisMSETOperationExceptionCode) {
      probe.Set(Bytes(keys[0]), IdBytes(5));
      refusingProbe.Set(Bytes(keys[1]), IdBytes(6));
    }
    std::vector<QorRecordId> found(keys.size());
    const auto [code, message] = ClusterFailure([&] {
      if (test.code == QorDataStructs::QorRedisMSETOperationExceptionCode)
        cluster->InsertOrReplace(keys, {QorRecordId{1}, QorRecordId{2}});
      if (test.code == QorDataStructs::QorRedisDELOperationExceptionCode) cluster->Delete(keys);
      if (test.code == QorDataStructs::QorRedisMGETOperationExceptionCode) cluster->Get(keys, found);
    });
    EXPECT_EQ(code, test.code);
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // server's text may vary.
    EXPECT_EQ(message.rfind("Redis operation failed with 'ERR unknown command", 0), 0u) << message;
    // The healthy instance's share was done.
    if (test.code == QorDataStructs::QorRedisMSETOperationExceptionCode) {
      EXPECT_EQ(probe.Get(Bytes(keys[0])), IdBytes(1));
    } else if (test.code == QorDataStructs::QorRedisDELOperationExceptionCode) {
      EXPECT_EQ(probe.DbSize(), 0u);
    } else {
      EXPECT_EQ(found[0], QorRecordId{5});
    }
  }
}

TEST_F(RedisClusterTest, AnInstanceThatCannotBeReachedFailsConnectWith30AfterEveryAttempt) {
  RedisServerProcess live;
  const QorTest::ClosedPort closed;
  const uint32_t deadPort = closed.Port();
  LogCapture log;
  Redis::ClientSettings settings;
  settings.GiveUpAfter = std::chrono::milliseconds(200);
  settings.RetryDelay = std::chrono::milliseconds(20);
  RedisCluster cluster({Instance(live), {"127.0.0.1", "", deadPort}}, settings);
  const auto start = std::chrono::steady_clock::now();
  const auto [code, message] = ClusterFailure([&] { cluster.Connect(); });
  EXPECT_EQ(code, QorDataStructs::QorRedisAuthenticationExceptionCode);
  // One RetryDelay of slack, as the last attempt may end up to one delay before the limit: 200 ms
  // less 20 ms gives at least 180 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, settings.GiveUpAfter - settings.RetryDelay)
      << "attempts for the whole give-up time";
  const auto records = log.Finish();
  EXPECT_EQ(LogCapture::Containing(records,
                                   "Successfully connected to redis instance 127.0.0.1:" + std::to_string(live.Port()))
                .size(),
            1u);
  EXPECT_TRUE(
      LogCapture::Containing(records, "Successfully connected to redis instance 127.0.0.1:" + std::to_string(deadPort))
          .empty());
}

TEST_F(RedisClusterTest, ARefusedPasswordFailsConnectWith30WithoutThePassword) {
  RedisServerProcess server("expected");
  RedisCluster cluster({{"127.0.0.1", "offered", server.Port()}}, FastSettings());
  const auto [code, message] = ClusterFailure([&] { cluster.Connect(); });
  EXPECT_EQ(code, QorDataStructs::QorRedisAuthenticationExceptionCode);
  EXPECT_EQ(message.find("offered"), std::string::npos);
  EXPECT_EQ(message.find("expected"), std::string::npos);
}

TEST_F(RedisClusterTest, AnEmptyListAndPortsOutOfRangeAreRefusedBeforeAnyConnection) {
  EXPECT_EQ(ClusterFailure([] { RedisCluster cluster({}); }).first, QorDataStructs::QorNoRedisInstances);
  RedisServerProcess server;
  // Cut to 16 bits, 65536 plus the server's port would be that port again (72536 becomes 7000), so
  // a narrowed value would connect to the live server unnoticed.
  for (const uint32_t port : {0u, 65536u, 65536u + server.Port()}) {
    SCOPED_TRACE(port);
    try {
      // The valid instance comes first in the list, yet the constructor must refuse the whole list
      // without having contacted it.
      RedisCluster cluster({Instance(server), {"127.0.0.1", "", port}});
      ADD_FAILURE() << "accepted";
    } catch (const QorMisc::ArgumentException& error) {
      EXPECT_EQ(error.GetErrorCode(), QorDataStructs::QorInvalidParameter);
    }
  }
  RedisProbe probe(server);
  // The count includes the probe's own connection, hence 1 and not 0.
  EXPECT_EQ(probe.ConnectedClients(), 1u) << "only the probe ever connected";
}

TEST_F(RedisClusterTest, AnMgetAnswerOfTheWrongShapeFailsWith20AndStoresNothingOfIt) {
  struct Case {
    const char* name;
    // Raw RESP: `*n` opens an array of n elements, `$n` a string of n bytes, `$-1` is nil and `:n`
    // an integer. An id is stored as 8 bytes, so five cannot be one.
    std::string reply;
  };
  // Answers for an MGET of two keys.
  const Case cases[] = {
      {"five-byte value", "*2\r\n$5\r\nabcde\r\n$-1\r\n"},
      {"one element", "*1\r\n$8\r\n12345678\r\n"},
      {"three elements", "*3\r\n$8\r\n12345678\r\n$-1\r\n$-1\r\n"},
      {"integer element", "*2\r\n:7\r\n$-1\r\n"},
      {"nested array", "*2\r\n*0\r\n$-1\r\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RedisTest::FakeRespServer fake({test.reply});
    for (const size_t instances : {1, 2}) {
      SCOPED_TRACE(instances);
      // With two instances the same fake server is listed twice, which takes the sharded path.
      QorMisc::RedisInstanceList list(instances, {"127.0.0.1", "", fake.Port()});
      auto cluster = Connected(list);
      uint32_t seed = 1;
      // Both keys have remainder 0 of 2, so a single MGET carries both in either mode and the
      // two-key answers fit.
      const std::vector<Md5Key> keys = {KeyWithShard(0, 2, seed), KeyWithShard(0, 2, seed)};
      // Filled beforehand so that a partial store would show: "three elements" starts with a
      // usable value that must not replace the 3.
      std::vector<QorRecordId> found = {QorRecordId{3}, QorRecordId{4}};
      EXPECT_EQ(ClusterFailure([&] { cluster->Get(keys, found); }).first, QorDataStructs::QorRedisIncorrectReplyType);
      EXPECT_EQ(found, (std::vector<QorRecordId>{QorRecordId{3}, QorRecordId{4}}));
    }
  }
}

TEST_F(RedisClusterTest, OnlyStatusOkCompletesAnMsetAndOnlyAnIntegerADel) {
  struct Case {
    const char* name;
    std::string reply;
    // Nil is no answer: the connection repeats the command until it gives
    // up on the instance, an outage.
    bool outage;
  };
  // The last case has the right text in the wrong kind: OK as a bulk string is not a status. None
  // of the three is an integer, so DEL fails on each as well.
  const Case cases[] = {{"status other than OK", "+QUEUED\r\n", false},
                        {"nil", "$-1\r\n", true},
                        {"string", "$2\r\nOK\r\n", false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RedisTest::FakeRespServer fake({test.reply});
    auto cluster = Connected({{"127.0.0.1", "", fake.Port()}});
    const uint64_t outage = QorDataStructs::QorRedisNotConnectedExceptionCode;
    EXPECT_EQ(ClusterFailure([&] { cluster->InsertOrReplace({KeyOf(1)}, {QorRecordId{1}}); }).first,
              test.outage ? outage : uint64_t{QorDataStructs::QorRedisMSETOperationExceptionCode});
    EXPECT_EQ(ClusterFailure([&] { cluster->Delete({KeyOf(1)}); }).first,
              test.outage ? outage : uint64_t{QorDataStructs::QorRedisDELOperationExceptionCode});
  }
}

TEST_F(RedisClusterTest, ABrokenFutureBecomesAnErrorReplyWithItsDescription) {
  LogCapture log;
  // A default-constructed future has no shared state, so there is no result to wait for.
  std::future<Redis::Reply> empty;
  const Redis::Reply reply = RedisCluster::ExecuteCommandSafely(std::move(empty), "Get");
  EXPECT_EQ(reply.GetKind(), Redis::ReplyKind::Error);
  EXPECT_FALSE(reply.GetErrorText().empty());
  std::promise<Redis::Reply> broken;
  // Taken before the promise is moved away, as a moved-from promise has no state to give. `gone`
  // then dies without a value, which leaves this future with a broken-promise error.
  auto future = broken.get_future();
  { auto gone = std::move(broken); }
  EXPECT_EQ(RedisCluster::ExecuteCommandSafely(std::move(future), "Get").GetKind(), Redis::ReplyKind::Error);
  const auto records = log.Finish();
  // Both failures are logged, under the operation name passed in.
  EXPECT_EQ(LogCapture::Containing(records, "Redis cluster operation: Get was failed with future error: ").size(), 2u);
}

}  // namespace RedisClusterTestNames
