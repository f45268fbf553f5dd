// One connection to one Redis server: authentication, retries, binary-safe
// commands and the wrapping of every answer, against real redis-server
// processes of the test's own.

#include "server/foundation/tests/LogCapture.h"
#include "server/redis/RedisClient.h"
#include "server/redis/tests/RedisTestSupport.h"
#include "tests/support/RedisProbe.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdlib>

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

size_t CountRecords(const std::vector<QorTest::CapturedRecord>& records, const std::string& part) {
  return LogCapture::Containing(records, part).size();
}

bool AnyRecordHolds(const std::vector<QorTest::CapturedRecord>& records, const std::string& part) {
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
    const auto records = log.Finish();
    EXPECT_TRUE(records.empty());
  }
}

TEST(RedisClientTest, ARefusedPasswordIsTriedOnEveryAttemptThenGives2AndIsNeverLogged) {
  RedisServerProcess server("the-right-one");
  LogCapture log;
  Client client(FastSettings());
  EXPECT_EQ(client.Connect("127.0.0.1", "a-wrong-one", server.Port(), 0), ConnectResult::PasswordRefused);
  EXPECT_TRUE(client.IsConnected()) << "the last, unauthenticated connection stays";
  const auto records = log.Finish();
  EXPECT_EQ(CountRecords(records, "Redis command AUTH %s reply error: "), 10u);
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
  const auto records = log.Finish();
  EXPECT_EQ(CountRecords(records, "Redis command AUTH %s reply error: ERR unknown command"), 10u);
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

TEST(RedisClientTest, ACommandToAStoppedServerIsRepeatedTenTimesThenAnswersNilAndAServerBackIsUsedAgain) {
  RedisServerProcess server;
  LogCapture log;
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", server.Port(), 0), ConnectResult::Connected);
  server.Stop();
  EXPECT_EQ(client.MGET({KeyOf(1)}).GetKind(), ReplyKind::Nil);
  const auto records = log.Finish();
  const auto nulls = LogCapture::Containing(records, "Redis command MGET reply is null. Internal error ");
  EXPECT_EQ(nulls.size(), 11u) << "the first try and ten repeats";
  for (const auto& record : nulls) {
    EXPECT_EQ(record.service, QorLogger::LogService::DedupeCacheService);
    EXPECT_EQ(record.severity, QorLogger::LogSeverity::Error);
    EXPECT_EQ(record.functionName,
              "Redis::Client<struct QorDataStructs::Md5Key,struct QorDataStructs::QorRecordId>::ParseRedisReply");
  }

  server.Start();
  EXPECT_EQ(client.MSET({KeyOf(1)}, {QorRecordId{5}}).GetString(), "OK");
}

TEST(RedisClientTest, ARefusedCommandComesBackAtOnceAndItsErrorIsLoggedOnce) {
  RedisServerProcess server("", {"--rename-command", "MGET", ""});
  LogCapture log;
  Client client(FastSettings());
  ASSERT_EQ(client.Connect("127.0.0.1", "", server.Port(), 0), ConnectResult::Connected);
  const Reply reply = client.MGET({KeyOf(1)});
  EXPECT_EQ(reply.GetKind(), ReplyKind::Error);
  EXPECT_NE(reply.GetErrorText().find("unknown command"), std::string::npos) << reply.GetErrorText();
  const auto records = log.Finish();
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

TEST(RedisClientTest, MigrateAuthenticatesAtTheDestinationAndAFailedPipelineLeavesNoReplyForTheNextCommand) {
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

  // The first key exists at the destination already: its error ends the
  // pipeline with the replies of the other keys unread.
  destinationProbe.Set(Bytes(keys[1]), "taken");
  const Reply busy =
      client.Migrate({keys[1], keys[2], keys[3]}, "127.0.0.1", destination.Port(), destination.Password());
  ASSERT_EQ(busy.GetKind(), ReplyKind::Error);
  const std::string expected = "Migration to 127.0.0.1:" + std::to_string(destination.Port()) + " failed with message ";
  EXPECT_EQ(busy.GetErrorText().rfind(expected, 0), 0u) << busy.GetErrorText();
  EXPECT_NE(busy.GetErrorText().find("BUSYKEY"), std::string::npos) << busy.GetErrorText();

  const Reply next = client.MGET({keys[1]});
  ASSERT_EQ(next.GetKind(), ReplyKind::Array) << "an unread MIGRATE reply was taken for the MGET's";
  ASSERT_EQ(next.GetElementCount(), 1u);
  EXPECT_EQ(std::string(next.GetElement(0)->str, next.GetElement(0)->len), IdBytes(2));
  EXPECT_FALSE(AnyRecordHolds(log.Finish(), "destination secret"));
}

}  // namespace RedisClientTestNames
