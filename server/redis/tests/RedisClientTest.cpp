// One connection to one Redis server: authentication, retries, binary-safe
// commands and the wrapping of every answer, against real redis-server
// processes of the test's own.

#include "tests/support/LogCapture.h"
#include "server/redis/RedisClient.h"
#include "server/redis/tests/FakeRespServer.h"
#include "server/redis/tests/RedisTestSupport.h"
#include "tests/support/RedisProbe.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace RedisClientTestNames {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorTest::LogCapture;
using QorTest::RedisProbe;
using QorTest::RedisServerProcess;
using Redis::Client;
using Redis::ConnectResult;
using Redis::Reply;
using Redis::ReplyKind;
using RedisTest::Bytes;
using RedisTest::FastSettings;
using RedisTest::IdBytes;
using RedisTest::KeyOf;

size_t CountRecords(const std::vector<QorTest::LogCapture::Record>& records, const std::string& part) {
  return LogCapture::Find(records, part).size();
}

bool AnyRecordHolds(const std::vector<QorTest::LogCapture::Record>& records, const std::string& part) {
  return CountRecords(records, part) != 0;
}

TEST(RedisClientTest, ConnectsWithoutAuthForAnEmptyPasswordAndAuthenticatesOnceWithTheRightOne) {
  struct Case {
    const char* name;
    std::string serverPassword;
    std::string clientPassword;
    uint64_t authCalls;
  };
  const Case cases[] = {
      {"no password", "", "", 0},
      {"right password", "pass word with spaces", "pass word with spaces", 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RedisServerProcess server(test.serverPassword);
    LogCapture log;
    Client client(FastSettings());
    EXPECT_EQ(client.Connect("127.0.0.1", test.clientPassword, server.Port(), 0), ConnectResult::Connected);
    const Reply reply = client.MSET({KeyOf(1)}, {QorRecordId{7}});
    EXPECT_EQ(reply.GetKind(), ReplyKind::Status);
    RedisProbe probe(server);
    EXPECT_EQ(probe.Calls("auth"), test.authCalls + (test.serverPassword.empty() ? 0 : 1)) << "the probe's own AUTH";
    const auto records = log.Records();
    EXPECT_TRUE(records.empty());
  }
}

TEST(RedisClientTest, ARefusedPasswordIsTriedOnEveryAttemptThenGives2AndIsNeverLogged) {
  RedisServerProcess server("the-right-one");
  LogCapture log;
  Client client(FastSettings());
  EXPECT_EQ(client.Connect("127.0.0.1", "a-wrong-one", server.Port(), 0), ConnectResult::PasswordRefused);
  EXPECT_TRUE(client.IsConnected()) << "the last, unauthenticated connection stays";
  EXPECT_FALSE(client.GetOutage().IsDown()) << "a refusal is an answer";
  const auto records = log.Records();
  EXPECT_GE(CountRecords(records, "Redis command AUTH %s reply error: "), 2u);
  EXPECT_FALSE(AnyRecordHolds(records, "a-wrong-one"));
  EXPECT_FALSE(AnyRecordHolds(records, "the-right-one"));
}

TEST(RedisClientTest, ARefusedCommandThatQuotesThePasswordIsLoggedAndReportedWithoutIt) {
  RedisServerProcess source("", {"--rename-command", "AUTH", "", "--rename-command", "MIGRATE", ""});
  LogCapture log;
  Client refused(FastSettings());
  EXPECT_EQ(refused.Connect("127.0.0.1", "quoted-secret", source.Port(), 0), ConnectResult::PasswordRefused);
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", source.Port(), 0), ConnectResult::Connected);
  ASSERT_EQ(client.MSET({KeyOf(1)}, {QorRecordId{1}}).GetString(), "OK");
  const Reply moved = client.Migrate({KeyOf(1)}, "127.0.0.1", 1, "quoted-secret");
  ASSERT_EQ(moved.GetKind(), ReplyKind::Error);
  EXPECT_NE(moved.GetErrorText().find("unknown command"), std::string::npos) << moved.GetErrorText();
  EXPECT_EQ(moved.GetErrorText().find("quoted-secret"), std::string::npos) << moved.GetErrorText();
  const auto records = log.Records();
  EXPECT_GE(CountRecords(records, "Redis command AUTH %s reply error: ERR unknown command"), 2u);
  EXPECT_FALSE(AnyRecordHolds(records, "quoted-secret"));
}

TEST(RedisClientTest, MaskSecretHidesEveryOccurrence) {
  EXPECT_EQ(Client::MaskSecret("a 'pw' b 'pw'", "pw"), "a '(hidden)' b '(hidden)'");
  EXPECT_EQ(Client::MaskSecret("nothing here", "pw"), "nothing here");
  EXPECT_EQ(Client::MaskSecret("no secret given", ""), "no secret given");
  EXPECT_EQ(Client::MaskSecret("hidden", "hidden"), "(hidden)") << "the mask itself is not masked again";
}

TEST(RedisClientTest, AServerThatIsNotThereGivesNoConnection) {
  Client client(FastSettings());
  const QorTest::ClosedPort closed;
  EXPECT_EQ(client.Connect("127.0.0.1", "", closed.Port(), 0),
            ConnectResult::NoConnection);
}

TEST(RedisClientTest, AnEmptyKeyListSendsNothingAndTouchesNoConnection) {
  Client client(FastSettings());
  EXPECT_EQ(client.MGET({}).GetKind(), ReplyKind::NothingSent);
  EXPECT_EQ(client.DEL({}).GetKind(), ReplyKind::NothingSent);
  EXPECT_EQ(client.MSET({}, {}).GetKind(), ReplyKind::NothingSent);
  EXPECT_FALSE(client.IsConnected()) << "not even a reconnect";
}

TEST(RedisClientTest, IdsTravelAsEightLittleEndianBytesUnderTheRawKey) {
  RedisServerProcess server;
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", server.Port(), 0), ConnectResult::Connected);
  const std::vector<Md5Key> keys = {KeyOf(1), KeyOf(2)};
  EXPECT_EQ(client.MSET(keys, {QorRecordId{0x0102030405060708ull}, QorRecordId{42}}).GetString(), "OK");
  RedisProbe probe(server);
  EXPECT_EQ(probe.Get(Bytes(keys[0])), IdBytes(0x0102030405060708ull));
  EXPECT_EQ(probe.Get(Bytes(keys[1])), IdBytes(42));

  const Reply reply = client.MGET({keys[1], KeyOf(3), keys[0]});
  ASSERT_EQ(reply.GetKind(), ReplyKind::Array);
  ASSERT_EQ(reply.GetElementCount(), 3u);
  EXPECT_EQ(std::string(reply.GetElement(0)->str, reply.GetElement(0)->len), IdBytes(42));
  EXPECT_EQ(reply.GetElement(1)->type, REDIS_REPLY_NIL);
  EXPECT_EQ(std::string(reply.GetElement(2)->str, reply.GetElement(2)->len), IdBytes(0x0102030405060708ull));

  const Reply removed = client.DEL({keys[0], KeyOf(3)});
  EXPECT_EQ(removed.GetKind(), ReplyKind::Integer);
  EXPECT_EQ(removed.GetInteger(), 1);
}

TEST(RedisClientTest, ACommandToAStoppedServerGivesUpAfterItsTimeThenTriesOnceUntilTheServerIsBack) {
  RedisServerProcess server;
  LogCapture log;
  Redis::ClientSettings settings;
  settings.GiveUpAfter = std::chrono::milliseconds(300);
  settings.RetryDelay = std::chrono::milliseconds(20);
  auto outage = std::make_shared<Redis::InstanceOutage>();
  Client client(settings, outage);
  Client other(settings, outage);
  ASSERT_EQ(client.Connect("127.0.0.1", "", server.Port(), 0), ConnectResult::Connected);
  ASSERT_EQ(other.Connect("127.0.0.1", "", server.Port(), 0), ConnectResult::Connected);
  server.Stop();

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.MGET({KeyOf(1)}).GetKind(), ReplyKind::Nil);
  EXPECT_GE(std::chrono::steady_clock::now() - start, settings.GiveUpAfter - settings.RetryDelay);
  EXPECT_TRUE(outage->IsDown());
  // The other connection to the instance knows: one try, no wait, nothing
  // more in the log.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(other.MSET({KeyOf(1)}, {QorRecordId{5}}).GetKind(), ReplyKind::Nil);
  EXPECT_LT(std::chrono::steady_clock::now() - start, settings.GiveUpAfter);

  server.Start();
  EXPECT_EQ(other.MSET({KeyOf(1)}, {QorRecordId{5}}).GetString(), "OK");
  EXPECT_FALSE(outage->IsDown());
  EXPECT_EQ(client.MGET({KeyOf(1)}).GetKind(), ReplyKind::Array) << "its stale connection is replaced";

  const auto records = log.Records();
  const auto nulls = LogCapture::Find(records, "Redis command MGET reply is null. Internal error ");
  EXPECT_GE(nulls.size(), 2u) << "every try of the first command";
  EXPECT_TRUE(LogCapture::Find(records, "Redis command MSET reply is null").empty());
  for (const auto& record : nulls) {
    EXPECT_EQ(record.service, QorLogger::LogService::DedupeCacheService);
    EXPECT_EQ(record.severity, QorLogger::LogSeverity::Error);
    EXPECT_EQ(record.functionName,
              "Redis::Client<struct QorDataStructs::Md5Key,struct QorDataStructs::QorRecordId>::ParseRedisReply");
  }
  const std::string instance = "Redis instance 127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(LogCapture::Find(records, instance + " gave no answer for ").size(), 1u);
  EXPECT_EQ(LogCapture::Find(records, instance + " answers again").size(), 1u);
}

// A server that takes one connection, closes its own side of it at once (as a
// server that went away), reads a megabyte of what comes and then resets the
// connection while the client is still writing to it: the write meets a
// connection that is closed and reset, which raises SIGPIPE.
class ResettingServer {
 public:
  ResettingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the resetting server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      // Later connections are refused.
      ::close(listener_);
      if (connection < 0) return;
      ::shutdown(connection, SHUT_WR);
      std::vector<char> buffer(64 * 1024);
      size_t received = 0;
      while (received < (1u << 20)) {
        const ssize_t count = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (count <= 0) break;
        received += static_cast<size_t>(count);
      }
      const linger reset{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(connection);
    });
  }
  ~ResettingServer() { thread_.join(); }
  uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The default disposition of SIGPIPE ends the process: this test binary keeps
// it, as a host of the server library may.
TEST(RedisClientTest, AWriteOnAConnectionThePeerResetRaisesNoSigpipe) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  ResettingServer server;
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", server.Port(), 0), ConnectResult::Connected);
  // Far more than the socket buffers take: the write is still going on when
  // the reset arrives.
  std::vector<Md5Key> keys;
  std::vector<QorRecordId> ids;
  for (uint32_t i = 0; i < 1000000; ++i) {
    keys.push_back(KeyOf(i));
    ids.push_back(QorRecordId{i});
  }
  EXPECT_EQ(client.MSET(keys, ids).GetKind(), ReplyKind::Nil);
  EXPECT_TRUE(client.GetOutage().IsDown());
}

TEST(RedisClientTest, ARefusedCommandComesBackAtOnceAndItsErrorIsLoggedOnce) {
  RedisServerProcess server("", {"--rename-command", "MGET", ""});
  LogCapture log;
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", server.Port(), 0), ConnectResult::Connected);
  const Reply reply = client.MGET({KeyOf(1)});
  EXPECT_EQ(reply.GetKind(), ReplyKind::Error);
  EXPECT_NE(reply.GetErrorText().find("unknown command"), std::string::npos) << reply.GetErrorText();
  const auto records = log.Records();
  EXPECT_EQ(CountRecords(records, "Redis command MGET reply error: ERR unknown command"), 1u);
  EXPECT_EQ(records.size(), 1u);
}

TEST(RedisClientTest, ParsingWrapsKnownTypesAndFreesUnknownOnesAsNil) {
  Client client(FastSettings());
  EXPECT_EQ(client.ParseRedisReply(nullptr, "GET").GetKind(), ReplyKind::Nil);
  for (const int type : {REDIS_REPLY_INTEGER, REDIS_REPLY_NIL, 0, 7, 99}) {
    SCOPED_TRACE(type);
    // Made as the library makes them, so that freeing it is the library's.
    auto* raw = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
    raw->type = type;
    const bool known = type >= REDIS_REPLY_STRING && type <= REDIS_REPLY_ERROR;
    const Reply reply = client.ParseRedisReply(raw, "GET");
    EXPECT_EQ(reply.GetKind(), known ? static_cast<ReplyKind>(type) : ReplyKind::Nil);
    EXPECT_EQ(reply.GetLibraryReply() != nullptr, known);
  }
}

TEST(RedisClientTest, AMovedReplyLeavesANilBehind) {
  Reply source = Reply::OwnError("broken");
  Reply target;
  EXPECT_EQ(target.GetKind(), ReplyKind::Nil);
  target = std::move(source);
  EXPECT_EQ(target.GetKind(), ReplyKind::Error);
  EXPECT_EQ(target.GetErrorText(), "broken");
  EXPECT_EQ(source.GetKind(), ReplyKind::Nil);
  EXPECT_TRUE(source.GetText().empty());
  const Reply constructed(std::move(target));
  EXPECT_EQ(constructed.GetErrorText(), "broken");
  EXPECT_EQ(target.GetKind(), ReplyKind::Nil);
}

TEST(RedisClientTest, ScanListsKeysAndAFailedScanBecomesAnOwnError) {
  RedisServerProcess server;
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", server.Port(), 0), ConnectResult::Connected);
  ASSERT_EQ(client.MSET({KeyOf(1)}, {QorRecordId{1}}).GetString(), "OK");
  const Reply reply = client.Scan(0, 100);
  ASSERT_EQ(reply.GetKind(), ReplyKind::Array);
  ASSERT_EQ(reply.GetElementCount(), 2u);
  EXPECT_EQ(std::string(reply.GetElement(0)->str, reply.GetElement(0)->len), "0");
  ASSERT_EQ(reply.GetElement(1)->elements, 1u);
  EXPECT_EQ(std::string(reply.GetElement(1)->element[0]->str, reply.GetElement(1)->element[0]->len), Bytes(KeyOf(1)));

  RedisServerProcess refusing("", {"--rename-command", "SCAN", ""});
  Client refused(FastSettings());
  ASSERT_EQ(refused.Connect("127.0.0.1", "", refusing.Port(), 0), ConnectResult::Connected);
  const Reply failed = refused.Scan(12, 34);
  EXPECT_EQ(failed.GetKind(), ReplyKind::Error);
  EXPECT_EQ(failed.GetErrorText(), "SCAN 12 COUNT 34 Failed");
}

// The library sizes an array from its "*N" header before any element
// arrives: a broken or hostile instance would make a few bytes cost
// gigabytes. A header beyond what the command can bring, alone or summed over
// the nested arrays of one reply, ends the reply at once as no usable answer,
// and the refusal is what the log names.
TEST(RedisClientTest, AnArrayHeaderBeyondWhatTheCommandCanBringIsRefusedBeforeItsElements) {
  struct Case {
    const char* name;
    std::string reply;
    bool scan;
  };
  const Case cases[] = {
      {"MGET header", "*16000000\r\n", false},
      {"SCAN inner header", "*2\r\n$1\r\n0\r\n*16000000\r\n", true},
      {"nested headers, each within the bound", "*600000\r\n*600000\r\n", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RedisTest::FakeRespServer fake({test.reply});
    LogCapture log;
    Client client(FastSettings());
    ASSERT_EQ(client.Connect("127.0.0.1", "", fake.Port(), 0), ConnectResult::Connected);
    const Reply reply = test.scan ? client.Scan(0, 100) : client.MGET({KeyOf(1), KeyOf(2)});
    EXPECT_NE(reply.GetKind(), ReplyKind::Array);
    EXPECT_EQ(reply.GetLibraryReply(), nullptr);
    EXPECT_TRUE(AnyRecordHolds(log.Records(), "more array elements than its command can bring"));
  }
}

// What a command asks for is never refused: an MGET's answer holds one
// element per key, however many keys, and a SCAN may list more keys than
// its COUNT asks (a bucket at a time).
TEST(RedisClientTest, AnAnswerAsLargeAsItsCommandAsksIsAccepted) {
  Redis::ClientSettings settings = FastSettings();
  settings.ReplyElements = 4;
  std::vector<Md5Key> keys;
  std::string answer = "*6\r\n";
  for (uint32_t i = 0; i < 6; ++i) {
    keys.push_back(KeyOf(i));
    answer += "$-1\r\n";
  }
  std::string scan = "*2\r\n$1\r\n0\r\n*6\r\n";
  for (uint32_t i = 0; i < 6; ++i) scan += "$16\r\n" + Bytes(KeyOf(i)) + "\r\n";
  RedisTest::FakeRespServer fake({answer, scan, "*7\r\n"});
  Client client(settings);
  ASSERT_EQ(client.Connect("127.0.0.1", "", fake.Port(), 0), ConnectResult::Connected);
  const Reply found = client.MGET(keys);
  ASSERT_EQ(found.GetKind(), ReplyKind::Array);
  EXPECT_EQ(found.GetElementCount(), 6u);
  const Reply listed = client.Scan(0, 2);
  ASSERT_EQ(listed.GetKind(), ReplyKind::Array);
  EXPECT_EQ(listed.GetElement(1)->elements, 6u);
  EXPECT_NE(client.MGET(keys).GetKind(), ReplyKind::Array) << "one element more than six keys bring";
}

// A confused server (or something between it and us) that answers one
// command twice: the extra answer, whether it came with the first or arrives
// later, must never be taken for the answer of the next command, or a lookup
// hands back another key's record id and a migration counts refused keys as
// moved. The next command goes on a fresh connection and gets its own answer.
TEST(RedisClientTest, AnAnswerNoCommandAskedForIsNeverTakenForTheNextCommandsAnswer) {
  const std::string first = "*1\r\n$8\r\n" + IdBytes(1) + "\r\n";
  const std::string stray = "*1\r\n$8\r\n" + IdBytes(2) + "\r\n";
  const std::string own = "*1\r\n$8\r\n" + IdBytes(3) + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool migrate;
  };
  const Case cases[] = {
      {"with the first answer", {first + stray, own}, false},
      {"arriving after the first answer was read", {first + RedisTest::FakeRespServer::kLater + stray, own}, false},
      {"taken for a migration", {first + "+OK\r\n", "-IOERR error or timeout\r\n"}, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RedisTest::FakeRespServer fake(test.script);
    Client client(FastSettings());
    ASSERT_EQ(client.Connect("127.0.0.1", "", fake.Port(), 0), ConnectResult::Connected);
    const Reply looked = client.MGET({KeyOf(1)});
    ASSERT_EQ(looked.GetElementCount(), 1u);
    EXPECT_EQ(std::string(looked.GetElement(0)->str, looked.GetElement(0)->len), IdBytes(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fake.AnswersSent() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(fake.AnswersSent(), 1u);
    if (test.migrate) {
      const Reply moved = client.Migrate({KeyOf(2)}, "127.0.0.1", 1, "");
      EXPECT_EQ(moved.GetKind(), ReplyKind::Error) << moved.GetString();
      EXPECT_NE(moved.GetErrorText().find("IOERR"), std::string::npos) << moved.GetErrorText();
    } else {
      const Reply next = client.MGET({KeyOf(2)});
      ASSERT_EQ(next.GetElementCount(), 1u);
      EXPECT_EQ(std::string(next.GetElement(0)->str, next.GetElement(0)->len), IdBytes(3));
    }
    EXPECT_EQ(fake.Commands().size(), 2u) << "the second command was sent and answered";
  }
}

// The same confusion on the AUTH of every new connection: the extra answer
// comes with the AUTH's, before any command is sent on the connection, so
// the connection opened to replace one holding such an answer holds one
// again. The command sent on it must not take it for its own: a lookup would
// hand back another key's record id, a migration count a refused key as
// moved. No connection such an instance gives is used.
TEST(RedisClientTest, AnAnswerNoCommandAskedForOnANewConnectionIsNeverTakenForTheFirstCommandsAnswer) {
  struct Case {
    const char* name;
    std::string stray;
    bool migrate;
  };
  const Case cases[] = {
      {"a lookup", "*1\r\n$8\r\n" + IdBytes(2) + "\r\n", false},
      {"a migration", "+OK\r\n", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RedisTest::FakeRespServer fake(std::map<std::string, std::string>{
        {"AUTH", "+OK\r\n" + test.stray},
        {"MGET", "*1\r\n$8\r\n" + IdBytes(3) + "\r\n"},
        {"MIGRATE", "-IOERR error or timeout\r\n"},
    });
    LogCapture log;
    Client client(FastSettings());
    EXPECT_EQ(client.Connect("127.0.0.1", "secret", fake.Port(), 0), ConnectResult::NoConnection);
    if (test.migrate) {
      const Reply moved = client.Migrate({KeyOf(1)}, "127.0.0.1", 1, "");
      EXPECT_EQ(moved.GetKind(), ReplyKind::Error) << moved.GetString();
    } else {
      const Reply looked = client.MGET({KeyOf(1)});
      EXPECT_NE(looked.GetKind(), ReplyKind::Array) << "another key's id as the answer";
    }
    for (const auto& command : fake.Commands()) EXPECT_EQ(command.front(), "AUTH") << "sent on a confused connection";
    EXPECT_TRUE(AnyRecordHolds(log.Records(), "sent an answer no command asked for"));
  }
}

// An instance on a failing link that sends its answer one byte at a time,
// each byte well within the wait for one read: no read ever waits long, yet
// the answer takes hours. The caller, and every caller waiting for the
// client's lock meanwhile, gets a failed answer once the command's time is
// over, not when the last byte comes.
TEST(RedisClientTest, AnAnswerTricklingInAByteAtATimeFailsOnceTheCommandsTimeIsOver) {
  // 100 000 bytes 50 ms apart.
  const std::string slow = "$100000\r\n" + std::string(100000, 'x') + "\r\n";
  enum class Call { Lookup, Migrate, Authenticate };
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"a lookup", Call::Lookup},
      {"a migration", Call::Migrate},
      {"the AUTH of a new connection", Call::Authenticate},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RedisTest::FakeRespServer fake({slow}, std::chrono::milliseconds(50));
    Client client(FastSettings());
    const std::string password = test.call == Call::Authenticate ? "secret" : "";
    // Whether the call failed as it should: no usable answer.
    auto failed = std::async(std::launch::async, [&client, &fake, &test, &password] {
      const ConnectResult connected = client.Connect("127.0.0.1", password, fake.Port(), 0);
      switch (test.call) {
        case Call::Authenticate:
          return connected == ConnectResult::NoConnection;
        case Call::Lookup:
          return connected == ConnectResult::Connected && client.MGET({KeyOf(1)}).GetKind() == ReplyKind::Nil;
        case Call::Migrate:
          return connected == ConnectResult::Connected &&
                 client.Migrate({KeyOf(1)}, "127.0.0.1", 1, "").GetKind() == ReplyKind::Error;
      }
      return false;
    });
    const bool ended = failed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Lets a call still waiting end (its connection closes) before the check.
    fake.Stop();
    EXPECT_TRUE(ended) << "still reading the answer a minute later";
    EXPECT_TRUE(failed.get());
  }
}

TEST(RedisClientTest, MigrateAuthenticatesAtTheDestinationAndARefusedKeyLeavesNoReplyForTheNextCommand) {
  RedisServerProcess source;
  RedisServerProcess destination("destination secret");
  LogCapture log;
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", source.Port(), 0), ConnectResult::Connected);
  const std::vector<Md5Key> keys = {KeyOf(1), KeyOf(2), KeyOf(3), KeyOf(4)};
  ASSERT_EQ(client.MSET(keys, {QorRecordId{1}, QorRecordId{2}, QorRecordId{3}, QorRecordId{4}}).GetString(), "OK");

  const Reply moved = client.Migrate({keys[0], KeyOf(99)}, "127.0.0.1", destination.Port(), destination.Password());
  EXPECT_EQ(moved.GetKind(), ReplyKind::Status) << moved.GetErrorText();
  RedisProbe destinationProbe(destination);
  EXPECT_EQ(destinationProbe.Get(Bytes(keys[0])), IdBytes(1));
  RedisProbe sourceProbe(source);
  EXPECT_FALSE(sourceProbe.Get(Bytes(keys[0])).has_value()) << "MIGRATE removes the key from the source";

  // The first key exists at the destination already: it is refused, the
  // others still move, and the connection stays in step.
  destinationProbe.Set(Bytes(keys[1]), "taken");
  const Reply busy =
      client.Migrate({keys[1], keys[2], keys[3]}, "127.0.0.1", destination.Port(), destination.Password());
  ASSERT_EQ(busy.GetKind(), ReplyKind::Error);
  const std::string expected = "Migration to 127.0.0.1:" + std::to_string(destination.Port()) + " failed with message ";
  EXPECT_EQ(busy.GetErrorText().rfind(expected, 0), 0u) << busy.GetErrorText();
  EXPECT_NE(busy.GetErrorText().find("BUSYKEY"), std::string::npos) << busy.GetErrorText();
  EXPECT_NE(busy.GetErrorText().find("(1 of 3 keys not moved)"), std::string::npos) << busy.GetErrorText();
  EXPECT_EQ(destinationProbe.Get(Bytes(keys[3])), IdBytes(4));

  const Reply next = client.MGET({keys[1]});
  ASSERT_EQ(next.GetKind(), ReplyKind::Array) << "an unread MIGRATE reply was taken for the MGET's";
  ASSERT_EQ(next.GetElementCount(), 1u);
  EXPECT_EQ(std::string(next.GetElement(0)->str, next.GetElement(0)->len), IdBytes(2));
  EXPECT_FALSE(AnyRecordHolds(log.Records(), "destination secret"));
}

// Only what MIGRATE answers when it has moved a key, or found none to move,
// counts as moved: any other answer is no proof, and a migration reported as
// done while keys stayed behind loses them when the source goes away.
TEST(RedisClientTest, MigrateCountsOnlyItsOwnStatusAnswersAsMoved) {
  struct Case {
    const char* answer;
    bool moved;
  };
  const Case cases[] = {
      {"+OK\r\n", true},  {"+NOKEY\r\n", true}, {":1\r\n", false},      {"$2\r\nOK\r\n", false},
      {"$-1\r\n", false}, {"*0\r\n", false},    {"+QUEUED\r\n", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.answer);
    RedisTest::FakeRespServer fake({test.answer});
    Client client(FastSettings());
    ASSERT_EQ(client.Connect("127.0.0.1", "", fake.Port(), 0), ConnectResult::Connected);
    const Reply reply = client.Migrate({KeyOf(1), KeyOf(2)}, "127.0.0.1", 1, "");
    if (test.moved) {
      EXPECT_EQ(reply.GetKind(), ReplyKind::Status) << reply.GetErrorText();
    } else {
      EXPECT_EQ(reply.GetKind(), ReplyKind::Error);
      EXPECT_NE(reply.GetErrorText().find("(2 of 2 keys not moved)"), std::string::npos) << reply.GetErrorText();
    }
    EXPECT_EQ(fake.Commands().size(), 2u);
  }
}

// A refusal early in a long pipeline: the answer comes only once the server
// has run every MIGRATE, so the counts it leaves are the final ones.
TEST(RedisClientTest, MigrateReturnsOnlyOnceEveryMigrateItSentHasAnswered) {
  RedisServerProcess source;
  RedisServerProcess destination;
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", source.Port(), 0), ConnectResult::Connected);
  constexpr uint32_t kCount = 2000;
  std::vector<Md5Key> keys;
  std::vector<QorRecordId> ids;
  for (uint32_t i = 0; i < kCount; ++i) {
    keys.push_back(KeyOf(i));
    ids.push_back(QorRecordId{i + 1});
  }
  ASSERT_EQ(client.MSET(keys, ids).GetString(), "OK");
  RedisProbe sourceProbe(source);
  RedisProbe destinationProbe(destination);
  destinationProbe.Set(Bytes(keys[0]), "taken");

  const Reply moved = client.Migrate(keys, "127.0.0.1", destination.Port(), "");
  ASSERT_EQ(moved.GetKind(), ReplyKind::Error);
  EXPECT_NE(moved.GetErrorText().find("(1 of 2000 keys not moved)"), std::string::npos) << moved.GetErrorText();
  const uint64_t sourceCount = sourceProbe.DbSize();
  const uint64_t destinationCount = destinationProbe.DbSize();
  EXPECT_EQ(sourceCount, 1u);
  EXPECT_EQ(destinationCount, kCount);
  // Nothing signals what a stray migration would do: give one the time to
  // show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sourceProbe.DbSize(), sourceCount);
  EXPECT_EQ(destinationProbe.DbSize(), destinationCount);
  EXPECT_EQ(client.MGET({keys[0]}).GetKind(), ReplyKind::Array) << "the connection is in step";
}

// A source reads a pipeline of MIGRATEs only as fast as it runs them: what
// the connection cannot buffer waits for the MIGRATEs ahead of it. A source
// that runs each in a few milliseconds is healthy, however long the whole
// pipeline takes; only an answer that is slow itself may fail the
// migration. (The destination's long password makes every MIGRATE large, so
// that a few hundred of them outgrow what the connection buffers.)
TEST(RedisClientTest, MigrateMovesALongPipelineThroughASourceThatRunsItSteadily) {
  RedisTest::FakeRespServer fake({"+OK\r\n"});
  fake.SetAnswerPace(std::chrono::milliseconds(4));
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", fake.Port(), 0), ConnectResult::Connected);
  const std::string password(30000, 'p');
  constexpr uint32_t kCount = 2000;
  std::vector<Md5Key> keys;
  for (uint32_t i = 0; i < kCount; ++i) keys.push_back(KeyOf(i));
  const Reply moved = client.Migrate(keys, "127.0.0.1", 1, password);
  EXPECT_EQ(moved.GetKind(), ReplyKind::Status) << moved.GetErrorText();
  // The fake counts an answer once it is out, which may be after the client
  // has read it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake.AnswersSent() < kCount && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fake.AnswersSent(), kCount);
}

// A source that cannot reach the destination answers every MIGRATE with an
// I/O error, each after waiting out its timeout: running a whole batch that
// way would take hours before the migration failed. A part whose every
// answer is such an error ends the call; a key the destination refuses for
// itself, or a part with a move among its errors, does not. (The long
// password makes a part two MIGRATEs.)
TEST(RedisClientTest, MigrateStopsAfterAPartInWhichTheSourceCouldReachNoDestination) {
  const std::string ioError = "-IOERR error or timeout connecting to the client\r\n";
  const std::string busy = "-BUSYKEY Target key name already exists.\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    size_t sent;
    const char* notMoved;
    const char* firstRefusal;
  };
  const Case cases[] = {
      {"every answer an I/O error", {ioError}, 2, "(10 of 10 keys not moved)", "IOERR"},
      {"a move among the first part's errors", {ioError, "+OK\r\n", ioError}, 4, "(9 of 10 keys not moved)", "IOERR"},
      {"keys the destination refuses", {busy}, 10, "(10 of 10 keys not moved)", "BUSYKEY"},
  };
  const std::string password(30000, 'p');
  std::vector<Md5Key> keys;
  for (uint32_t i = 0; i < 10; ++i) keys.push_back(KeyOf(i));
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RedisTest::FakeRespServer fake(test.answers);
    Client client(FastSettings());
    ASSERT_EQ(client.Connect("127.0.0.1", "", fake.Port(), 0), ConnectResult::Connected);
    const Reply moved = client.Migrate(keys, "127.0.0.1", 1, password);
    ASSERT_EQ(moved.GetKind(), ReplyKind::Error);
    EXPECT_NE(moved.GetErrorText().find(test.notMoved), std::string::npos) << moved.GetErrorText();
    EXPECT_NE(moved.GetErrorText().find(test.firstRefusal), std::string::npos) << moved.GetErrorText();
    EXPECT_EQ(fake.Commands().size(), test.sent);
  }

  // A real instance's own answer when nothing listens at the destination.
  RedisServerProcess source;
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", source.Port(), 0), ConnectResult::Connected);
  constexpr uint32_t kCount = 2000;
  std::vector<Md5Key> many;
  std::vector<QorRecordId> ids;
  for (uint32_t i = 0; i < kCount; ++i) {
    many.push_back(KeyOf(i));
    ids.push_back(QorRecordId{i + 1});
  }
  ASSERT_EQ(client.MSET(many, ids).GetString(), "OK");
  const Reply moved = client.Migrate(many, "127.0.0.1", 1, "");
  ASSERT_EQ(moved.GetKind(), ReplyKind::Error);
  EXPECT_NE(moved.GetErrorText().find("(2000 of 2000 keys not moved)"), std::string::npos) << moved.GetErrorText();
  RedisProbe probe(source);
  EXPECT_EQ(probe.DbSize(), kCount);
  EXPECT_LT(probe.Calls("migrate"), kCount);
}

}  // namespace RedisClientTestNames
