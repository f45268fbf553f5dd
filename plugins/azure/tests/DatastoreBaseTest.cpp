// Block ids, the retry and conversion wrapper and metadata uploads of the
// blob datastores' base, over an in-memory blob.
#include "plugins/azure/AzureDatastoreException.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/DatastoreBase.h"
#include "plugins/azure/tests/FakeBlobReference.h"
#include "tests/support/LogCapture.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "tests/fakes/SessionStatsOnly.h"

#include <gtest/gtest.h>

namespace QorAzure {
namespace {

using QorAzureStorage::StorageException;
using QorAzureStorage::TransportFailure;
using NormalBase = DatastoreBase<QorDataStructs::QorRecordMetadata>;

// Everything but the maximum block size is fixed, because that size decides how a metadata is cut
// in the tests below. The default of 4 << 20 bytes is far above the 47 bytes of an empty metadata,
// so such a metadata goes up as one block unless a test asks for a smaller maximum.
BlobDatastoreParameters BaseTestParameters(uint64_t maxBlock = 4 << 20) {
  BlobDatastoreParameters parameters;
  parameters.StorageAccountId = 1;
  parameters.InstanceId = 1;
  parameters.DatastoreNumber = 1;
  parameters.RecordType = 1;
  parameters.MaxDatastoreSize = 32 << 20;
  parameters.MaxBlockSize = maxBlock;
  return parameters;
}

// Member order matters: state is built first because the factory handed to base takes it, and
// pauses exists before base, whose callback appends to it. The callback records a pause instead of
// sleeping, so retries cost no time and can be counted. It holds this, so a fixture must stay
// where it was built.
struct BaseFixture {
  explicit BaseFixture(uint64_t maxBlock = 4 << 20)
      : state(std::make_shared<QorTest::FakeBlobState>()),
        base(BaseTestParameters(maxBlock), QorTest::FakeBlobFactory(state), boost::uuids::uuid{}, nullptr,
             [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }) {}
  std::shared_ptr<QorTest::FakeBlobState> state;
  std::vector<std::chrono::milliseconds> pauses;
  NormalBase base;
  uint64_t id() const { return base.GetDatastoreId().ToUInt64(); }
};

// The last known pair shows the byte order: 0x0102030405060708 is stored as 08 07 06 05 04 03 02
// 01 and then written in base64. Each pair is checked in both directions, so encoding and decoding
// cannot drift apart.
TEST(BlockIdTest, NumbersEncodeAsEightLittleEndianBytes) {
  const std::vector<std::pair<uint64_t, std::string>> known = {
      {1, "AQAAAAAAAAA="}, {2, "AgAAAAAAAAA="}, {7, "BwAAAAAAAAA="}, {0x0102030405060708ull, "CAcGBQQDAgE="}};
  for (const auto& [number, id] : known) {
    EXPECT_EQ(BlockIdFromNumber(number), id);
    EXPECT_EQ(BlockNumberFromId(id), number);
  }
  // A string that does not decode to exactly eight bytes gives no number rather than a wrong one.
  // The first here decodes to seven bytes and the second to nine, though both have the twelve
  // characters of a good id; the last is not base64 at all.
  for (const char* bad : {"AQAAAAAAAA==", "AQAAAAAAAAAA", "AQAAAAAAAAAAAAA=", "", "not base64!!"}) {
    EXPECT_FALSE(BlockNumberFromId(bad).has_value()) << bad;
  }
}

// Each case queues the same failure three times. GetSize takes one from the queue per call, so
// attempts one to three throw and the fourth returns normally, which ends the retry loop without
// an exception.
TEST(DatastoreBaseTest, TransientFailuresAreRetriedOnFreshReferences) {
  struct Case {
    const char* name;
    StorageException failure;
    // The number the warning must show: the HTTP status where there is one, otherwise 12002 for a
    // timeout and 12007 for an unresolved name.
    int reported;
  };
  // Status alone does not decide a retry: the 400 here is retried for its header format text,
  // while the 400 with InvalidBlockList in the next test fails at once. Likewise a timeout is
  // retried and a refused connection is not.
  const std::vector<Case> cases = {
      {"503", StorageException(503, "ServerBusy", "busy"), 503},
      {"500", StorageException(500, "InternalError", "x"), 500},
      {"502", StorageException(502, "", "bad gateway"), 502},
      {"206", StorageException(206, "", ""), 206},
      {"408", StorageException(408, "", ""), 408},
      {"header format", StorageException(400, "InvalidHeaderValue", NormalBase::HeaderFormatText), 400},
      {"timeout", StorageException(TransportFailure::Timeout, "timed out"), 12002},
      {"unresolved name", StorageException(TransportFailure::UnresolvedName, "no such host"), 12007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QorTest::LogCapture log;
    BaseFixture fixture;
    // Without this the fourth GetSize would answer 404 once the queue is empty, and the call would
    // end in an error.
    fixture.state->exists = true;
    for (int i = 0; i < 3; ++i) fixture.state->failures.push_back(c.failure);
    fixture.base.ExecuteWithAzureErrorConversion([](IBlobReference& blob) { blob.GetSize(); }, fixture.id(),
                                                 "Test:Retry:get_size");
    // The pause stays at one second for each retry; it does not grow.
    EXPECT_EQ(fixture.pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
    // One reference for the first attempt and one for each of the three retries, so a failed
    // reference is not used again.
    EXPECT_EQ(fixture.state->referencesMade, 1 + 3);
    const auto records = log.Records();
    const std::string expected = "Got retryable error " + std::to_string(c.reported) +
                                 ", will try again in 1 seconds DS ID " + std::to_string(fixture.id()) +
                                 " function Test:Retry:get_size";
    const auto warnings = QorTest::LogCapture::Find(records, expected);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].severity, QorLogger::LogSeverity::Warning);
    // The name is compared as plain text, including the word struct in the template argument, so a
    // different spelling of the type breaks this check.
    EXPECT_EQ(warnings[0].functionName,
              "QorAzure::DatastoreBase<struct QorDataStructs::QorRecordMetadata>::ExecuteWithAzureErrorConversion");
  }
}

// Each case throws from inside the action and checks the code, the text and the exception type
// that reach the caller. None of these failures may be retried.
TEST(DatastoreBaseTest, OtherFailuresBecomeDatastoreErrors) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    // What the fake answers when asked whether the blob exists. It matters for a 404: an absent
    // blob gives 56, while a present one, or one whose existence cannot be learned, gives 58.
    bool blobExists;
    uint64_t code;
    // Compared as a prefix only, since the datastore id and the calling code's name follow it.
    std::string messageStart;
    bool azure;
    bool probeFails = false;  // asking whether the blob exists fails too
  };
  // The 403 on a present blob also pins that the storage's message is cut at its first line break:
  // "denied\nRequestId:1" is reported as "denied". A transport failure has no HTTP status and is
  // reported as 0. The thrown int carries no text, so its message starts directly with the id
  // part.
  const std::vector<Case> cases = {
      {"404 on an absent blob", [] { throw StorageException(404, "BlobNotFound", "gone"); }, false, 56,
       NormalBase::MissingDatastoreText, false},
      {"403 on a present blob", [] { throw StorageException(403, "AuthorizationFailure", "denied\nRequestId:1"); },
       true, 58,
       "Azure storage error occurred. HTTP status code: 403, Extended error message denied, code AuthorizationFailure",
       true},
      {"other 400", [] { throw StorageException(400, "InvalidBlockList", "The specified block list is invalid."); },
       true, 58, "Azure storage error occurred. HTTP status code: 400", true},
      {"refused connection", [] { throw StorageException(TransportFailure::Refused, "connect failed"); }, true, 58,
       "Azure storage error occurred. HTTP status code: 0", true},
      // The storage is away: it cannot tell whether the blob exists, and the
      // call fails as the storage does, not as a missing datastore or an
      // internal error.
      {"refused connection, existence unknown",
       [] { throw StorageException(TransportFailure::Refused, "connect failed"); }, false, 58,
       "Azure storage error occurred. HTTP status code: 0", true, true},
      // A datastore being written has no blob before its first commit: its
      // absence after a failure that is no "not found" says nothing, and
      // the failure stays one of the storage, which a later try may
      // overcome.
      {"reset connection on a blob not committed yet",
       [] { throw StorageException(TransportFailure::Other, "PUT failed: Connection reset by peer"); }, false, 58,
       "Azure storage error occurred. HTTP status code: 0", true},
      {"refusal on a blob not committed yet", [] { throw StorageException(403, "AuthorizationFailure", "denied"); },
       false, 58, "Azure storage error occurred. HTTP status code: 403", true},
      {"404 on a present blob", [] { throw StorageException(404, "BlobNotFound", "gone"); }, true, 58,
       "Azure storage error occurred. HTTP status code: 404", true},
      {"404, existence unknown", [] { throw StorageException(404, "BlobNotFound", "gone"); }, false, 58,
       "Azure storage error occurred. HTTP status code: 404", true, true},
      {"missing storage account",
       [] { throw QorMisc::InvalidOperationException("no account", QorDataStructs::QorStorageAccountDoesNotExist); },
       true, 56, NormalBase::MissingDatastoreText, false},
      // One of ours keeps its code: only a standard exception reads 10.
      {"a datastore error of the action", [] { throw QorCore::DatastoreException(57, "bad", 1, "x"); }, true, 57, "bad",
       false},
      {"a local file error of the action", [] { throw QorMisc::FilesystemException("mirror gone"); }, true, 14,
       "mirror gone", false},
      {"standard exception", [] { throw std::runtime_error("plain"); }, true, 10, "plain", false},
      {"anything else", [] { throw 42; }, true, 9, " DS ID", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseFixture fixture;
    fixture.state->exists = c.blobExists;
    // Unlike the queued failures this one is not used up: each Exists call throws it while it is
    // set, and other calls are unaffected.
    if (c.probeFails) fixture.state->existsFailure = StorageException(TransportFailure::Refused, "connect failed");
    try {
      // The action ignores its reference and throws by itself, so failures that no storage call
      // could produce, such as an int, take the same path.
      fixture.base.ExecuteWithAzureErrorConversion([&](IBlobReference&) { c.thrower(); }, fixture.id(),
                                                   "Test:Convert:call");
      ADD_FAILURE() << "no failure";
    } catch (const QorCore::DatastoreException& e) {
      EXPECT_EQ(static_cast<uint64_t>(e.GetErrorCode()), c.code);
      const std::string text = e.what();
      // With a start position of 0, rfind finds the text only at the very beginning.
      EXPECT_EQ(text.rfind(c.messageStart, 0), 0u) << text;
      EXPECT_NE(text.find("DS ID " + std::to_string(fixture.id()) + " Code Test:Convert:call"), std::string::npos);
      EXPECT_EQ(dynamic_cast<const AzureDatastoreException*>(&e) != nullptr, c.azure);
      if (c.azure) {
        // Copying into the base type drops the derived part. The code and the text must survive
        // that, so a handler that keeps only a DatastoreException still reports the storage error
        // in full.
        const QorCore::DatastoreException plain = e;
        EXPECT_EQ(plain.GetErrorCode(), QorDataStructs::QorAzureStorageError);
        EXPECT_STREQ(plain.what(), e.what());
      }
    }
    EXPECT_TRUE(fixture.pauses.empty());
  }
  // The missing account case above is also an InvalidOperationException but turns into 56. It is
  // the error code that singles it out; one without that code must leave with its own type, not as
  // a datastore error.
  BaseFixture passing;
  EXPECT_THROW(passing.base.ExecuteWithAzureErrorConversion(
                   [](IBlobReference&) { throw QorMisc::InvalidOperationException("other"); }, passing.id(), "x"),
               QorMisc::InvalidOperationException)
      << "other invalid operations pass unchanged";
}

TEST(DatastoreBaseTest, MetadataIsCutIntoBlocksOfTheMaximumSize) {
  QorDataStructs::DatastoreMetadata empty;
  empty.RecordType = 1;
  {
    BaseFixture fixture;
    std::vector<std::string> ids;
    uint64_t bytes = 0;
    std::vector<uint8_t> buffer;
    std::array<uint8_t, 39> header{};
    std::array<uint8_t, 8> footer{};
    uint64_t counter = 0;
    // The callback supplies the number of each block. It counts up before returning, so the single
    // block is number 1, whose id is checked below. The 47 bytes are the 39 of the header plus the
    // 8 of the footer.
    fixture.base.UploadMetadataBlock(ids, bytes, buffer, header, footer, [&] { return ++counter; }, &empty);
    EXPECT_EQ(bytes, 47u) << "a metadata without records is a header and a footer";
    EXPECT_EQ(ids, std::vector<std::string>{"AQAAAAAAAAA="});
    EXPECT_EQ(std::string(header.begin(), header.begin() + 8), "DSMDHEDR");
    EXPECT_EQ(std::string(footer.begin(), footer.end()), "DSMDFTER");
  }
  {
    // 47 bytes over a maximum of 18.8: blocks of 18, 18 and 11 (2.5 x max
    // with the maximum rounded down).
    BaseFixture fixture(18);
    std::vector<std::string> ids;
    uint64_t bytes = 0;
    std::vector<uint8_t> buffer;
    std::array<uint8_t, 39> header{};
    std::array<uint8_t, 8> footer{};
    int calls = 0;
    // Numbers start at 11, because calls is raised before it is added, and one is drawn per block.
    // The ids must come back in that order, since a block list built from them fixes the order of
    // the content.
    fixture.base.UploadMetadataBlock(ids, bytes, buffer, header, footer, [&] { return 10 + ++calls; }, &empty);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(bytes, 47u);
    EXPECT_EQ(fixture.state->uploadSizes, (std::vector<size_t>{18, 18, 11}));
    EXPECT_EQ(ids, (std::vector<std::string>{BlockIdFromNumber(11), BlockIdFromNumber(12), BlockIdFromNumber(13)}));
  }
  BaseFixture nothing;
  std::vector<std::string> ids;
  // Starts at 99 so that the zero expected below proves the call sets the count even when there is
  // no metadata to upload.
  uint64_t bytes = 99;
  std::vector<uint8_t> buffer;
  std::array<uint8_t, 39> header{};
  std::array<uint8_t, 8> footer{};
  nothing.base.UploadMetadataBlock(ids, bytes, buffer, header, footer, [] { return 1; }, nullptr);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(ids.empty());
}

// Built without BaseFixture, which passes no statistics, because this test also counts uploaded
// blocks per session.
TEST(DatastoreBaseTest, ARecordFilledMetadataOfTwoAndAHalfBlocksGoesUpWholeAndIsCounted) {
  // 13 records pack into 47 + 13 x 75 = 1022 bytes: 2.5 blocks of 408.8,
  // so blocks of 409, 409 and 204.
  QorDataStructs::DatastoreMetadata metadata;
  metadata.RecordType = 1;
  for (uint16_t index = 1; index <= 13; ++index) {
    QorDataStructs::QorRecordRawMetadata entry;
    entry.Index = index;
    entry.DataOffset = 10u * index;
    entry.DataSize = 10;
    entry.RefCount = 1;
    // The first key byte is the index, so the thirteen keys differ and no entry can stand in for
    // another.
    reinterpret_cast<uint8_t*>(&entry.Key)[0] = static_cast<uint8_t>(index);
    metadata.RecordsStored.Put(entry);
  }
  auto state = std::make_shared<QorTest::FakeBlobState>();
  QorTest::SessionStatsOnly stats;
  boost::uuids::uuid session{};
  // The same id goes to the base and to the lookup in stats, so the counter read below belongs to
  // this session.
  session.data[0] = 5;
  NormalBase base(BaseTestParameters(409), QorTest::FakeBlobFactory(state), session, &stats,
                  [](std::chrono::milliseconds) {});
  std::vector<std::string> ids;
  uint64_t bytes = 0;
  std::vector<uint8_t> buffer;
  std::array<uint8_t, 39> header{};
  std::array<uint8_t, 8> footer{};
  int calls = 0;
  base.UploadMetadataBlock(ids, bytes, buffer, header, footer, [&] { return ++calls; }, &metadata);

  EXPECT_EQ(calls, 3);
  EXPECT_EQ(bytes, 1022u);
  EXPECT_EQ(state->uploadSizes, (std::vector<size_t>{409, 409, 204}));
  EXPECT_EQ(stats.Of(session).PluginCounter18, 3u) << "one BlocksUploaded per block";
  std::vector<uint8_t> joined;
  // The fake keeps these bytes only until a block list is committed, which this test does not do.
  // An id that was never uploaded would add nothing here, and the comparison with the packed bytes
  // would fail.
  for (const std::string& id : ids) joined.insert(joined.end(), state->data[id].begin(), state->data[id].end());
  std::vector<uint8_t> packed;
  QorCore::PackDatastoreMetadata(metadata, packed);
  EXPECT_EQ(joined, packed) << "the blocks in id order are the packed metadata";
  // The caller's buffer must hold the whole packed metadata after the call, not just the last
  // block.
  EXPECT_EQ(buffer, packed);
}

}  // namespace
}  // namespace QorAzure
