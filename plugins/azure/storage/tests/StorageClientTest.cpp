// What the clients send and how they read failures, against a scripted
// transport: no service involved.
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/TableClient.h"
#include "plugins/azure/storage/tests/support/ScriptedHttpTransport.h"

#include <gtest/gtest.h>

namespace QorAzureStorage {
namespace {

constexpr const char* ClientTestKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

std::shared_ptr<const StorageAccount> ClientTestAccount() {
  return std::make_shared<const StorageAccount>(StorageAccount::Parse(
      std::string("AccountName=acct;AccountKey=") + ClientTestKey +
      ";BlobEndpoint=http://127.0.0.1:1/acct;TableEndpoint=http://127.0.0.1:2/acct"));
}

const std::string* HeaderOf(const QorTest::SeenRequest& request, const std::string& name) {
  for (const auto& header : request.Headers) {
    if (HeaderNameEquals(header.Name, name)) return &header.Value;
  }
  return nullptr;
}

TEST(StorageClientTest, RequestsAreVersionedSignedAndEncoded) {
  auto transport = std::make_shared<QorTest::ScriptedHttpTransport>();
  transport->Script(QorTest::ScriptedOutcome::Answer(201));
  BlobClient blobs(ClientTestAccount(), transport);
  const std::vector<uint8_t> bytes(10, 1);
  blobs.PutBlock("box", "x/y z/w#1", "AQAAAAAAAAA=", bytes);

  const auto seen = transport->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "PUT");
  EXPECT_EQ(seen[0].Url, "http://127.0.0.1:1/acct/box/x/y%20z/w%231?comp=block&blockid=AQAAAAAAAAA%3D");
  EXPECT_EQ(seen[0].BodySize, 10u);
  ASSERT_NE(HeaderOf(seen[0], "x-ms-version"), nullptr);
  EXPECT_EQ(*HeaderOf(seen[0], "x-ms-version"), "2021-12-02");
  ASSERT_NE(HeaderOf(seen[0], "Authorization"), nullptr);
  EXPECT_EQ(HeaderOf(seen[0], "Authorization")->rfind("SharedKey acct:", 0), 0u);
  EXPECT_EQ(HeaderOf(seen[0], "Content-MD5"), nullptr) << "no checksum is sent for an empty MD5 text";
}

TEST(StorageClientTest, FailuresCarryStatusCodeAndFirstMessageLineButNoSecret) {
  struct Case {
    const char* name;
    QorTest::ScriptedOutcome outcome;
    int status;
    TransportFailure transport;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"XML error body", QorTest::ScriptedOutcome::Answer(403, "AuthenticationFailed", "Server failed"), 403,
       TransportFailure::None, "AuthenticationFailed", "Server failed"},
      {"header-format refusal", QorTest::ScriptedOutcome::Answer(400, "InvalidHeaderValue",
                                                                "The value for one of the HTTP headers is not in the correct format."),
       400, TransportFailure::None, "InvalidHeaderValue",
       "The value for one of the HTTP headers is not in the correct format."},
      {"bare status", QorTest::ScriptedOutcome::Answer(503), 503, TransportFailure::None, "", ""},
      {"timeout", QorTest::ScriptedOutcome::Fail(TransportFailure::Timeout), 0, TransportFailure::Timeout, "",
       "scripted PUT failure"},
      {"unresolved name", QorTest::ScriptedOutcome::Fail(TransportFailure::UnresolvedName), 0,
       TransportFailure::UnresolvedName, "", "scripted PUT failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<QorTest::ScriptedHttpTransport>();
    transport->Script(c.outcome);
    BlobClient blobs(ClientTestAccount(), transport);
    try {
      blobs.PutBlock("box", "blob", "AQAAAAAAAAA=", {});
      ADD_FAILURE() << "no failure";
    } catch (const StorageException& e) {
      EXPECT_EQ(e.HttpStatus(), c.status);
      EXPECT_EQ(e.Transport(), c.transport);
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.ErrorMessage(), c.message);
      const std::string text = e.what();
      EXPECT_EQ(text.find("RequestId"), std::string::npos) << "only the first line of the message";
      EXPECT_EQ(text.find(ClientTestKey), std::string::npos);
      EXPECT_EQ(text.find("SharedKey"), std::string::npos);
    }
  }
}

TEST(StorageClientTest, AcceptedStatusesAreResultsNotFailures) {
  auto transport = std::make_shared<QorTest::ScriptedHttpTransport>();
  BlobClient blobs(ClientTestAccount(), transport);
  TableClient tables(ClientTestAccount(), transport);
  transport->Script(QorTest::ScriptedOutcome::Answer(409, "ContainerAlreadyExists"));
  EXPECT_FALSE(blobs.CreateContainer("box"));
  transport->Script(QorTest::ScriptedOutcome::Answer(404, "BlobNotFound"));
  EXPECT_FALSE(blobs.Exists("box", "blob"));
  transport->Script(QorTest::ScriptedOutcome::Answer(404, "ContainerNotFound"));
  EXPECT_FALSE(blobs.Exists("box", "blob")) << "a missing container means a missing blob";
  transport->Script(QorTest::ScriptedOutcome::Answer(409, "TableAlreadyExists"));
  EXPECT_FALSE(tables.CreateTable("Orders"));
  transport->Script(QorTest::ScriptedOutcome::Answer(409, "EntityAlreadyExists"));
  EXPECT_EQ(tables.Insert("Orders", {"p", "r", {}}), InsertResult::AlreadyExists);
  transport->Script(QorTest::ScriptedOutcome::Answer(404, "ResourceNotFound"));
  EXPECT_FALSE(tables.Get("Orders", "p", "r").has_value());
  transport->Script(QorTest::ScriptedOutcome::Answer(500, "InternalError"));
  EXPECT_THROW(tables.Get("Orders", "p", "r"), StorageException) << "other statuses still fail";
}

TEST(StorageClientTest, UnsafeArgumentsAreRefusedUnsent) {
  auto transport = std::make_shared<QorTest::ScriptedHttpTransport>();
  BlobClient blobs(ClientTestAccount(), transport);
  TableClient tables(ClientTestAccount(), transport);
  for (const std::string& table : std::vector<std::string>{"ab", "1abc", "ab-c", "a_bc", std::string(64, 'a'), "caf\xC3\xA9s"}) {
    EXPECT_THROW(tables.CreateTable(table), StorageArgumentException) << table;
  }
  EXPECT_NO_THROW(TableClient::CheckTableName("a" + std::string(62, '0')));
  for (const std::string& key : std::vector<std::string>{"a/b", "a\\b", "a#b", "a?b", std::string("a\x01", 2)}) {
    EXPECT_THROW(tables.Get("Orders", key, "r"), StorageArgumentException) << key;
    EXPECT_THROW(tables.Upsert("Orders", {"p", key, {}}), StorageArgumentException) << key;
  }
  EXPECT_THROW(blobs.PutBlock("box", "..", "AQAAAAAAAAA=", {}), StorageArgumentException);
  EXPECT_THROW(blobs.PutPages("box", "pages", 100, std::vector<uint8_t>(512)), StorageArgumentException);
  EXPECT_THROW(blobs.PutPages("box", "pages", 0, std::vector<uint8_t>(100)), StorageArgumentException);

  std::vector<TableOperation> operations(101, {TableOperationType::Upsert, {"p", "r", {}}});
  EXPECT_THROW(tables.ExecuteBatch("Orders", operations), StorageArgumentException);
  EXPECT_TRUE(transport->Requests().empty());

  EXPECT_EQ(TableClient::QuoteLiteral("O'Brien"), "'O''Brien'");
  EXPECT_EQ(TableClient::QuoteLiteral("''"), "''''''");
}

TEST(TablePropertyTest, AccessorsRefuseOtherTypes) {
  const std::vector<TableProperty> values = {TableProperty::Int32(70000), TableProperty::Int64(1ll << 40),
                                             TableProperty::Boolean(true), TableProperty::String("text")};
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& value = values[i];
    EXPECT_EQ(static_cast<size_t>(value.GetType()), i);
    if (i == 0) EXPECT_EQ(value.AsInt32(), 70000); else EXPECT_THROW(value.AsInt32(), StorageArgumentException);
    if (i == 1) EXPECT_EQ(value.AsInt64(), 1ll << 40); else EXPECT_THROW(value.AsInt64(), StorageArgumentException);
    if (i == 2) EXPECT_TRUE(value.AsBoolean()); else EXPECT_THROW(value.AsBoolean(), StorageArgumentException);
    if (i == 3) EXPECT_EQ(value.AsString(), "text"); else EXPECT_THROW(value.AsString(), StorageArgumentException);
  }
}

}  // namespace
}  // namespace QorAzureStorage
