// The Redis dedupe cache end to end, over password-protected redis-server
// processes of the test's own: the qor_server host configured for it, ids
// found again after a restart, writes through an instance that dies and
// comes back, and a migration to other instances through the flat API, in
// process and over TCP.

#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/foundation/util/Crc16.h"
#include "server/foundation/util/Md5Key.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/RedisProbe.h"
#include "tests/support/RedisServerProcess.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <list>
#include <thread>

namespace RedisDedupeCacheTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;
using QorTest::RedisProbe;
using QorTest::RedisServerProcess;

constexpr uint32_t kRedisRecordSize = 4096;
const QorRemoteCommon::WriteSession kRedisSession =
    QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{0x8E, 0xD1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});

QorMisc::RedisInstanceList InstancesOf(const std::vector<const RedisServerProcess*>& servers) {
  QorMisc::RedisInstanceList instances;
  for (const auto* server : servers) instances.push_back({"127.0.0.1", server->Password(), server->Port()});
  return instances;
}

ServerDirectory::Change UseRedis(const QorMisc::RedisInstanceList& instances) {
  return [instances](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetUseBuiltInDedupeCache(false);
    configuration.SetDeduplicationCacheInstances(instances);
  };
}

std::vector<QorRecordId> RedisWrite(QorApi::IStorageApi& server, const ProcessedBatch& batch) {
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(server.WriteRawRecords(kRedisSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids, batch.Count(),
                                   static_cast<uint32_t>(batch.Data.size()), 1, errors, kRedisRecordSize),
            0u);
  for (const auto code : errors) {
    EXPECT_TRUE(code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache) << code;
  }
  return ids;
}

void RedisFlush(QorApi::IStorageApi& server) {
  QorDataStructs::WriteSessionStats statistics;
  EXPECT_EQ(server.Flush(kRedisSession, statistics, 1), 0u);
}

// Reads the records back and compares their plain content.
void ExpectReadsBack(QorApi::IStorageApi& server, const std::vector<QorRecordId>& ids, const ProcessedBatch& batch) {
  ASSERT_EQ(ids.size(), batch.Count());
  std::vector<uint8_t> stored(ids.size() * (kRedisRecordSize + 1024));
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  std::vector<QorErrorCodes> errors;
  uint64_t bytes = 0;
  ASSERT_EQ(server.ReadRawRecords(kRedisSession, ids.data(), stored.data(), metadata, bytes, ids.size(),
                                  static_cast<uint32_t>(stored.size()), errors),
            0u);
  ASSERT_EQ(errors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError));
  std::vector<QorErrorCodes> restoreErrors;
  const auto plain = QorServerTest::RestorePlain(stored.data(), metadata, kRedisRecordSize, restoreErrors);
  ASSERT_EQ(restoreErrors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError));
  EXPECT_EQ(plain, batch.Plain);
}

TEST(RedisDedupeCacheTest, TheHostUsesPasswordProtectedInstancesAndLogsNoPassword) {
  RedisServerProcess first("first-secret-word");
  RedisServerProcess second("second-secret-word");
  ServerDirectory directory(UseRedis(InstancesOf({&first, &second})));
  {
    QorEndToEnd::HostProcess host(QOR_SERVER_EXECUTABLE, {"--config", directory.ConfigurationPath().string()},
                                  directory.Root());
    ASSERT_TRUE(host.WaitForOutput("Storage server started", std::chrono::seconds(120)))
        << host.Output() << host.Errors();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
    for (const auto& text : {host.Output(), host.Errors()}) {
      EXPECT_EQ(text.find("secret-word"), std::string::npos) << text;
    }
  }
  const std::string logs = directory.Logs();
  EXPECT_NE(logs.find("Will be using remote redis-based dedupe cache"), std::string::npos);
  for (const auto* server : {&first, &second}) {
    EXPECT_NE(logs.find("Successfully connected to redis instance 127.0.0.1:" + std::to_string(server->Port())),
              std::string::npos);
  }
  EXPECT_EQ(logs.find("secret-word"), std::string::npos);
}

TEST(RedisDedupeCacheTest, AStartWithoutItsInstancesFailsWith30) {
  const QorTest::ClosedPort closed;
  ServerDirectory directory(UseRedis({{"127.0.0.1", "secret-word", closed.Port()}}));
  QorApi::IStorageApi* server = nullptr;
  EXPECT_EQ(StartServerWithFilesystemStorageXmlConfig(directory.ConfigurationPath().string().c_str(), 0, &server),
            uint64_t{QorDataStructs::QorRedisAuthenticationExceptionCode});
  EXPECT_EQ(server, nullptr);
}

TEST(RedisDedupeCacheTest, RecordsWrittenAgainAfterARestartGetTheirFirstIds) {
  RedisServerProcess first("first-secret-word");
  RedisServerProcess second("second-secret-word");
  ServerDirectory directory(UseRedis(InstancesOf({&first, &second})));
  const ProcessedBatch batch = MakeProcessedRecords(QorServerTest::Variants(1, 40), kRedisRecordSize);
  std::vector<QorRecordId> ids;
  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    ids = RedisWrite(*server.Get(), batch);
    RedisFlush(*server.Get());
  }
  RedisProbe firstProbe(first);
  RedisProbe secondProbe(second);
  EXPECT_EQ(firstProbe.DbSize() + secondProbe.DbSize(), batch.Count());
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  EXPECT_EQ(RedisWrite(*server.Get(), batch), ids);
  RedisFlush(*server.Get());
  ExpectReadsBack(*server.Get(), ids, batch);
}

TEST(RedisDedupeCacheTest, WritesGoOnThroughAnInstanceThatDiesAndComesBackOnItsPort) {
  RedisServerProcess first("first-secret-word");
  RedisServerProcess second("second-secret-word");
  ServerDirectory directory(UseRedis(InstancesOf({&first, &second})));
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());

  // Batch i repeats half of batch i - 1, so that every batch asks the cache
  // for keys it holds; each is flushed, so that its keys reach the cache.
  std::atomic<int> written{0};
  std::atomic<bool> restarted{false};
  std::vector<ProcessedBatch> batches;
  std::vector<std::vector<QorRecordId>> ids;
  auto longest = std::chrono::steady_clock::duration::zero();
  std::thread writer([&] {
    int afterRestart = 0;
    for (uint32_t i = 0; afterRestart < 3 && i < 400; ++i) {
      if (restarted) ++afterRestart;
      batches.push_back(MakeProcessedRecords(QorServerTest::Variants(i * 8, 16), kRedisRecordSize));
      const auto start = std::chrono::steady_clock::now();
      ids.push_back(RedisWrite(*server.Get(), batches.back()));
      RedisFlush(*server.Get());
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      ++written;
    }
  });
  while (written < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  first.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  first.Start();
  restarted = true;
  writer.join();
  // The connection waits for its instance (up to ten connect attempts a
  // second apart) rather than giving the key up at once.
  EXPECT_GT(longest, std::chrono::seconds(2)) << "no write met the instance down";
  ASSERT_EQ(batches.size(), ids.size());
  for (size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectReadsBack(*server.Get(), ids[i], batches[i]);
  }
}

// A migration request naming the instances of two lists.
std::unique_ptr<QorDataStructs::DedupeCacheMigrationRequest> MigrationRequest(
    const QorMisc::RedisInstanceList& existing, const QorMisc::RedisInstanceList& newInstances) {
  auto request = std::make_unique<QorDataStructs::DedupeCacheMigrationRequest>();
  auto fill = [](QorDataStructs::RedisInstanceEntry* entries, const QorMisc::RedisInstanceList& instances) {
    for (size_t i = 0; i < instances.size(); ++i) {
      std::strncpy(entries[i].Host, instances[i].Host.c_str(), sizeof(entries[i].Host) - 1);
      std::strncpy(entries[i].Password, instances[i].Password.c_str(), sizeof(entries[i].Password) - 1);
      entries[i].Port = static_cast<int32_t>(instances[i].Port);
    }
  };
  fill(request->Existing, existing);
  fill(request->New, newInstances);
  request->ExistingCount = static_cast<uint32_t>(existing.size());
  request->NewCount = static_cast<uint32_t>(newInstances.size());
  return request;
}

// The Redis instances as the dedupe cache of the directory's default JSON
// configuration, served in process and on 127.0.0.1:`port`.
std::string ListeningRedisConfiguration(const ServerDirectory& directory, const QorMisc::RedisInstanceList& instances,
                                        int port) {
  rapidjson::Document document;
  document.Parse(QorHost::FormatDefaultJsonConfiguration(directory.Root(), static_cast<uint16_t>(port)).c_str());
  auto& allocator = document.GetAllocator();
  document["useBuiltInDedupeCache"].SetBool(false);
  rapidjson::Value list(rapidjson::kArrayType);
  for (const auto& instance : instances) {
    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember("host", rapidjson::Value(instance.Host.c_str(), allocator), allocator);
    entry.AddMember("password", rapidjson::Value(instance.Password.c_str(), allocator), allocator);
    entry.AddMember("port", static_cast<unsigned>(instance.Port), allocator);
    list.PushBack(entry, allocator);
  }
  document.AddMember("deduplicationCacheInstances", list, allocator);
  document.AddMember("listenAddress", "127.0.0.1", allocator);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  document.Accept(writer);
  return text.GetString();
}

// How a migration reaches the server: the flat export over the server's own
// handle, or over a remote connection to its listener, where the request
// travels as its wire record.
enum class MigrationRoute { InProcess, OverTcp };

// The handle the flat exports are called with; a remote one is disconnected
// with the object.
class MigrationHandle {
 public:
  MigrationHandle(QorApi::IStorageApi* server, MigrationRoute route, int port) : handle_(server) {
    if (route == MigrationRoute::OverTcp) {
      handle_ = nullptr;
      EXPECT_EQ(Connect("127.0.0.1", port, 2, &handle_), 0u);
      remote_ = true;
    }
  }
  ~MigrationHandle() {
    if (remote_ && handle_ != nullptr) {
      EXPECT_EQ(Disconnect(handle_), 0u);
    }
  }
  MigrationHandle(const MigrationHandle&) = delete;
  MigrationHandle& operator=(const MigrationHandle&) = delete;

  QorApi::IStorageApi* Get() const { return handle_; }

 private:
  QorApi::IStorageApi* handle_;
  bool remote_ = false;
};

class RedisMigrationTest : public ::testing::TestWithParam<MigrationRoute> {};

TEST_P(RedisMigrationTest, MigrateDedupeCacheMovesEveryKeyToItsNewInstanceThroughTheFlatApi) {
  RedisServerProcess first("first-secret-word");
  RedisServerProcess second("second-secret-word");
  RedisServerProcess targets[3] = {RedisServerProcess("third-secret-word"), RedisServerProcess("fourth-secret-word"),
                                   RedisServerProcess("fifth-secret-word")};
  const auto existing = InstancesOf({&first, &second});
  const auto newInstances = InstancesOf({&targets[0], &targets[1], &targets[2]});
  ServerDirectory directory;
  const int port = RemotingTest::FreePort();
  QorApi::IStorageApi* server = nullptr;
  ASSERT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(
                ListeningRedisConfiguration(directory, existing, port).c_str(), 0, &server),
            0u);
  auto stop = [](QorApi::IStorageApi* started) { EXPECT_EQ(StopServer(started), 0u); };
  std::unique_ptr<QorApi::IStorageApi, decltype(stop)> running(server, stop);
  const ProcessedBatch batch = MakeProcessedRecords(QorServerTest::Variants(1, 60), kRedisRecordSize);
  std::vector<QorRecordId> ids;
  {
    const MigrationHandle handle(server, GetParam(), port);
    ASSERT_NE(handle.Get(), nullptr);
    ids = RedisWrite(*server, batch);
    RedisFlush(*server);

    // A request with a field out of bounds is refused before any connection.
    auto refused = MigrationRequest(existing, newInstances);
    refused->New[2].Port = 0;
    EXPECT_EQ(MigrateDedupeCache(handle.Get(), nullptr, refused.get()), uint64_t{QorDataStructs::QorInvalidParameter});
    std::memset(refused->New[2].Host, 'h', sizeof(refused->New[2].Host));
    refused->New[2].Port = targets[2].Port();
    EXPECT_EQ(MigrateDedupeCache(handle.Get(), nullptr, refused.get()), uint64_t{QorDataStructs::QorInvalidParameter});
    RedisProbe untouched(targets[2]);
    EXPECT_EQ(untouched.Calls("migrate") + untouched.DbSize(), 0u);

    EXPECT_EQ(MigrateDedupeCache(handle.Get(), nullptr, MigrationRequest(existing, newInstances).get()), 0u);
  }
  running.reset();
  for (const auto* source : {&first, &second}) {
    RedisProbe probe(*source);
    EXPECT_EQ(probe.DbSize(), 0u);
  }
  std::list<RedisProbe> probes;
  for (auto& target : targets) probes.emplace_back(target);
  uint64_t total = 0;
  for (auto& probe : probes) total += probe.DbSize();
  EXPECT_EQ(total, batch.Count());
  for (size_t i = 0; i < batch.Count(); ++i) {
    const auto key = QorDataStructs::Md5Key::FromRecordKey(batch.Keys[i]);
    auto owner = probes.begin();
    std::advance(owner, Crc16Xmodem(key.Bytes.data(), 16) % 3);
    const auto value = owner->Get(std::string(reinterpret_cast<const char*>(key.Bytes.data()), 16));
    ASSERT_TRUE(value.has_value()) << "record " << i;
    uint64_t id = 0;
    for (int b = 7; b >= 0; --b) id = (id << 8) | static_cast<uint8_t>((*value)[b]);
    EXPECT_EQ(id, ids[i].Record) << "record " << i;
  }
  EXPECT_EQ(directory.Logs().find("secret-word"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Routes, RedisMigrationTest,
                         ::testing::Values(MigrationRoute::InProcess, MigrationRoute::OverTcp),
                         [](const auto& info) {
                           return info.param == MigrationRoute::InProcess ? "InProcess" : "OverTcp";
                         });

}  // namespace RedisDedupeCacheTestNames
