// What the clients send and how they read failures, against a scripted
// transport: no service involved.
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/TableClient.h"
#include "plugins/azure/storage/tests/support/ScriptedHttpTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace QorAzureStorage {
namespace {

// The failure test also searches exception texts for this constant, so the key in the account and
// the key looked for stay the same.
constexpr const char* ClientTestKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Builds the account through the connection-string parser, with the account name in the endpoint
// path rather than in the host, so "acct" comes first in the path of the URLs expected below. The
// blob and table endpoints differ by port, which tells the two services' requests apart.
std::shared_ptr<const StorageAccount> ClientTestAccount() {
  return std::make_shared<const StorageAccount>(StorageAccount::Parse(
      std::string("AccountName=acct;AccountKey=") + ClientTestKey +
      ";BlobEndpoint=http://127.0.0.1:1/acct;TableEndpoint=http://127.0.0.1:2/acct"));
}

// Returns a pointer into the request, so the request must outlive its use. Null means the header
// is absent, which a returned empty string could not tell from a header with an empty value. If a
// name occurs twice, the first one wins.
const std::string* HeaderOf(const QorTest::SeenRequest& request, const std::string& name) {
  for (const auto& header : request.Headers) {
    if (HeaderNameEquals(header.Name, name)) return &header.Value;
  }
  return nullptr;
}

// Sends one block upload and then inspects what the transport recorded. The 201 is scripted
// because the call must succeed for the test to reach its checks.
TEST(StorageClientTest, RequestsAreVersionedSignedAndEncoded) {
  auto transport = std::make_shared<QorTest::ScriptedHttpTransport>();
  transport->Script(QorTest::ScriptedOutcome::Answer(201));
  BlobClient blobs(ClientTestAccount(), transport);
  const std::vector<uint8_t> bytes(10, 1);
  // The blob name mixes a slash, a space and a '#'. The slash must stay a path separator, the
  // space becomes %20, and the '#' becomes %23, since a bare one would start a URL fragment and
  // cut off the query. In the block id, '=' becomes %3D.
  blobs.PutBlock("box", "x/y z/w#1", "AQAAAAAAAAA=", bytes);

  const auto seen = transport->Requests();
  // Fatal on purpose: the lines below index seen[0], which does not exist if nothing was sent.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "PUT");
  EXPECT_EQ(seen[0].Url, "http://127.0.0.1:1/acct/box/x/y%20z/w%231?comp=block&blockid=AQAAAAAAAAA%3D");
  EXPECT_EQ(seen[0].BodySize, 10u);
  // The fatal null check comes before the next line dereferences the same lookup.
  ASSERT_NE(HeaderOf(seen[0], "x-ms-version"), nullptr);
  EXPECT_EQ(*HeaderOf(seen[0], "x-ms-version"), "2021-12-02");
  ASSERT_NE(HeaderOf(seen[0], "Authorization"), nullptr);
  // rfind with position 0 matches only at the start, so this is a prefix test. The signature after
  // the colon is not compared.
  EXPECT_EQ(HeaderOf(seen[0], "Authorization")->rfind("SharedKey acct:", 0), 0u);
  EXPECT_EQ(HeaderOf(seen[0], "Content-MD5"), nullptr) << "no checksum is sent for an empty MD5 text";
}

// Runs one upload per scripted failure and compares each part of the exception it raises. Every
// case gets its own transport and client, so no outcome is carried over into the next.
TEST(StorageClientTest, FailuresCarryStatusCodeAndFirstMessageLineButNoSecret) {
  struct Case {
    const char* name;
    QorTest::ScriptedOutcome outcome;
    // 0 stands for "no HTTP answer arrived"; the transport field then says why. With a real
    // status, that field is None.
    int status;
    TransportFailure transport;
    std::string code;
    std::string message;
  };
  // For the bare 503 the scripted transport adds neither error header nor body, so code and
  // message are both expected empty. The text "scripted PUT failure" is put together by that
  // transport from the request's method, which also shows that the upload is a PUT.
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
      // Reaching this line means the failure was swallowed. The check is non-fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "no failure";
    } catch (const StorageException& e) {
      EXPECT_EQ(e.HttpStatus(), c.status);
      EXPECT_EQ(e.Transport(), c.transport);
      EXPECT_EQ(e.ErrorCode(), c.code);
      // The scripted body holds the message followed by a newline and "RequestId:0". Equality with
      // "Server failed" therefore shows that the client cut the text at the newline.
      EXPECT_EQ(e.ErrorMessage(), c.message);
      const std::string text = e.what();
      EXPECT_EQ(text.find("RequestId"), std::string::npos) << "only the first line of the message";
      // Exception texts end up in logs, so neither the account key nor the start of the
      // Authorization value may appear in them.
      EXPECT_EQ(text.find(ClientTestKey), std::string::npos);
      EXPECT_EQ(text.find("SharedKey"), std::string::npos);
    }
  }
}

// Both clients share one transport, and each outcome is scripted just before the call that uses
// it. The order matters: a call that sent a second request would find the script empty and get the
// default 200.
TEST(StorageClientTest, AcceptedStatusesAreResultsNotFailures) {
  auto transport = std::make_shared<QorTest::ScriptedHttpTransport>();
  BlobClient blobs(ClientTestAccount(), transport);
  TableClient tables(ClientTestAccount(), transport);
  // Without a message the scripted transport sends no body, so the error code is to be had only
  // from the x-ms-error-code header.
  transport->Script(QorTest::ScriptedOutcome::Answer(409, "ContainerAlreadyExists"));
  EXPECT_FALSE(blobs.CreateContainer("box"));
  transport->Script(QorTest::ScriptedOutcome::Answer(404, "BlobNotFound"));
  EXPECT_FALSE(blobs.Exists("box", "blob"));
  transport->Script(QorTest::ScriptedOutcome::Answer(404, "ContainerNotFound"));
  EXPECT_FALSE(blobs.Exists("box", "blob")) << "a missing container means a missing blob";
  transport->Script(QorTest::ScriptedOutcome::Answer(409, "TableAlreadyExists"));
  EXPECT_FALSE(tables.CreateTable("Orders"));
  transport->Script(QorTest::ScriptedOutcome::Answer(409, "EntityAlreadyExists"));
  // A row that exists already is an ordinary outcome of an insert and is returned as an enum
  // value, where the create calls return false.
  EXPECT_EQ(tables.Insert("Orders", {"p", "r", {}}), InsertResult::AlreadyExists);
  transport->Script(QorTest::ScriptedOutcome::Answer(404, "ResourceNotFound"));
  EXPECT_FALSE(tables.Get("Orders", "p", "r").has_value());
  transport->Script(QorTest::ScriptedOutcome::Answer(500, "InternalError"));
  EXPECT_THROW(tables.Get("Orders", "p", "r"), StorageException) << "other statuses still fail";
}

// Nothing is scripted, and an unscripted request would be answered 200 and recorded. An argument
// that slipped through is thus caught twice, by the missing exception and by the request list
// checked below.
TEST(StorageClientTest, UnsafeArgumentsAreRefusedUnsent) {
  auto transport = std::make_shared<QorTest::ScriptedHttpTransport>();
  BlobClient blobs(ClientTestAccount(), transport);
  TableClient tables(ClientTestAccount(), transport);
  // One reason for refusal per name: two characters are too short, a leading digit, a hyphen, an
  // underscore, 64 characters are too long, and a letter outside ASCII.
  for (const std::string& table : std::vector<std::string>{"ab", "1abc", "ab-c", "a_bc", std::string(64, 'a'), "caf\xC3\xA9s"}) {
    EXPECT_THROW(tables.CreateTable(table), StorageArgumentException) << table;
  }
  // The longest name allowed: one letter and 62 digits make 63 characters, one fewer than the
  // refused name of 64.
  EXPECT_NO_THROW(TableClient::CheckTableName("a" + std::string(62, '0')));
  // Slash, backslash, '#', '?' and control characters are not allowed in table keys. The explicit
  // length 2 spells out that the last key is 'a' followed by the byte 1.
  for (const std::string& key : std::vector<std::string>{"a/b", "a\\b", "a#b", "a?b", std::string("a\x01", 2)}) {
    EXPECT_THROW(tables.Get("Orders", key, "r"), StorageArgumentException) << key;
    // Get takes the bad key as the partition key and Upsert as the row key, so both positions and
    // both a read and a write are covered.
    EXPECT_THROW(tables.Upsert("Orders", {"p", key, {}}), StorageArgumentException) << key;
  }
  // A ".." segment is resolved away when a URL is normalised, so the request would address
  // something other than the named blob.
  EXPECT_THROW(blobs.PutBlock("box", "..", "AQAAAAAAAAA=", {}), StorageArgumentException);
  // Page writes work in units of 512 bytes. Here the length fits and the offset 100 does not; in
  // the next line the offset 0 fits and the length 100 does not.
  EXPECT_THROW(blobs.PutPages("box", "pages", 100, std::vector<uint8_t>(512)), StorageArgumentException);
  EXPECT_THROW(blobs.PutPages("box", "pages", 0, std::vector<uint8_t>(100)), StorageArgumentException);

  // 101 operations are one more than the 100 that the table service takes in a batch.
  std::vector<TableOperation> operations(101, {TableOperationType::Upsert, {"p", "r", {}}});
  EXPECT_THROW(tables.ExecuteBatch("Orders", operations), StorageArgumentException);
  // Covers every refused call above, since all of them went through this transport.
  EXPECT_TRUE(transport->Requests().empty());

  // A quote inside a literal is escaped by doubling it, and the whole is then enclosed in quotes.
  // Two quotes become four, and the enclosing pair makes the six expected in the next line.
  EXPECT_EQ(TableClient::QuoteLiteral("O'Brien"), "'O''Brien'");
  EXPECT_EQ(TableClient::QuoteLiteral("''"), "''''''");
}

// Hands out canned answers, one per request, and fills a read's target from
// a 2xx body as the curl transport does (a longer body is a failure).
class CannedAnswerTransport : public IHttpTransport {
 public:
  // Answers are used up in the order they are added. The final 0 is the count of bytes placed in a
  // target, which Send fills in later.
  void Add(int status, std::string body, std::vector<HttpHeader> headers = {}) {
    answers_.push_back({status, std::move(headers), std::move(body), 0});
  }
  size_t Sent() const { return sent_; }

  // Takes the front answer and, for a read into a caller's buffer, moves the body there. Running
  // out of answers is a failure here, unlike in ScriptedHttpTransport, which falls back to a 200.
  HttpResponse Send(const HttpRequest& request) override {
    // Counted before anything can throw, so a request that found no answer is included in Sent().
    ++sent_;
    if (answers_.empty()) throw StorageException(TransportFailure::Other, "no canned answer left");
    HttpResponse response = answers_.front();
    answers_.erase(answers_.begin());
    // The integer division gives 2 for both 200 and 206. Answers of other statuses keep their body
    // even when a target is given, so that error details stay readable.
    if (!request.ResponseTarget.empty() && response.Status / 100 == 2) {
      // Checked before the copy, which would otherwise write past the end of the target. A shorter
      // body is allowed, and TargetBytes reports how much of the target was filled.
      if (response.Body.size() > request.ResponseTarget.size()) {
        throw StorageException(TransportFailure::Other, "answer longer than its target");
      }
      std::copy(response.Body.begin(), response.Body.end(), request.ResponseTarget.begin());
      // The size has to be taken before the body is cleared, or the count would be 0.
      response.TargetBytes = response.Body.size();
      response.Body.clear();
    }
    return response;
  }

 private:
  // No lock guards the answers or the counter, so this transport is for requests sent one at a
  // time.
  std::vector<HttpResponse> answers_;
  size_t sent_ = 0;
};

// Builds one page of a listing in which every blob is 512 bytes long. An empty nextMarker makes it
// the last page. Names go in without XML escaping, so they must not contain '<' or '&'.
std::string ListingPage(const std::vector<std::string>& names, const std::string& nextMarker) {
  std::string xml = "<?xml version=\"1.0\"?><EnumerationResults><Blobs>";
  for (const auto& name : names) {
    xml += "<Blob><Name>" + name + "</Name><Properties><Content-Length>512</Content-Length></Properties></Blob>";
  }
  return xml + "</Blobs><NextMarker>" + nextMarker + "</NextMarker></EnumerationResults>";
}

// A create answers 409 for more than "it is there already": a container
// or table still being deleted (for some time after its delete) refuses
// creates and everything in it. Taken for "exists", it sends the caller on
// to fail later, on a missing container or table, far from the cause (or
// tells a first start it is not the first).
TEST(StorageClientTest, OnlyAConflictThatSaysItExistsIsAnExistingContainerBlobTableOrRow) {
  // Selects which create call a case makes; the switch below maps each kind to one client method.
  enum class Kind { Container, Blob, Table, Row };
  struct Case {
    const char* name;
    Kind kind;
    std::string code;
    // True expects the call to return "not made"; false expects it to throw with the service's
    // code intact.
    bool exists;
  };
  const std::vector<Case> cases = {
      {"container there", Kind::Container, "ContainerAlreadyExists", true},
      {"container conflict that names no cause", Kind::Container, "", true},
      {"container being deleted", Kind::Container, "ContainerBeingDeleted", false},
      {"blob there", Kind::Blob, "BlobAlreadyExists", true},
      {"blob conflict that names no cause", Kind::Blob, "", true},
      {"blob in a container being deleted", Kind::Blob, "ContainerBeingDeleted", false},
      {"table there", Kind::Table, "TableAlreadyExists", true},
      {"table conflict that names no cause", Kind::Table, "", true},
      {"table being deleted", Kind::Table, "TableBeingDeleted", false},
      {"row there", Kind::Row, "EntityAlreadyExists", true},
      {"row conflict that names no cause", Kind::Row, "", true},
      {"row of a table being deleted", Kind::Row, "TableBeingDeleted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<QorTest::ScriptedHttpTransport>();
    const BlobClient blobs(ClientTestAccount(), transport);
    const TableClient tables(ClientTestAccount(), transport);
    // An empty code comes with an empty message, so the answer is a bare 409 without error header
    // or body. That one still counts as "exists".
    transport->Script(QorTest::ScriptedOutcome::Answer(409, c.code, c.code.empty() ? "" : "conflict"));
    try {
      // The four calls report in different ways, so they are reduced to one flag: true if
      // something new was made. Insert returns an enum and is compared with Inserted.
      bool made = true;
      switch (c.kind) {
        case Kind::Container:
          made = blobs.CreateContainer("box");
          break;
        case Kind::Blob:
          // 512 bytes is one page, the smallest size a page blob can have apart from empty.
          made = blobs.CreatePageBlobIfNotExists("box", "blob", 512);
          break;
        case Kind::Table:
          made = tables.CreateTable("Orders");
          break;
        case Kind::Row:
          made = tables.Insert("Orders", {"p", "r", {}}) == InsertResult::Inserted;
          break;
      }
      // Only a call that returned gets here. After a 409 it must not claim to have made anything,
      // and returning at all is right only for the cases marked as existing.
      EXPECT_FALSE(made);
      EXPECT_TRUE(c.exists) << "the conflict was taken for an existing one";
    } catch (const StorageException& e) {
      EXPECT_FALSE(c.exists) << e.what();
      EXPECT_EQ(e.HttpStatus(), 409);
      // The caller needs the code to tell "being deleted" from other conflicts, so it must come
      // through unchanged.
      EXPECT_EQ(e.ErrorCode(), c.code);
    }
  }
}

// Answers of the service are bytes from the network: one that does not say
// what was asked (another range, another document, a number with trailing
// text, names outside the listed prefix, a listing that never ends) must end
// in a failure, never in a result built from it.
TEST(StorageClientTest, AnswersThatDoNotSayWhatWasAskedAreFailures) {
  // Exactly as long as the targets below, so the transport's own length check passes and the
  // failure has to come from the client's check of the answer.
  const std::string page(512, 'x');
  struct Case {
    const char* name;
    // Each case is a pair of steps: the first loads the transport with answers, the second makes
    // the call that must reject them.
    std::function<void(CannedAnswerTransport&)> answers;
    std::function<void(const BlobClient&)> call;
  };
  // In the first case a 200 means the body starts at byte 0. Taken as the answer to a read at
  // 1024, it would put the blob's first bytes in the buffer as if they came from there.
  const std::vector<Case> cases = {
      {"a read past the start answered with the whole blob", [&](CannedAnswerTransport& t) { t.Add(200, page); },
       [](const BlobClient& blobs) {
         std::vector<uint8_t> target(512);
         blobs.DownloadRange("box", "blob", 1024, target);
       }},
      {"a read answered with another range",
       [&](CannedAnswerTransport& t) {
         // The request asked for bytes 1024 to 1535; this header names 0 to 511. The length
         // matches, so only comparing the start shows the error.
         t.Add(206, page, {{"content-range", "bytes 0-511/4096"}});
       },
       [](const BlobClient& blobs) {
         std::vector<uint8_t> target(512);
         blobs.DownloadRange("box", "blob", 1024, target);
       }},
      {"a partial answer that names no range", [&](CannedAnswerTransport& t) { t.Add(206, page); },
       [](const BlobClient& blobs) {
         std::vector<uint8_t> target(512);
         blobs.DownloadRange("box", "blob", 1024, target);
       }},
      {"a block list that is another document",
       [](CannedAnswerTransport& t) { t.Add(200, "<?xml version=\"1.0\"?><Html><Body>busy</Body></Html>"); },
       [](const BlobClient& blobs) { blobs.GetBlockList("box", "blob", BlockListFilter::Committed); }},
      {"a block size with trailing text",
       [](CannedAnswerTransport& t) {
         // A number parser that stops at the first non-digit would return 12 here, so the whole
         // text has to be consumed.
         t.Add(200,
               "<BlockList><CommittedBlocks><Block><Name>AQAAAAAAAAA=</Name><Size>12abc</Size></Block>"
               "</CommittedBlocks></BlockList>");
       },
       [](const BlobClient& blobs) { blobs.GetBlockList("box", "blob", BlockListFilter::Committed); }},
      {"a page list that is another document", [](CannedAnswerTransport& t) { t.Add(200, "<Other/>"); },
       [](const BlobClient& blobs) { blobs.GetPageRanges("box", "blob"); }},
      {"a page range that ends before it starts",
       [](CannedAnswerTransport& t) {
         // Both ends are inclusive, so the length would be 511 - 1024 + 1 = -512.
         t.Add(200, "<PageList><PageRange><Start>1024</Start><End>511</End></PageRange></PageList>");
       },
       [](const BlobClient& blobs) { blobs.GetPageRanges("box", "blob"); }},
      {"a listing that is another document", [](CannedAnswerTransport& t) { t.Add(200, "<Other/>"); },
       [](const BlobClient& blobs) { blobs.ListBlobs("box", "dir/"); }},
      {"a listing of sizes that is another document", [](CannedAnswerTransport& t) { t.Add(200, "<Other/>"); },
       [](const BlobClient& blobs) { blobs.ListBlobItems("box"); }},
      {"a listing with a name outside its prefix",
       [](CannedAnswerTransport& t) {
         // The first name is under "dir/" and the second is not; one stray name is enough to
         // reject the page.
         t.Add(200, ListingPage({"dir/a", "other/b"}, ""));
       },
       [](const BlobClient& blobs) { blobs.ListBlobs("box", "dir/"); }},
      {"a listing whose next page is the same page",
       [](CannedAnswerTransport& t) {
         // The second answer names m1 again although m1 was just asked for. The final page without
         // a marker is there so that a client that kept following would finish with a result and
         // fail the test, instead of running out of answers and throwing the same kind of
         // exception.
         for (int i = 0; i < 3; ++i) t.Add(200, ListingPage({"dir/a"}, "m1"));
         t.Add(200, ListingPage({"dir/b"}, ""));
       },
       [](const BlobClient& blobs) { blobs.ListBlobs("box", "dir/"); }},
      {"a sized listing whose next page is the same page",
       [](CannedAnswerTransport& t) {
         // The same trap for ListBlobItems, which has to make this check as well.
         for (int i = 0; i < 3; ++i) t.Add(200, ListingPage({"a"}, "m1"));
         t.Add(200, ListingPage({"b"}, ""));
       },
       [](const BlobClient& blobs) { blobs.ListBlobItems("box"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<CannedAnswerTransport>();
    c.answers(*transport);
    const BlobClient blobs(ClientTestAccount(), transport);
    try {
      c.call(blobs);
      ADD_FAILURE() << "the answer was taken as a result";
    } catch (const StorageException& e) {
      // An answer that cannot be used is reported as TransportFailure::Other, although an HTTP
      // answer with a success status did arrive.
      EXPECT_EQ(e.Transport(), TransportFailure::Other) << e.what();
    }
  }
}

// A table query follows its continuation as a listing follows its marker:
// one that names the page just read again would never end.
TEST(StorageClientTest, ATableQueryWhoseNextPageIsTheSamePageIsAFailure) {
  auto transport = std::make_shared<CannedAnswerTransport>();
  const TableClient tables(ClientTestAccount(), transport);
  const std::string page = "{\"value\":[{\"PartitionKey\":\"p\",\"RowKey\":\"r\"}]}";
  // The continuation is a pair of partition key and row key, carried in two response headers.
  const std::vector<HttpHeader> next = {{"x-ms-continuation-nextpartitionkey", "1!4!cA--"},
                                        {"x-ms-continuation-nextrowkey", "1!4!cg--"}};
  transport->Add(200, page, next);
  // Names the same partition key but no row key, so it differs from the previous continuation and
  // counts as moving on. The page after it has no continuation and ends the query, giving one row
  // from each of three pages.
  transport->Add(200, page, {{"x-ms-continuation-nextpartitionkey", "1!4!cA--"}});
  transport->Add(200, page);
  EXPECT_EQ(tables.Query("Orders", "", -1).size(), 3u) << "continuations that move on are followed";

  // The repeated pair must be noticed at the second page. The closing page would let a client that
  // missed it return four rows, so the expected exception would not come.
  for (int i = 0; i < 3; ++i) transport->Add(200, page, next);
  transport->Add(200, page);
  EXPECT_THROW(tables.Query("Orders", "", -1), StorageException);
}

// What the checks above must let through: the service's own answers.
TEST(StorageClientTest, AnswersThatSayWhatWasAskedAreResults) {
  auto transport = std::make_shared<CannedAnswerTransport>();
  const BlobClient blobs(ClientTestAccount(), transport);
  // Four bytes, matching the inclusive range 1024-1027 in the header below.
  std::vector<uint8_t> target(4);
  transport->Add(206, "abcd", {{"content-range", "bytes 1024-1027/4096"}});
  blobs.DownloadRange("box", "blob", 1024, target);
  EXPECT_EQ(std::string(target.begin(), target.end()), "abcd");
  // A 200 is acceptable here because the read starts at offset 0, where the whole blob and the
  // requested range begin alike.
  transport->Add(200, "wxyz");
  blobs.DownloadRange("box", "blob", 0, target);
  EXPECT_EQ(std::string(target.begin(), target.end()), "wxyz") << "a whole blob read from its start";

  // Three pages linked by m1 and m2. The last holds no names, which is valid, and the result joins
  // the names in page order.
  transport->Add(200, ListingPage({"dir/a"}, "m1"));
  transport->Add(200, ListingPage({"dir/b"}, "m2"));
  transport->Add(200, ListingPage({}, ""));
  EXPECT_EQ(blobs.ListBlobs("box", "dir/"), (std::vector<std::string>{"dir/a", "dir/b"}));
  // With neither a Blobs element nor a marker, the expected root alone makes a valid, empty
  // listing.
  transport->Add(200, "<EnumerationResults/>");
  EXPECT_TRUE(blobs.ListBlobs("box").empty()) << "an empty container";

  transport->Add(200,
                 "<BlockList><CommittedBlocks><Block><Name>AQAAAAAAAAA=</Name><Size>12</Size></Block>"
                 "</CommittedBlocks></BlockList>");
  const auto blocks = blobs.GetBlockList("box", "blob", BlockListFilter::Committed);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Size, 12u);
  transport->Add(200, "<PageList><PageRange><Start>0</Start><End>511</End></PageRange></PageList>");
  // The end is inclusive and is passed on as the service gives it: 0 to 511 is one page of 512
  // bytes.
  EXPECT_EQ(blobs.GetPageRanges("box", "blob"), (std::vector<PageRange>{{0, 511}}));
}

// The shapes the service and the emulator really answer in, which the checks
// must not mistake for wrong answers: a byte-order mark before the document,
// attributes on its root, an empty element for "no next page", a
// Content-Range of unknown total, header names in any case, a whole-range
// read answered as a part.
TEST(StorageClientTest, AnswersInTheServicesOwnShapesAreResults) {
  // The three bytes EF BB BF are the UTF-8 byte-order mark, which comes before the XML
  // declaration.
  const std::string bom = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  const std::string root =
      "<EnumerationResults ServiceEndpoint=\"https://account.blob.core.windows.net/\" ContainerName=\"box\">";
  const std::string blob =
      "<Blob><Name>dir/a</Name><Properties><Content-Length>512</Content-Length></Properties></Blob>";
  struct Listing {
    const char* name;
    std::string body;
  };
  // The first body also echoes Prefix and an empty Marker ahead of the blobs, which must not be
  // confused with NextMarker. All three bodies describe the same single blob, so one set of
  // expectations serves them.
  const std::vector<Listing> listings = {
      {"a mark, attributes and an empty next marker",
       bom + root + "<Prefix>dir/</Prefix><Marker/><Blobs>" + blob + "</Blobs><NextMarker /></EnumerationResults>"},
      {"no next marker at all", root + "<Blobs>" + blob + "</Blobs></EnumerationResults>"},
      {"a namespace on the root", "<EnumerationResults xmlns=\"urn:example\"><Blobs>" + blob +
                                      "</Blobs><NextMarker></NextMarker></EnumerationResults>"},
  };
  for (const auto& listing : listings) {
    SCOPED_TRACE(listing.name);
    auto transport = std::make_shared<CannedAnswerTransport>();
    const BlobClient blobs(ClientTestAccount(), transport);
    transport->Add(200, listing.body);
    EXPECT_EQ(blobs.ListBlobs("box", "dir/"), std::vector<std::string>{"dir/a"});
    // Added again because the call above used up the first copy.
    transport->Add(200, listing.body);
    const auto items = blobs.ListBlobItems("box");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Size, 512u);
    // Two calls and two requests: an absent or empty marker did not lead to a request for another
    // page.
    EXPECT_EQ(transport->Sent(), 2u) << "one page each";
  }

  struct Read {
    const char* name;
    uint64_t offset;
    int status;
    std::vector<HttpHeader> headers;
  };
  // The ranges cover exactly the four bytes of the target. In the last case there is no
  // Content-Range at all, which is fine for a 200 read from offset 0.
  const std::vector<Read> reads = {
      {"a total not known", 1024, 206, {{"content-range", "bytes 1024-1027/*"}}},
      {"a header name in capitals", 1024, 206, {{"Content-Range", "bytes 1024-1027/4096"}}},
      {"the whole blob read as a range", 0, 206, {{"content-range", "bytes 0-3/4"}}},
      {"the whole blob read as a range, answered whole", 0, 200, {}},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    auto transport = std::make_shared<CannedAnswerTransport>();
    const BlobClient blobs(ClientTestAccount(), transport);
    std::vector<uint8_t> target(4);
    transport->Add(read.status, "abcd", read.headers);
    // The return value is the number of bytes placed in the target.
    EXPECT_EQ(blobs.DownloadRange("box", "blob", read.offset, target), 4u);
    EXPECT_EQ(std::string(target.begin(), target.end()), "abcd");
  }

  auto transport = std::make_shared<CannedAnswerTransport>();
  const BlobClient blobs(ClientTestAccount(), transport);
  transport->Add(200, bom + "<BlockList><CommittedBlocks/><UncommittedBlocks/></BlockList>");
  EXPECT_TRUE(blobs.GetBlockList("box", "blob", BlockListFilter::All).empty()) << "a blob of no blocks";
  transport->Add(200, bom + "<PageList />");
  EXPECT_TRUE(blobs.GetPageRanges("box", "blob").empty()) << "a page blob never written";
}

TEST(TablePropertyTest, AccessorsRefuseOtherTypes) {
  // The order matters: the loop compares each position with the numeric value of the type. 70000
  // does not fit in 16 bits and 1 << 40 does not fit in 32, so a narrowed value would show.
  const std::vector<TableProperty> values = {TableProperty::Int32(70000), TableProperty::Int64(1ll << 40),
                                             TableProperty::Boolean(true), TableProperty::String("text")};
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& value = values[i];
    EXPECT_EQ(static_cast<size_t>(value.GetType()), i);
    // Each value is put to all four accessors; one must return it and three must throw. Even
    // reading an Int32 as an Int64 is refused, so no accessor converts.
    if (i == 0) EXPECT_EQ(value.AsInt32(), 70000); else EXPECT_THROW(value.AsInt32(), StorageArgumentException);
    if (i == 1) EXPECT_EQ(value.AsInt64(), 1ll << 40); else EXPECT_THROW(value.AsInt64(), StorageArgumentException);
    if (i == 2) EXPECT_TRUE(value.AsBoolean()); else EXPECT_THROW(value.AsBoolean(), StorageArgumentException);
    if (i == 3) EXPECT_EQ(value.AsString(), "text"); else EXPECT_THROW(value.AsString(), StorageArgumentException);
  }
}

}  // namespace
}  // namespace QorAzureStorage
