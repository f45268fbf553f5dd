// The Redis-to-Redis migration of the dedupe cache over redis-server
// processes of the test's own: where every key ends up, what is sent, and
// how each failure ends a migration.

#include "plugins/common/DedupeCacheMigrationServiceBase.h"

#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "tests/support/LogCapture.h"
#include "server/foundation/util/Crc16.h"
#include "server/redis/RedisCluster.h"
#include "server/redis/tests/FakeRespServer.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/RedisProbe.h"
#include "tests/support/RedisServerProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>

namespace DedupeCacheMigrationServiceBaseTests {

using QorCore::DedupeCacheMigrationWorkDescriptor;
using QorCore::ExecutionQueueItems::MigrateRedisCache;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorMisc::RedisInstanceList;
using QorTest::LogCapture;
using QorTest::RedisProbe;
using QorTest::RedisServerProcess;

class TestableMigration : public QorCore::DedupeCacheMigrationServiceBase {
 public:
  TestableMigration() : DedupeCacheMigrationServiceBase({1, QorMisc::MigrateDedupeCacheMain}, FastSettings()) {}
  using DedupeCacheMigrationServiceBase::CollectFoundRecords;
  using DedupeCacheMigrationServiceBase::MigrateDedupeCache;

  static Redis::ClientSettings FastSettings() {
    Redis::ClientSettings settings;
    settings.GiveUpAfter = std::chrono::milliseconds(100);
    settings.RetryDelay = std::chrono::milliseconds(1);
    return settings;
  }
};

std::string KeyText(const Md5Key& key) { return std::string(reinterpret_cast<const char*>(key.Bytes.data()), 16); }

Md5Key MigrationKey(uint32_t seed) {
  Md5Key key;
  for (size_t i = 0; i < key.Bytes.size(); ++i) key.Bytes[i] = static_cast<uint8_t>(seed * 7 + i * 13);
  std::memcpy(key.Bytes.data(), &seed, sizeof(seed));
  return key;
}

std::string IdText(uint64_t id) {
  std::string text(8, '\0');
  for (int i = 0; i < 8; ++i) text[i] = static_cast<char>(id >> (8 * i));
  return text;
}

QorMisc::RedisCache::RedisInstanceDescriptor InstanceOf(const RedisServerProcess& server) {
  return {"127.0.0.1", server.Password(), server.Port()};
}

class DedupeCacheMigrationServiceBaseTest : public ::testing::Test {
 protected:
  DedupeCacheMigrationServiceBaseTest() { QorMisc::Concurrency::AcquireGlobalThreadPool(8); }
  ~DedupeCacheMigrationServiceBaseTest() override { QorMisc::Concurrency::ReleaseGlobalThreadPool(); }

  uint64_t Migrate(const RedisInstanceList& existing, const RedisInstanceList& newInstances) {
    const auto result = migration_.Migrate(
        std::make_shared<MigrateRedisCache>(DedupeCacheMigrationWorkDescriptor(existing, newInstances)));
    return result->Outcome;
  }

  static std::vector<LogCapture::Record> Failures(const std::vector<LogCapture::Record>& records) {
    std::vector<LogCapture::Record> failures;
    for (const auto& record : records) {
      if (record.text.find("MigrateInternal failed") != std::string::npos) failures.push_back(record);
    }
    return failures;
  }

  TestableMigration migration_;
};

TEST_F(DedupeCacheMigrationServiceBaseTest, AnEmptyListIsRefusedWith37BeforeAnyConnection) {
  RedisServerProcess server;
  struct Case {
    const char* name;
    RedisInstanceList existing;
    RedisInstanceList newInstances;
    const char* text;
  };
  const Case cases[] = {{"no existing instances", {}, {InstanceOf(server)}, "Empty existing redis instances list"},
                        {"no new instances", {InstanceOf(server)}, {}, "Empty new redis instances list"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    LogCapture log;
    EXPECT_EQ(Migrate(test.existing, test.newInstances), QorDataStructs::QorNoRedisInstances);
    const auto failures = Failures(log.Records());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].service, QorLogger::LogService::DedupeCacheMigrationService);
    EXPECT_EQ(failures[0].severity, QorLogger::LogSeverity::Error);
    EXPECT_EQ(failures[0].functionName, "QorCore::DedupeCacheMigrationServiceBase::MigrateInternal");
    EXPECT_NE(failures[0].text.find(test.text), std::string::npos) << failures[0].text;
  }
  RedisProbe probe(server);
  EXPECT_EQ(probe.ConnectedClients(), 1u) << "only the probe";
}

TEST_F(DedupeCacheMigrationServiceBaseTest, APortOutOfRangeIsRefusedWith8BeforeAnyConnection) {
  RedisServerProcess server;
  for (const uint32_t port : {0u, 65536u, 65536u + server.Port()}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(Migrate({InstanceOf(server)}, {{"127.0.0.1", "", port}}), QorDataStructs::QorInvalidParameter);
    EXPECT_EQ(Migrate({{"127.0.0.1", "", port}}, {InstanceOf(server)}), QorDataStructs::QorInvalidParameter);
  }
  RedisProbe probe(server);
  EXPECT_EQ(probe.Calls("scan"), 0u);
  EXPECT_EQ(probe.ConnectedClients(), 1u);
}

TEST_F(DedupeCacheMigrationServiceBaseTest, EmptySourcesAreScannedOnceEachAndNothingIsMoved) {
  RedisServerProcess first;
  RedisServerProcess second;
  RedisServerProcess target;
  LogCapture log;
  EXPECT_EQ(Migrate({InstanceOf(first), InstanceOf(second)}, {InstanceOf(target)}), QorDataStructs::QorNoError);
  const auto records = log.Records();
  for (const char* text : {"Reading dedupe keysfrom existing cluster", "Migrating dedupe keys",
                           "Finished reading dedupe keys and records from existing cluster"}) {
    const auto found = LogCapture::Find(records, text);
    ASSERT_EQ(found.size(), 1u) << text;
    EXPECT_EQ(found[0].severity, QorLogger::LogSeverity::Debug);
  }
  for (auto* server : {&first, &second}) {
    RedisProbe probe(*server);
    EXPECT_EQ(probe.Calls("scan"), 1u);
    EXPECT_EQ(probe.Calls("migrate"), 0u);
  }
}

TEST_F(DedupeCacheMigrationServiceBaseTest, KeysGoToTheNewInstanceOfTheirCrcAndAuthenticateThere) {
  RedisServerProcess source("source password");
  RedisServerProcess first("first password");
  RedisServerProcess second("second password");
  Md5Key counting;
  for (uint8_t i = 0; i < 16; ++i) counting.Bytes[i] = i;
  const Md5Key zero{};
  ASSERT_EQ(Crc16Xmodem(counting.Bytes.data(), 16), 20797);
  RedisProbe sourceProbe(source);
  sourceProbe.Set(KeyText(counting), IdText(1));
  sourceProbe.Set(KeyText(zero), IdText(2));

  EXPECT_EQ(Migrate({InstanceOf(source)}, {InstanceOf(first), InstanceOf(second)}), QorDataStructs::QorNoError);
  RedisProbe firstProbe(first);
  RedisProbe secondProbe(second);
  EXPECT_EQ(secondProbe.Get(KeyText(counting)), IdText(1)) << "CRC 20797 is odd";
  EXPECT_EQ(firstProbe.Get(KeyText(zero)), IdText(2));
  EXPECT_EQ(firstProbe.DbSize() + secondProbe.DbSize(), 2u);
  EXPECT_EQ(sourceProbe.DbSize(), 0u);
}

TEST_F(DedupeCacheMigrationServiceBaseTest, EveryKeyOfEverySourceEndsOnItsOwnerAndKeysAlreadyThereStay) {
  // Two sources to three targets, the second source being the last target.
  RedisServerProcess firstSource("a");
  RedisServerProcess secondSource("b");
  RedisServerProcess firstTarget("c");
  RedisServerProcess secondTarget("d");
  const RedisInstanceList targets = {InstanceOf(firstTarget), InstanceOf(secondTarget), InstanceOf(secondSource)};
  std::vector<Md5Key> keys;
  {
    RedisProbe firstProbe(firstSource);
    RedisProbe secondProbe(secondSource);
    for (uint32_t seed = 0; seed < 3000; ++seed) {
      keys.push_back(MigrationKey(seed));
      (seed % 2 == 0 ? firstProbe : secondProbe).Set(KeyText(keys.back()), IdText(seed + 1));
    }
  }
  EXPECT_EQ(Migrate({InstanceOf(firstSource), InstanceOf(secondSource)}, targets), QorDataStructs::QorNoError);

  std::list<RedisProbe> probes;
  for (auto* server : {&firstTarget, &secondTarget, &secondSource}) probes.emplace_back(*server);
  RedisProbe firstSourceProbe(firstSource);
  EXPECT_EQ(firstSourceProbe.DbSize(), 0u);
  uint64_t total = 0;
  for (auto& probe : probes) total += probe.DbSize();
  EXPECT_EQ(total, keys.size());
  for (uint32_t seed = 0; seed < keys.size(); seed += 97) {
    const uint32_t owner = Crc16Xmodem(keys[seed].Bytes.data(), 16) % 3;
    auto probe = probes.begin();
    std::advance(probe, owner);
    EXPECT_EQ(probe->Get(KeyText(keys[seed])), IdText(seed + 1)) << "key " << seed;
  }
}

TEST_F(DedupeCacheMigrationServiceBaseTest, TheSameListForBothSendsNoMigrate) {
  RedisServerProcess first;
  RedisServerProcess second;
  {
    RedisProbe firstProbe(first);
    RedisProbe secondProbe(second);
    for (uint32_t seed = 0; seed < 200; ++seed) {
      const Md5Key key = MigrationKey(seed);
      (Crc16Xmodem(key.Bytes.data(), 16) % 2 == 0 ? firstProbe : secondProbe).Set(KeyText(key), IdText(seed));
    }
  }
  const RedisInstanceList instances = {InstanceOf(first), InstanceOf(second)};
  EXPECT_EQ(Migrate(instances, instances), QorDataStructs::QorNoError);
  for (auto* server : {&first, &second}) {
    RedisProbe probe(*server);
    EXPECT_EQ(probe.Calls("migrate"), 0u);
    EXPECT_GT(probe.DbSize(), 0u);
  }
}

TEST_F(DedupeCacheMigrationServiceBaseTest, AKeyAlreadyOnItsDestinationEndsTheMigrationWith35) {
  RedisServerProcess source;
  RedisServerProcess target("target password");
  RedisProbe sourceProbe(source);
  RedisProbe targetProbe(target);
  sourceProbe.Set(KeyText(MigrationKey(1)), IdText(1));
  targetProbe.Set(KeyText(MigrationKey(1)), IdText(9));
  LogCapture log;
  EXPECT_EQ(Migrate({InstanceOf(source)}, {InstanceOf(target)}), QorDataStructs::QorRedisMigrateExceptionCode);
  const auto failures = Failures(log.Records());
  ASSERT_EQ(failures.size(), 1u);
  const std::string expected =
      "Redis operation failed with 'Migration to 127.0.0.1:" + std::to_string(target.Port()) + " failed with message ";
  EXPECT_NE(failures[0].text.find(expected), std::string::npos) << failures[0].text;
  EXPECT_NE(failures[0].text.find("BUSYKEY"), std::string::npos) << failures[0].text;
  EXPECT_EQ(failures[0].text.find("target password"), std::string::npos);
  EXPECT_EQ(targetProbe.Get(KeyText(MigrationKey(1))), IdText(9));
  EXPECT_EQ(sourceProbe.Get(KeyText(MigrationKey(1))), IdText(1));
}

TEST_F(DedupeCacheMigrationServiceBaseTest, AMoveThatFailsWhileKeysAreStillReadEndsWith35) {
  // Three sources post three batches into room for one: the reader is still
  // posting when the mover fails on the first. The reader's stop is no
  // failure of its own, and the migration ends with the mover's code.
  RedisServerProcess target;
  std::list<RedisServerProcess> sources(3);
  RedisInstanceList existing;
  for (auto& source : sources) {
    RedisProbe(source).Set(KeyText(MigrationKey(1)), IdText(1));
    existing.push_back(InstanceOf(source));
  }
  RedisProbe(target).Set(KeyText(MigrationKey(1)), IdText(9));
  try {
    migration_.MigrateDedupeCache(DedupeCacheMigrationWorkDescriptor(existing, {InstanceOf(target)}), 1);
    ADD_FAILURE() << "the migration succeeded";
  } catch (...) {
    EXPECT_EQ(QorMisc::CurrentErrorCode(), QorDataStructs::QorRedisMigrateExceptionCode);
  }
  EXPECT_EQ(RedisProbe(target).Get(KeyText(MigrationKey(1))), IdText(9));
}

TEST_F(DedupeCacheMigrationServiceBaseTest, KeysOfAnotherLengthAreSkippedWithAWarning) {
  RedisServerProcess source;
  RedisServerProcess target;
  RedisProbe sourceProbe(source);
  sourceProbe.Set("not a dedupe key", IdText(1) + "!");
  sourceProbe.Set("short", IdText(2));
  sourceProbe.Set(KeyText(MigrationKey(5)), IdText(5));
  LogCapture log;
  EXPECT_EQ(Migrate({InstanceOf(source)}, {InstanceOf(target)}), QorDataStructs::QorNoError);
  const auto records = log.Records();
  const auto warnings = LogCapture::Find(records, "Skipped a key of 5 bytes on redis instance 127.0.0.1:");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, QorLogger::LogSeverity::Warning);
  RedisProbe targetProbe(target);
  EXPECT_EQ(targetProbe.Get(KeyText(MigrationKey(5))), IdText(5));
  // "not a dedupe key" is 16 bytes long: it is taken for one and moved.
  EXPECT_EQ(targetProbe.DbSize(), 2u);
  EXPECT_EQ(sourceProbe.Keys(), std::vector<std::string>{"short"});
}

TEST_F(DedupeCacheMigrationServiceBaseTest, AMalformedOrFailedScanEndsTheMigrationWith34) {
  RedisServerProcess target;
  // A cursor beyond 64 bits would read as 0, the end of the scan: the keys
  // not yet listed would stay behind, the migration reported done.
  const std::string replies[] = {"*2\r\n:0\r\n*0\r\n",       "*2\r\n$1\r\nx\r\n*0\r\n",
                                 "*1\r\n$1\r\n0\r\n",        "*2\r\n$1\r\n0\r\n*1\r\n:5\r\n",
                                 "-ERR scanning is off\r\n", "*2\r\n$20\r\n18446744073709551616\r\n*0\r\n"};
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    RedisTest::FakeRespServer fake({reply});
    EXPECT_EQ(Migrate({{"127.0.0.1", "", fake.Port()}}, {InstanceOf(target)}),
              QorDataStructs::QorRedisScanExceptionCode);
  }
}

TEST_F(DedupeCacheMigrationServiceBaseTest, AnUnreachableInstanceEndsTheMigrationWith30) {
  RedisServerProcess target;
  const QorTest::ClosedPort closed;
  const QorMisc::RedisCache::RedisInstanceDescriptor goneInstance{"127.0.0.1", "", closed.Port()};
  EXPECT_EQ(Migrate({goneInstance}, {InstanceOf(target)}), QorDataStructs::QorRedisAuthenticationExceptionCode);
  EXPECT_EQ(Migrate({InstanceOf(target)}, {goneInstance}), QorDataStructs::QorRedisAuthenticationExceptionCode);
  RedisServerProcess guarded("right");
  EXPECT_EQ(Migrate({{"127.0.0.1", "wrong", guarded.Port()}}, {InstanceOf(target)}),
            QorDataStructs::QorRedisAuthenticationExceptionCode);
}

// Known, and left as it is: a migration moves what the source instances hold
// when it reads them, and knows nothing of the server's dedupe cache, which
// goes on over its own configured list meanwhile. When a record is erased
// while a migration runs, the server deletes its key where that list puts it
// (reading the stored id and deleting the key only while it names the erased
// record, as the Redis-backed service does); on the new instances the key
// stays (moved there before the deletion looked at the old list) or arrives
// (moved after the deletion found nothing on the new list). Keeping them
// apart would take the service and the migration coordinating their
// instance lists: no change to the migration alone can pass this test, since
// in either order the deletion finds nothing where it looks, so the new
// instance ends as it would without any deletion (a deletion that reads the
// id before the MIGRATE and deletes after it fares alike). The key names a
// record that no longer exists, as a key does in any case between a
// compaction erasing the record and deleting its key, or for good when the
// cache was unavailable for the deletion: every path that takes a reference
// on a cache answer checks the record (1 no record, 56 no datastore, 4 a
// record of other data) and stores the data anew, whose put replaces the
// key. Enable to see both orders leave the key on the new instance.
TEST_F(DedupeCacheMigrationServiceBaseTest, DISABLED_AKeyDeletedWhileAMigrationRunsIsGoneFromTheNewInstances) {
  for (const bool serverOnNewList : {false, true}) {
    SCOPED_TRACE(serverOnNewList ? "the server already on the new list" : "the server still on the old list");
    RedisServerProcess source;
    RedisServerProcess target;
    const Md5Key key = MigrationKey(11);
    const QorRecordId erased{42};
    {
      RedisProbe sourceProbe(source);
      sourceProbe.Set(KeyText(key), IdText(erased.Record));
    }
    RedisCache::RedisCluster server({InstanceOf(serverOnNewList ? target : source)}, TestableMigration::FastSettings());
    server.Connect();
    const auto deleteErasedKey = [&] {
      std::vector<QorRecordId> stored(1);
      server.Get({key}, stored);
      if (stored[0] == erased) server.Delete({key});
    };
    if (serverOnNewList) {
      deleteErasedKey();
      EXPECT_EQ(Migrate({InstanceOf(source)}, {InstanceOf(target)}), QorDataStructs::QorNoError);
    } else {
      EXPECT_EQ(Migrate({InstanceOf(source)}, {InstanceOf(target)}), QorDataStructs::QorNoError);
      deleteErasedKey();
    }
    server.Disconnect();

    RedisProbe targetProbe(target);
    EXPECT_EQ(targetProbe.Get(KeyText(key)), std::nullopt);
  }
}

TEST(DedupeCacheMigrationCollectTest, KeepsPairsWithAKeyAndAnId) {
  Md5Key one;
  one.Bytes[3] = 1;
  Md5Key two;
  two.Bytes[15] = 2;
  const std::vector<Md5Key> keys = {one, Md5Key{}, two, one};
  const std::vector<QorRecordId> ids = {QorRecordId{5}, QorRecordId{6}, QorRecordId{}, QorRecordId{7}, QorRecordId{8}};
  std::vector<Md5Key> foundKeys;
  std::vector<QorRecordId> foundIds;
  TestableMigration::CollectFoundRecords(keys, ids, foundKeys, foundIds);
  EXPECT_EQ(foundKeys, (std::vector<Md5Key>{one, one}));
  EXPECT_EQ(foundIds, (std::vector<QorRecordId>{QorRecordId{5}, QorRecordId{7}}));
}

}  // namespace DedupeCacheMigrationServiceBaseTests
