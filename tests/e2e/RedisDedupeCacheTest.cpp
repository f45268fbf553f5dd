// The Redis dedupe cache end to end, over password-protected redis-server
// processes of the test's own: the qor_server host configured for it, ids
// found again after a restart, writes through an instance that dies and
// comes back (in process and in a host), and a migration to other instances
// through the flat API, in process and over TCP.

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
#include <cstdlib>
#include <fstream>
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

// Passed as the record size when batches are made, written and restored, so the three have to
// agree. The read buffers add 1024 bytes to it for each record.
constexpr uint32_t kRedisRecordSize = 4096;
// The writes, flushes and reads of all the tests here run in this one session, so a flush covers
// what the write helpers sent before it.
const QorRemoteCommon::WriteSession kRedisSession =
    QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{0x8E, 0xD1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});

// Keeps the order of `servers`. That order matters for a migration, where the position of an
// instance in the list decides which keys it gets.
QorMisc::RedisInstanceList InstancesOf(const std::vector<const RedisServerProcess*>& servers) {
  QorMisc::RedisInstanceList instances;
  for (const auto* server : servers) instances.push_back({"127.0.0.1", server->Password(), server->Port()});
  return instances;
}

// The returned change captures the list by value, because callers pass temporaries that are gone
// by the time it may run. It sets both halves of the choice: the built-in cache off and the
// instances to use instead.
ServerDirectory::Change UseRedis(const QorMisc::RedisInstanceList& instances) {
  return [instances](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetUseBuiltInDedupeCache(false);
    configuration.SetDeduplicationCacheInstances(instances);
  };
}

// Writes a batch through the C++ interface and returns the ids in record order. It checks with
// EXPECT because ASSERT cannot be used in a function that returns a value, so callers get the ids
// even after a failure.
std::vector<QorRecordId> RedisWrite(QorApi::IStorageApi& server, const ProcessedBatch& batch) {
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(server.WriteRawRecords(kRedisSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids, batch.Count(),
                                   static_cast<uint32_t>(batch.Data.size()), 1, errors, kRedisRecordSize),
            0u);
  // A record may be reported as already in the pending cache instead of newly stored. Both
  // outcomes give an id, so both count as success.
  for (const auto code : errors) {
    EXPECT_TRUE(code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache) << code;
  }
  return ids;
}

// Called before a test counts keys in Redis or stops the server, so that the written records and
// their keys are no longer pending.
void RedisFlush(QorApi::IStorageApi& server) {
  QorDataStructs::WriteSessionStats statistics;
  EXPECT_EQ(server.Flush(kRedisSession, statistics, 1), 0u);
}

// Reads the records back and compares their plain content.
void ExpectReadsBack(QorApi::IStorageApi& server, const std::vector<QorRecordId>& ids, const ProcessedBatch& batch) {
  // One id per record is needed before the buffers are sized from `ids`. A failing ASSERT leaves
  // only this helper, and the calling test goes on.
  ASSERT_EQ(ids.size(), batch.Count());
  // Leaves 4096 + 1024 bytes for each record, so 40 records get 40 * 5120 = 204800 bytes.
  std::vector<uint8_t> stored(ids.size() * (kRedisRecordSize + 1024));
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  std::vector<QorErrorCodes> errors;
  uint64_t bytes = 0;
  ASSERT_EQ(server.ReadRawRecords(kRedisSession, ids.data(), stored.data(), metadata, bytes, ids.size(),
                                  static_cast<uint32_t>(stored.size()), errors),
            0u);
  // Comparing whole vectors checks the number of codes as well as their values, so a short answer
  // fails too.
  ASSERT_EQ(errors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError));
  std::vector<QorErrorCodes> restoreErrors;
  const auto plain = QorServerTest::RestorePlain(stored.data(), metadata, kRedisRecordSize, restoreErrors);
  ASSERT_EQ(restoreErrors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError));
  EXPECT_EQ(plain, batch.Plain);
}

// Runs the real host executable until it reports its start, stops it, then searches its output and
// logs. Both passwords end in "secret-word", so one search finds either of them.
TEST(RedisDedupeCacheTest, TheHostUsesPasswordProtectedInstancesAndLogsNoPassword) {
  RedisServerProcess first("first-secret-word");
  RedisServerProcess second("second-secret-word");
  ServerDirectory directory(UseRedis(InstancesOf({&first, &second})));
  {
    // The host lives in its own scope, so it is gone before the log files are read below.
    QorEndToEnd::HostProcess host(QOR_SERVER_EXECUTABLE, {"--config", directory.ConfigurationPath().string()},
                                  directory.Root());
    ASSERT_TRUE(host.WaitForOutput("Storage server started", std::chrono::seconds(120)))
        << host.Output() << host.Errors();
    // The output is searched only after the process has ended, so lines printed during shutdown
    // are covered too.
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
    for (const auto& text : {host.Output(), host.Errors()}) {
      EXPECT_EQ(text.find("secret-word"), std::string::npos) << text;
    }
  }
  const std::string logs = directory.Logs();
  EXPECT_NE(logs.find("Will be using remote redis-based dedupe cache"), std::string::npos);
  for (const auto* server : {&first, &second}) {
    // The two instances share an address, so the port is what shows that both of them were
    // connected and not one of them twice.
    EXPECT_NE(logs.find("Successfully connected to redis instance 127.0.0.1:" + std::to_string(server->Port())),
              std::string::npos);
  }
  EXPECT_EQ(logs.find("secret-word"), std::string::npos);
}

// No redis-server runs behind the configured port. The start has to report the Redis error code
// and leave the handle null, so the test has nothing to stop.
TEST(RedisDedupeCacheTest, AStartWithoutItsInstancesFailsWith30) {
  const QorTest::ClosedPort closed;
  ServerDirectory directory(UseRedis({{"127.0.0.1", "secret-word", closed.Port()}}));
  QorApi::IStorageApi* server = nullptr;
  EXPECT_EQ(StartServerWithFilesystemStorageXmlConfig(directory.ConfigurationPath().string().c_str(), 0, &server),
            uint64_t{QorDataStructs::QorRedisAuthenticationExceptionCode});
  EXPECT_EQ(server, nullptr);
}

// Two servers run one after the other over the same directory and the same Redis processes. The
// second write must return the ids of the first, which shows that the keys outlived the server
// that stored them.
TEST(RedisDedupeCacheTest, RecordsWrittenAgainAfterARestartGetTheirFirstIds) {
  RedisServerProcess first("first-secret-word");
  RedisServerProcess second("second-secret-word");
  ServerDirectory directory(UseRedis(InstancesOf({&first, &second})));
  const ProcessedBatch batch = MakeProcessedRecords(QorServerTest::Variants(1, 40), kRedisRecordSize);
  std::vector<QorRecordId> ids;
  {
    // This server is confined to the scope, so it has ended before the probes count keys and
    // before a second one opens the same directory.
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    ids = RedisWrite(*server.Get(), batch);
    RedisFlush(*server.Get());
  }
  RedisProbe firstProbe(first);
  RedisProbe secondProbe(second);
  // The keys are spread over both instances, so only the sum is known: 40 different records give
  // 40 keys.
  EXPECT_EQ(firstProbe.DbSize() + secondProbe.DbSize(), batch.Count());
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  EXPECT_EQ(RedisWrite(*server.Get(), batch), ids);
  RedisFlush(*server.Get());
  // Equal ids alone would not show that they still lead to the data, so the records are read
  // through the second server as well.
  ExpectReadsBack(*server.Get(), ids, batch);
}

// A migration request naming the instances of two lists.
std::unique_ptr<QorDataStructs::DedupeCacheMigrationRequest> MigrationRequest(
    const QorMisc::RedisInstanceList& existing, const QorMisc::RedisInstanceList& newInstances) {
  // make_unique value-initializes the request. The copies below rely on that for the terminating
  // zero of a string that fills its field.
  auto request = std::make_unique<QorDataStructs::DedupeCacheMigrationRequest>();
  // Copies without checking the count against the array, so a list must fit the request's entries.
  // The tests here pass at most three instances.
  auto fill = [](QorDataStructs::RedisInstanceEntry* entries, const QorMisc::RedisInstanceList& instances) {
    for (size_t i = 0; i < instances.size(); ++i) {
      // Copies at most one byte less than the field holds, so the last byte keeps its initial zero
      // and the text stays terminated.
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
  // Starts from the default configuration and changes only what the tests need, so the remaining
  // settings stay those of a default host.
  rapidjson::Document document;
  document.Parse(QorHost::FormatDefaultJsonConfiguration(directory.Root(), static_cast<uint16_t>(port)).c_str());
  auto& allocator = document.GetAllocator();
  // RapidJSON's operator[] needs the member to exist, so this relies on the default configuration
  // naming it. AddMember below appends without looking for a duplicate, so it suits only names the
  // default leaves out.
  document["useBuiltInDedupeCache"].SetBool(false);
  rapidjson::Value list(rapidjson::kArrayType);
  for (const auto& instance : instances) {
    rapidjson::Value entry(rapidjson::kObjectType);
    // The allocator argument makes RapidJSON copy the text into the document. The member names are
    // literals and can be referenced without a copy.
    entry.AddMember("host", rapidjson::Value(instance.Host.c_str(), allocator), allocator);
    entry.AddMember("password", rapidjson::Value(instance.Password.c_str(), allocator), allocator);
    entry.AddMember("port", static_cast<unsigned>(instance.Port), allocator);
    // PushBack moves the entry into the list and leaves it null, which is why a new one is built
    // in each round.
    list.PushBack(entry, allocator);
  }
  document.AddMember("deduplicationCacheInstances", list, allocator);
  document.AddMember("listenAddress", "127.0.0.1", allocator);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  document.Accept(writer);
  // GetString points into the local buffer. The returned std::string copies the text before the
  // buffer goes away.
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
  // In process the object only borrows the server's handle. Over TCP it drops that handle and
  // opens a connection of its own. A constructor cannot use ASSERT, so the test checks Get() for
  // null before using it.
  MigrationHandle(QorApi::IStorageApi* server, MigrationRoute route, int port) : handle_(server) {
    if (route == MigrationRoute::OverTcp) {
      handle_ = nullptr;
      EXPECT_EQ(Connect("127.0.0.1", port, 2, &handle_), 0u);
      remote_ = true;
    }
  }
  // Disconnects only a handle that this object opened. The borrowed one belongs to the test, which
  // stops the server itself.
  ~MigrationHandle() {
    if (remote_ && handle_ != nullptr) {
      EXPECT_EQ(Disconnect(handle_), 0u);
    }
  }
  // A copy would disconnect the same remote handle a second time.
  MigrationHandle(const MigrationHandle&) = delete;
  MigrationHandle& operator=(const MigrationHandle&) = delete;

  QorApi::IStorageApi* Get() const { return handle_; }

 private:
  QorApi::IStorageApi* handle_;
  bool remote_ = false;
};

class RedisMigrationTest : public ::testing::TestWithParam<MigrationRoute> {};

// Fills two instances through a server, migrates to three others by the route under test, then
// looks up each record's key in the instance that should own it. Requests with bad fields go first
// and must leave the targets unchanged.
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
  // Checks the result of the stop as well. As the deleter of `running` it also stops the server
  // when an ASSERT ends the test early.
  auto stop = [](QorApi::IStorageApi* started) { EXPECT_EQ(StopServer(started), 0u); };
  std::unique_ptr<QorApi::IStorageApi, decltype(stop)> running(server, stop);
  const ProcessedBatch batch = MakeProcessedRecords(QorServerTest::Variants(1, 60), kRedisRecordSize);
  std::vector<QorRecordId> ids;
  {
    // The scope closes a remote connection before the server it leads to is stopped below.
    const MigrationHandle handle(server, GetParam(), port);
    ASSERT_NE(handle.Get(), nullptr);
    // Records are written on the server's own handle for both routes, so the routes differ only in
    // how the migration request arrives.
    ids = RedisWrite(*server, batch);
    RedisFlush(*server);

    // A request with a field out of bounds is refused before any connection.
    auto refused = MigrationRequest(existing, newInstances);
    // The third new instance is spoiled while the first two stay valid, so the check has to reach
    // the last entry.
    refused->New[2].Port = 0;
    EXPECT_EQ(MigrateDedupeCache(handle.Get(), nullptr, refused.get()), uint64_t{QorDataStructs::QorInvalidParameter});
    // Filling the whole field leaves no terminating zero, so the host name has no end within its
    // bounds. The port is made valid again next, which leaves the host as the only bad field.
    std::memset(refused->New[2].Host, 'h', sizeof(refused->New[2].Host));
    refused->New[2].Port = targets[2].Port();
    EXPECT_EQ(MigrateDedupeCache(handle.Get(), nullptr, refused.get()), uint64_t{QorDataStructs::QorInvalidParameter});
    RedisProbe untouched(targets[2]);
    // Both numbers are unsigned, so the sum is zero only if no MIGRATE was counted and no key
    // arrived.
    EXPECT_EQ(untouched.Calls("migrate") + untouched.DbSize(), 0u);

    EXPECT_EQ(MigrateDedupeCache(handle.Get(), nullptr, MigrationRequest(existing, newInstances).get()), 0u);
  }
  running.reset();
  for (const auto* source : {&first, &second}) {
    RedisProbe probe(*source);
    // The old instances must end up empty: the keys are moved, not copied.
    EXPECT_EQ(probe.DbSize(), 0u);
  }
  std::list<RedisProbe> probes;
  // A std::list builds each probe in place and never relocates it, so the probes need not be
  // copyable or movable.
  for (auto& target : targets) probes.emplace_back(target);
  uint64_t total = 0;
  for (auto& probe : probes) total += probe.DbSize();
  // With the sources empty, a total of 60 means that no key was lost and none sits on two targets.
  EXPECT_EQ(total, batch.Count());
  for (size_t i = 0; i < batch.Count(); ++i) {
    const auto key = QorDataStructs::Md5Key::FromRecordKey(batch.Keys[i]);
    auto owner = probes.begin();
    // The owner is the CRC16 of the 16 key bytes modulo the number of new instances. A checksum of
    // 1000 gives 1000 % 3 = 1, the second target, so `probes` must keep the order of
    // `newInstances`.
    std::advance(owner, Crc16Xmodem(key.Bytes.data(), 16) % 3);
    // The key is binary and may contain zero bytes, so its length is given explicitly.
    const auto value = owner->Get(std::string(reinterpret_cast<const char*>(key.Bytes.data()), 16));
    ASSERT_TRUE(value.has_value()) << "record " << i;
    uint64_t id = 0;
    // Decodes eight little-endian bytes from the highest down. For 02 01 followed by six zeros, id
    // stays 0 until b = 1 makes it 1, then b = 0 makes it 256 + 2 = 258. The cast keeps bytes from
    // 0x80 up from being sign-extended.
    for (int b = 7; b >= 0; --b) id = (id << 8) | static_cast<uint8_t>((*value)[b]);
    EXPECT_EQ(id, ids[i].Record) << "record " << i;
  }
  EXPECT_EQ(directory.Logs().find("secret-word"), std::string::npos);
}

// Keys the new instance holds already are refused. The call answers once
// every MIGRATE it sent has answered, so the counts it leaves are final.
TEST(RedisDedupeCacheTest, AMigrationThatMeetsKeysAlreadyThereAnswersOnlyOnceEveryMoveIsDone) {
  RedisServerProcess source("first-secret-word");
  RedisServerProcess target("second-secret-word");
  ServerDirectory directory;
  QorApi::IStorageApi* server = nullptr;
  ASSERT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(
                ListeningRedisConfiguration(directory, InstancesOf({&source}), RemotingTest::FreePort()).c_str(), 0,
                &server),
            0u);
  auto stop = [](QorApi::IStorageApi* started) { EXPECT_EQ(StopServer(started), 0u); };
  std::unique_ptr<QorApi::IStorageApi, decltype(stop)> running(server, stop);
  // Many small records give the migration a lot of moves to have under way when it meets a refused
  // key.
  const ProcessedBatch batch = MakeProcessedRecords(QorServerTest::Variants(1, 2000), 256);
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  // Calls the interface directly because RedisWrite is tied to kRedisRecordSize, while these
  // records are 256 bytes.
  ASSERT_EQ(server->WriteRawRecords(kRedisSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids,
                                    batch.Count(), static_cast<uint32_t>(batch.Data.size()), 1, errors, 256),
            0u);
  RedisFlush(*server);
  RedisProbe sourceProbe(source);
  RedisProbe targetProbe(target);
  ASSERT_EQ(sourceProbe.DbSize(), batch.Count());
  // Plants the keys of records 0, 400, 800, 1200 and 1600 in the target, spread over the batch so
  // that refusals are not all next to each other in it.
  for (size_t i = 0; i < 5; ++i) {
    const auto key = QorDataStructs::Md5Key::FromRecordKey(batch.Keys[i * 400]);
    targetProbe.Set(std::string(reinterpret_cast<const char*>(key.Bytes.data()), 16), "taken");
  }

  EXPECT_EQ(MigrateDedupeCache(server, nullptr, MigrationRequest(InstancesOf({&source}), InstancesOf({&target})).get()),
            uint64_t{QorDataStructs::QorRedisMigrateExceptionCode});
  const uint64_t left = sourceProbe.DbSize();
  const uint64_t moved = targetProbe.DbSize();
  // A move still running after the call returned would change one of the counts during this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sourceProbe.DbSize(), left);
  EXPECT_EQ(targetProbe.DbSize(), moved);
  EXPECT_GE(left, 5u) << "the refused keys stay";
  // The target count includes the five planted keys. If the other 1995 keys moved, it is 2000 + 5
  // = 2005; if only 100 moved, it is 105 + 1900, again 2005. More would mean that another key
  // exists on both sides.
  EXPECT_LE(moved + left, batch.Count() + 5);
}

// Runs the migration test once per route, and the lambda puts the route's name into the test name
// in place of an index.
INSTANTIATE_TEST_SUITE_P(Routes, RedisMigrationTest,
                         ::testing::Values(MigrationRoute::InProcess, MigrationRoute::OverTcp),
                         [](const auto& info) {
                           return info.param == MigrationRoute::InProcess ? "InProcess" : "OverTcp";
                         });

// How long an instance stays down in the outage tests: 5 s in the suite;
// QOR_TEST_REDIS_OUTAGE_SECONDS=75 runs a long outage by hand (long enough
// for the idle connections' keep-alive to find them reset).
std::chrono::seconds RedisOutageLength() {
  const char* text = std::getenv("QOR_TEST_REDIS_OUTAGE_SECONDS");
  // atoi gives 0 for text that is not a number, so an unset, non-numeric, zero or negative value
  // falls back to 5 seconds.
  return std::chrono::seconds(text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 5);
}

// The give-up time the outage tests configure.
constexpr std::chrono::seconds kRedisGiveUp{1};

// Writes and flushes `batch` through the flat API; every record stored or found.
std::vector<QorRecordId> FlatWriteAndFlush(QorApi::IStorageApi* handle, const ProcessedBatch& batch) {
  // The flat call fills arrays that the caller has sized, unlike the vectors of the C++ interface.
  // The codes start at 99, so a slot the call leaves untouched does not pass for the zero of a
  // fresh vector.
  std::vector<QorRecordId> ids(batch.Count());
  std::vector<uint64_t> errors(batch.Count(), 99);
  EXPECT_EQ(WriteRawRecords(handle, &kRedisSession.Id, static_cast<int32_t>(batch.Count()), batch.Data.data(),
                            static_cast<int32_t>(batch.Data.size()), 1, batch.Metadata.data(), nullptr, ids.data(),
                            errors.data(), kRedisRecordSize),
            0u);
  for (const auto code : errors) {
    EXPECT_TRUE(code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache) << code;
  }
  QorDataStructs::WriteSessionStats statistics;
  EXPECT_EQ(Flush(handle, &kRedisSession.Id, 1, &statistics), 0u);
  return ids;
}

// Empty when every record reads back through the flat API as written.
std::string FlatReadBackFailure(QorApi::IStorageApi* handle, const std::vector<QorRecordId>& ids,
                                const ProcessedBatch& batch) {
  // The flat read takes the room for one record, not the size of the whole buffer. For 16 records
  // of 5120 bytes the buffer holds 81920.
  const uint32_t room = kRedisRecordSize + 1024;
  std::vector<uint8_t> stored(ids.size() * room);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(ids.size());
  std::vector<uint64_t> errors(ids.size(), 99);
  int32_t bytes = 0;
  const uint64_t result = ReadRawRecords(handle, &kRedisSession.Id, static_cast<int32_t>(room),
                                         static_cast<int32_t>(ids.size()), ids.data(), stored.data(), metadata.data(),
                                         &bytes, errors.data());
  // Failures come back as text instead of being asserted here, so the caller can report them
  // together with the number of the batch.
  if (result != 0) return "ReadRawRecords failed with " + std::to_string(result);
  if (errors != std::vector<uint64_t>(ids.size(), QorDataStructs::QorNoError)) return "a record failed";
  std::vector<QorErrorCodes> restoreErrors;
  const auto plain = QorServerTest::RestorePlain(stored.data(), metadata, kRedisRecordSize, restoreErrors);
  if (restoreErrors != std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError)) return "restore failed";
  return plain == batch.Plain ? "" : "the bytes differ";
}

// Where the server of an outage test runs: in this process through the
// exports (this test binary keeps the default SIGPIPE disposition, which
// ends a process), or in a qor_server host reached over TCP.
enum class OutageRoute { InProcess, Host };

class RedisOutageTest : public ::testing::TestWithParam<OutageRoute> {};

// One thread keeps writing while the main thread stops an instance, waits and starts it again.
// Afterwards the test checks how long the calls took, that all batches read back, that
// deduplication works again and that the log tells of the outage and the return.
TEST_P(RedisOutageTest, AnInstanceKilledAndRestartedDuringWritesStopsNoCallAndDedupesAgainOnceBack) {
  struct sigaction disposition {};
  // With a null new action, sigaction only reports the current one. Under the default disposition
  // a write to a broken connection ends the process, so in process the test also shows that the
  // server does not let that happen.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &disposition), 0);
  ASSERT_EQ(disposition.sa_handler, SIG_DFL);
  RedisServerProcess first("first-secret-word");
  RedisServerProcess second("second-secret-word");
  ServerDirectory directory;
  const int port = RemotingTest::FreePort();
  rapidjson::Document document;
  document.Parse(ListeningRedisConfiguration(directory, InstancesOf({&first, &second}), port).c_str());
  // Added to a parsed copy because the shared configuration helper leaves this setting out. A
  // short give-up time lets calls end well within the outage.
  document.AddMember("redisGiveUpSeconds", static_cast<unsigned>(kRedisGiveUp.count()), document.GetAllocator());
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  document.Accept(writer);
  const std::string configuration = text.GetString();

  QorApi::IStorageApi* handle = nullptr;
  std::unique_ptr<QorEndToEnd::HostProcess> host;
  if (GetParam() == OutageRoute::InProcess) {
    ASSERT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(configuration.c_str(), 0, &handle), 0u);
  } else {
    const auto path = directory.Root() / "qor-server.json";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the host is started with it.
    std::ofstream(path) << configuration;
    host = std::make_unique<QorEndToEnd::HostProcess>(QOR_SERVER_EXECUTABLE,
                                                      std::vector<std::string>{"--config", path.string()},
                                                      directory.Root());
    ASSERT_TRUE(host->WaitForOutput("Storage server started", std::chrono::seconds(120)))
        << host->Output() << host->Errors();
    ASSERT_EQ(Connect("127.0.0.1", port, 2, &handle), 0u);
  }

  // Batch i repeats half of batch i - 1, so that every batch asks the cache
  // for keys it holds; each is flushed, so that its keys reach the cache.
  using Clock = std::chrono::steady_clock;
  // The flags and the counter are atomic because both threads use them. The vectors, `longest` and
  // `endedWhileDown` are plain: only the writing thread touches them until it is joined.
  std::atomic<bool> down{false};
  std::atomic<bool> restarted{false};
  std::atomic<int> written{0};
  std::vector<ProcessedBatch> batches;
  std::vector<std::vector<QorRecordId>> ids;
  auto longest = Clock::duration::zero();
  int endedWhileDown = 0;
  // The main thread uses no ASSERT between here and join(), because returning with the thread
  // still joinable would terminate the process.
  std::thread writing([&] {
    int afterRestart = 0;
    // Goes on until three batches have begun after the restart. The limit of 2000 ends the loop in
    // any case, so join() cannot wait forever on it.
    for (uint32_t i = 0; afterRestart < 3 && i < 2000; ++i) {
      if (restarted) ++afterRestart;
      // Batch 0 takes variants 0 to 15 and batch 1 takes 8 to 23, so 8 to 15 are written twice.
      batches.push_back(MakeProcessedRecords(QorServerTest::Variants(i * 8, 16), kRedisRecordSize));
      const bool startedDown = down;
      const auto start = Clock::now();
      ids.push_back(FlatWriteAndFlush(handle, batches.back()));
      longest = std::max(longest, Clock::now() - start);
      // Counts a call only if the instance was marked down both when it began and when it ended,
      // so calls that straddle the stop or the restart do not count.
      if (startedDown && down) ++endedWhileDown;
      ++written;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  while (written < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  first.Stop();
  // Set only after Stop() has returned, so a call that sees the flag at its start began with the
  // instance already stopped.
  down = true;
  std::this_thread::sleep_for(RedisOutageLength());
  first.Start();
  down = false;
  restarted = true;
  // After the join the main thread can read the batches, ids and timings without a lock.
  writing.join();

  // Calls gave up on the instance while it was down rather than wait for it,
  // and none took much longer than the give-up time.
  EXPECT_GT(endedWhileDown, 0) << "every call during the outage waited for the instance";
  // The limit is 1 + 30 = 31 seconds. The wide margin allows for a slow machine and still catches
  // a call that waits without end.
  EXPECT_LT(longest, kRedisGiveUp + std::chrono::seconds(30));
  ASSERT_EQ(batches.size(), ids.size());
  for (size_t i = 0; i < batches.size(); ++i) {
    // Covers the batches written before, during and after the outage: losing cache entries may
    // cost deduplication but must not cost data.
    EXPECT_EQ(FlatReadBackFailure(handle, ids[i], batches[i]), "") << i;
  }
  // Back (empty): keys put now are found again.
  const ProcessedBatch again = MakeProcessedRecords(QorServerTest::Variants(900000, 16), kRedisRecordSize);
  // The loop stays below variant 1999 * 8 + 16 = 16008, so variants from 900000 on are new to the
  // cache, and only the write just before can explain the equal ids.
  const auto firstIds = FlatWriteAndFlush(handle, again);
  EXPECT_EQ(FlatWriteAndFlush(handle, again), firstIds);
  RedisProbe probe(first);
  // The restarted instance itself must hold keys, otherwise the equal ids might have come from the
  // second instance alone.
  EXPECT_GT(probe.DbSize(), 0u);

  if (GetParam() == OutageRoute::InProcess) {
    EXPECT_EQ(StopServer(handle), 0u);
  } else {
    // The connection is closed while the host still runs, and only then is the host asked to stop.
    EXPECT_EQ(Disconnect(handle), 0u);
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(), 0) << host->Errors();
  }
  // Read after the server has stopped on either route, so its last lines are included.
  const std::string logs = directory.Logs();
  const std::string instance = "Redis instance 127.0.0.1:" + std::to_string(first.Port());
  // The port in the text ties both messages to the instance that was stopped. One must report the
  // missing answers and the other the return.
  EXPECT_NE(logs.find(instance + " gave no answer for "), std::string::npos);
  EXPECT_NE(logs.find(instance + " answers again"), std::string::npos);
  EXPECT_EQ(logs.find("secret-word"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Routes, RedisOutageTest, ::testing::Values(OutageRoute::InProcess, OutageRoute::Host),
                         [](const auto& info) { return info.param == OutageRoute::InProcess ? "InProcess" : "Host"; });

}  // namespace RedisDedupeCacheTestNames
