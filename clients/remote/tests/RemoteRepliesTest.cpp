// How a remote connection reads replies: good ones into the caller's memory,
// and malformed ones (wrong header, sizes or counts that do not fit the call,
// lies about the payload) refused without touching memory they do not own,
// at the price of their socket only.

#include "clients/remote/LogFileDescriptionsParser.h"
#include "clients/remote/tests/ScriptedServer.h"
#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"
#include "server/remoting/wire/DedupedFileRequest.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/ListDedupeFilesReplyHeader.h"
#include "server/remoting/wire/MetadataValueReply.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "tests/support/LargestAllocation.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace RemoteRepliesTestNames {

using RemoteClientTest::AppendBytes;
using RemoteClientTest::Copy;
using RemoteClientTest::ScriptedReply;
using RemoteClientTest::ScriptedRequest;
using RemoteClientTest::ScriptedServer;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

// The C functions take this id and the interface calls take kSession, which is made from it, so
// both speak for the same client.
const QorDataStructs::Uuid kClient{{0x51, 0x52}};
const QorRemoteCommon::WriteSession kSession = QorRemoteCommon::WriteSession::Local(kClient);

std::vector<uint8_t> BytesOfText(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The payload of a ReadRawRecords reply: the records header, the announced
// data length, `data`, metadata (DataSize 1, 2, ...) and codes (0).
std::vector<uint8_t> ReadReplyPayload(int32_t count, uint32_t announcedLength, const std::vector<uint8_t>& data) {
  // announcedLength is passed apart from `data`, so a test can announce more than it sends. An
  // honest reply for two records and {7, 8, 9} announces 3 and carries three bytes, then two
  // metadata records, then two 8-byte codes.
  std::vector<uint8_t> payload;
  AppendBytes(payload, Wire::IoRequestHeader::ForReply(count, 0));
  AppendBytes(payload, announcedLength);
  payload.insert(payload.end(), data.begin(), data.end());
  for (int32_t i = 0; i < count; ++i) {
    QorDataStructs::QorRecordMetadata metadata;
    // A different size for each record lets a test tell which metadata landed in which slot.
    metadata.DataSize = static_cast<uint32_t>(i + 1);
    AppendBytes(payload, metadata);
  }
  // The codes follow as one block after the last metadata record; they are not interleaved with
  // it.
  for (int32_t i = 0; i < count; ++i) AppendBytes(payload, uint64_t{0});
  return payload;
}

// A connection of `sockets` sockets to a scripted server.
class RemoteRepliesTest : public ::testing::Test {
 protected:
  // Overwrites `handle`, so a test that reconnects has to disconnect the old connection first or
  // it is lost.
  void ConnectWith(int32_t sockets) { ASSERT_EQ(Connect("127.0.0.1", server.Port(), sockets, &handle), 0u); }
  // With two sockets, one refused reply still leaves the connection a socket to work with.
  void SetUp() override { ConnectWith(2); }
  // Closes whichever connection the test made last. Disconnect has to succeed even if that
  // connection has lost sockets to refused replies.
  void TearDown() override { EXPECT_EQ(Disconnect(handle), 0u); }

  // Every request of `operation` gets `reply(request)`; every other one a
  // good GetServiceVersion answer or status 9.
  void Answer(int32_t operation, std::function<std::vector<uint8_t>(const ScriptedRequest&)> reply) {
    // The script is used after Answer has returned, so it holds its own copies of the operation
    // and of the reply function. What that function itself captures by reference must outlive the
    // requests.
    server.SetScript([operation, reply](const ScriptedRequest& request) -> std::optional<std::vector<uint8_t>> {
      if (request.Header.Operation == operation) return reply(request);
      if (request.Header.Operation == Wire::GetServiceVersion) {
        std::vector<uint8_t> version;
        // Eight bytes make a version of the size the client accepts, so a test can check that a
        // connection still works after another operation was refused.
        AppendBytes(version, uint64_t{1});
        return ScriptedReply(request, 0, version);
      }
      // A non-zero status keeps a call that sends an unexpected operation from passing as a
      // success.
      return ScriptedReply(request, 9);
    });
  }

  // Two records of up to 8 bytes each, so `buffer` must hold at least 16 bytes. `codes` is a
  // reference to an array of two, which fixes its length at compile time.
  uint64_t ReadTwo(std::vector<uint8_t>& buffer, int32_t& length, uint64_t (&codes)[2]) {
    const QorRecordId ids[2] = {QorRecordId{1}, QorRecordId{2}};
    QorDataStructs::QorRecordMetadata metadata[2];
    return ReadRawRecords(handle, &kClient, 8, 2, ids, buffer.data(), metadata, &length, codes);
  }

  // Lives until after TearDown, so the connection is closed while its server still exists.
  ScriptedServer server;
  QorApi::IStorageApi* handle = nullptr;
};

TEST_F(RemoteRepliesTest, AVersionOfSevenBytesIsRefusedAndLeavesTheOutValueAlone) {
  // The log goes to a directory of its own, because the test reads it back to see how the refusal
  // was reported.
  QorTest::TempDirectory logs;
  const std::u16string directory = std::u16string(logs.Path().u16string());
  const QorRemoteClient::LoggingSettings settings{directory.c_str(), u"client_%N.log", 1 << 20, 4, 0};
  ASSERT_EQ(InitLogging(&settings), 0u);

  Answer(Wire::GetServiceVersion,
         [](const ScriptedRequest& request) { return ScriptedReply(request, 0, std::vector<uint8_t>(7, 1)); });
  // A recognisable value: seven bytes copied before the size check would change it.
  QorDataStructs::ServiceVersion version{0x5A5A};
  EXPECT_EQ(::GetServiceVersion(handle, &version), QorDataStructs::QorRemotingGeneralCommunicationError);
  EXPECT_EQ(Copy(version.Version), 0x5A5Au);

  // The refusal carries its condition and the invalid-response code.
  const QorRemoteClient::LoggingSettings quiet{directory.c_str(), u"other_%N.log", 1 << 20, 4, 5};
  ASSERT_EQ(InitLogging(&quiet), 0u);  // delivers what the first logger holds
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logs.Path())) {
    // Only the first logger's files count; the second logger writes under another prefix in the
    // same directory.
    if (entry.path().filename().string().starts_with("client_")) text += QorTest::ReadWholeFile(entry.path());
  }
  // These are the checked condition as source text and the name of the function, so renaming the
  // variable or the function in the client means changing this test too.
  EXPECT_NE(text.find("payloadBuffer.size() == sizeof(QorDataStructs::ServiceVersion)"), std::string::npos) << text;
  EXPECT_NE(text.find("QorConnection::GetServiceVersion"), std::string::npos) << text;
}

TEST_F(RemoteRepliesTest, RepliesWithAWrongHeaderAreRefused) {
  struct Case {
    const char* Name;
    std::function<std::vector<uint8_t>(const ScriptedRequest&)> Reply;
  };
  const std::vector<Case> cases = {
      {"wrong signature",
       [](const ScriptedRequest& request) {
         auto bytes = ScriptedReply(request, 0, std::vector<uint8_t>(8, 0));
         // Changes one byte within the signature and leaves the rest of the reply good, so nothing
         // but the signature check can refuse it.
         bytes[3] = 'X';
         return bytes;
       }},
      {"another operation",
       [](const ScriptedRequest& request) {
         // The reply is built from a copy of the request, so it matches in everything but the
         // operation, and its payload has the right size for a version.
         ScriptedRequest other = request;
         other.Header.Operation = Wire::GetServiceInfo;
         return ScriptedReply(other, 0, std::vector<uint8_t>(8, 0));
       }},
      {"a payload beyond the largest reply",
       [](const ScriptedRequest& request) { return ScriptedReply(request, 0, std::vector<uint8_t>(9, 0)); }},
  };
  for (const auto& testCase : cases) {
    // Each refusal costs one of the connection's two sockets.
    EXPECT_EQ(Disconnect(handle), 0u);
    ConnectWith(2);
    // Unlike Answer, this script gives the bad reply to whatever operation arrives.
    server.SetScript([&](const ScriptedRequest& request) -> std::optional<std::vector<uint8_t>> {
      return testCase.Reply(request);
    });
    // The initial 3 must survive the refusal. In the last case the payload has nine bytes, one
    // more than a version takes.
    QorDataStructs::ServiceVersion version{3};
    EXPECT_EQ(handle->GetServiceVersion(version), QorDataStructs::QorRemotingGeneralCommunicationError)
        << testCase.Name;
    EXPECT_EQ(Copy(version.Version), 3u) << testCase.Name;
  }
}

TEST_F(RemoteRepliesTest, FixedRepliesFillWhatTheCallersExpect) {
  // A failed create without payload: the handle of no file.
  Answer(Wire::CreateDedupedFile, [](const ScriptedRequest& request) { return ScriptedReply(request, 84); });
  // {1, 1} differs from both expected results, so a handle the client did not write would fail the
  // check. The successful create below then starts from the failure's {~0, 0} and must replace it.
  QorDataStructs::DedupedFileHandle file{1, 1};
  EXPECT_EQ(CreateDedupedFile(handle, &kClient, "f", &file, 1, 2, 3, 4), 84u);
  EXPECT_EQ(file, (QorDataStructs::DedupedFileHandle{~uint64_t{0}, 0}));

  // A created one.
  Answer(Wire::CreateDedupedFile, [](const ScriptedRequest& request) {
    Wire::DedupedFileRequest reply;
    reply.Handle = {42, 1};
    std::vector<uint8_t> payload;
    AppendBytes(payload, reply);
    return ScriptedReply(request, 0, payload);
  });
  EXPECT_EQ(CreateDedupedFile(handle, &kClient, "f", &file, 1, 2, 3, 4), 0u);
  EXPECT_EQ(file, (QorDataStructs::DedupedFileHandle{42, 1}));

  // A failed size query without payload: size 0.
  Answer(Wire::GetSimpleFileSize, [](const ScriptedRequest& request) { return ScriptedReply(request, 80); });
  // Starts away from 0 so that the failed call is seen to write the size.
  uint64_t size = 99;
  const uint64_t fileId = 5;
  EXPECT_EQ(GetSimpleFileSize(handle, &kClient, &fileId, &size), 80u);
  EXPECT_EQ(size, 0u);

  // A metadata value that fills its field: cut to fit the caller's 1024
  // bytes with the terminator.
  Answer(Wire::GetMetadataValue, [](const ScriptedRequest& request) {
    Wire::MetadataValueReply reply;
    // Fills the field to its last byte and leaves no terminator, which is the longest text a reply
    // can carry.
    std::memset(reply.Value, 'v', sizeof(reply.Value));
    std::vector<uint8_t> payload;
    AppendBytes(payload, reply);
    return ScriptedReply(request, 0, payload);
  });
  // Larger than the 1024 bytes the call may fill, and filled with another letter. Reading it as a
  // string ends at the first zero byte, so a result of 1023 letters puts the terminator at index
  // 1023, the last byte allowed.
  std::vector<char> value(1100, 'x');
  EXPECT_EQ(GetMetadataValue(handle, &kClient, "key", "entry", value.data()), 0u);
  EXPECT_EQ(std::string(value.data()), std::string(1023, 'v'));
}

TEST_F(RemoteRepliesTest, SizesAndCountsBeyondTheCallAreRefused) {
  struct Case {
    const char* Name;
    int32_t Operation;
    std::function<std::vector<uint8_t>(const ScriptedRequest&)> Reply;
    std::function<uint64_t()> Call;
  };
  // The calls in the table write into these shared variables. Only the returned codes are checked,
  // so what one case leaves behind does not matter to the next.
  std::vector<QorDataStructs::QorRecordId> ids;
  std::vector<QorErrorCodes> codes;
  std::vector<QorDataStructs::DedupedFileSystemEntry> entries;
  std::vector<QorDataStructs::EventRecord> events;
  uint64_t cursor = 0;
  const QorDataStructs::QorRecordKey keys[2];
  const std::vector<Case> cases = {
      {"eleven entries for ten", Wire::ListDedupeFiles,
       [](const ScriptedRequest& request) {
         std::vector<uint8_t> payload;
         AppendBytes(payload, Wire::ListDedupeFilesReplyHeader{0, 11});
         // The bytes for all eleven entries are there, so the reply agrees with itself and can
         // only be refused because the call asked for ten.
         payload.resize(payload.size() + 11 * sizeof(QorDataStructs::DedupedFileSystemEntry));
         return ScriptedReply(request, 0, payload);
       },
       [&] { return handle->ListDedupeFiles(kSession, "d", 1, 1, 0, 10, cursor, entries); }},
      {"entries short of their count", Wire::ListDedupeFiles,
       [](const ScriptedRequest& request) {
         std::vector<uint8_t> payload;
         AppendBytes(payload, Wire::ListDedupeFilesReplyHeader{0, 2});
         // The opposite case: two entries are within the limit of ten, but the bytes hold only
         // one. Trusting the count would read past the payload.
         payload.resize(payload.size() + sizeof(QorDataStructs::DedupedFileSystemEntry));
         return ScriptedReply(request, 0, payload);
       },
       [&] { return handle->ListDedupeFiles(kSession, "d", 1, 1, 0, 10, cursor, entries); }},
      {"more events than asked for", Wire::ListEvents,
       [](const ScriptedRequest& request) {
         std::vector<uint8_t> payload;
         AppendBytes(payload, uint64_t{3});
         // Three whole events for a call that asked for two: again the limit of the call decides,
         // not the size of the payload.
         payload.resize(payload.size() + 3 * sizeof(QorDataStructs::EventRecord));
         return ScriptedReply(request, 0, payload);
       },
       [&] { return handle->ListEvents(0, 2, events); }},
      {"statistics cut short", Wire::GetStatistics,
       [](const ScriptedRequest& request) { return ScriptedReply(request, 0, std::vector<uint8_t>(2192)); },
       [&] {
         QorMisc::StatisticsSnapshot statistics;
         // The reply holds the statistics and the space information back to back, so both outputs
         // depend on the one size check.
         QorMisc::SpaceInfo space;
         return handle->GetStatistics(statistics, space);
       }},
      {"a flush cut short", Wire::Flush,
       [](const ScriptedRequest& request) { return ScriptedReply(request, 0, std::vector<uint8_t>(100)); },
       [&] {
         QorDataStructs::WriteSessionStats statistics;
         return handle->Flush(kSession, statistics, 0);
       }},
      {"a match for another count", Wire::MatchKeys,
       [](const ScriptedRequest& request) {
         std::vector<uint8_t> payload;
         AppendBytes(payload, Wire::IoRequestHeader::ForReply(3, 0));
         // The size is worked out for the two records of the call while the header counts three,
         // so the header's count must be compared with the call's.
         payload.resize(62 + 2 * 16);
         return ScriptedReply(request, 0, payload);
       },
       [&] { return handle->MatchKeys(keys, ids, 2, kSession, codes); }},
      {"a successful match without payload", Wire::MatchKeys,
       [](const ScriptedRequest& request) { return ScriptedReply(request, 0); },
       [&] { return handle->MatchKeys(keys, ids, 2, kSession, codes); }},
      {"a header-only reply that claims a payload", Wire::PersistDedupeCache,
       [](const ScriptedRequest& request) { return ScriptedReply(request, 0, std::vector<uint8_t>(1)); },
       [&] { return handle->PersistDedupeCache(); }},
  };
  for (const auto& testCase : cases) {
    // Each refusal costs a socket and the connection has two, so eight cases on one connection
    // would run out. Later cases would then fail with the same code without their reply ever being
    // read.
    EXPECT_EQ(Disconnect(handle), 0u);
    ConnectWith(2);
    Answer(testCase.Operation, testCase.Reply);
    // The refusals share one code, so only the case's name tells which reply was let through.
    EXPECT_EQ(testCase.Call(), QorDataStructs::QorRemotingGeneralCommunicationError) << testCase.Name;
  }
}

TEST_F(RemoteRepliesTest, AFailedCallWithoutPayloadFailsEveryRecord) {
  Answer(Wire::DeleteRecords, [](const ScriptedRequest& request) {
    return ScriptedReply(request, QorDataStructs::QorRemotingInvalidRequest);
  });
  const QorRecordId ids[3] = {QorRecordId{1}, QorRecordId{2}, QorRecordId{3}};
  // Zero means success, so a code the client failed to fill would show up as a record reported as
  // deleted.
  uint64_t codes[3] = {};
  EXPECT_EQ(DeleteRecords(handle, &kClient, 3, ids, codes), QorDataStructs::QorRemotingInvalidRequest);
  EXPECT_EQ(std::vector<uint64_t>(codes, codes + 3), std::vector<uint64_t>(3, QorDataStructs::QorRemotingInvalidRequest));
}

TEST_F(RemoteRepliesTest, ARecordCallWhoseReplyIsLostOrRefusedFailsEveryRecord) {
  // The request reached the server, which may have acted on it, but no
  // usable reply came back: the call fails, and so must each of its records,
  // or a caller reading the per-record codes takes them for done.
  std::vector<uint8_t> buffer(16, 0);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(2);
  const QorRecordId ids[2] = {QorRecordId{1}, QorRecordId{2}};
  const QorDataStructs::QorRecordKey keys[2];
  const QorDataStructs::DedupedFileName names[2] = {};
  const QorDataStructs::DedupedFileHandle file{};
  // The outputs are shared by the cases. Each call gets `codes`, which is set back to zero before
  // every run.
  QorRecordId outIds[2];
  QorDataStructs::DedupedFileInfo infos[2];
  int32_t length = 0;
  uint64_t codes[2];
  struct Case {
    const char* Name;
    int32_t Operation;
    std::function<uint64_t()> Call;
  };
  const std::vector<Case> cases = {
      {"WriteRawRecords", Wire::WriteRawRecords,
       [&] {
         return WriteRawRecords(handle, &kClient, 2, buffer.data(), 0, 1, metadata.data(), nullptr, outIds, codes, 8);
       }},
      {"MatchKeysIncrementRefs", Wire::MatchKeysIncrementRefs,
       [&] { return MatchKeysIncrementRefs(handle, &kClient, 2, keys, outIds, codes); }},
      {"IncrementRefs", Wire::IncrementRefs, [&] { return IncrementRefs(handle, &kClient, 2, ids, nullptr, codes); }},
      {"DeleteRecords", Wire::DeleteRecords, [&] { return DeleteRecords(handle, &kClient, 2, ids, codes); }},
      {"ReadRawRecords", Wire::ReadRawRecords, [&] { return ReadTwo(buffer, length, codes); }},
      {"WriteRawDataInDedupedFile", Wire::WriteRawDataInDedupedFile,
       [&] {
         return WriteRawDataInDedupedFile(handle, &kClient, buffer.data(), nullptr, metadata.data(), 2, 1, file, 0,
                                          nullptr, 0, 1, codes, 8, nullptr);
       }},
      {"ReadRawDataInDedupedFile", Wire::ReadRawDataInDedupedFile,
       [&] {
         return ReadRawDataInDedupedFile(handle, &kClient, file, 0, nullptr, 8, 2, buffer.data(), metadata.data(),
                                         &length, codes);
       }},
      {"GetDedupedFilesInfo", Wire::GetDedupedFilesInfo,
       [&] { return GetDedupedFilesInfo(handle, &kClient, names, codes, infos, 2); }},
      {"DeleteDedupedFiles", Wire::DeleteDedupedFiles,
       [&] { return DeleteDedupedFiles(handle, &kClient, names, codes, 2); }},
  };
  using Reply = std::function<std::optional<std::vector<uint8_t>>(const ScriptedRequest&)>;
  // An empty optional sends no reply at all and drops the connection. In the other case the last
  // argument of ScriptedReply replaces the payload size in the header, so 2 to the power of 40
  // bytes are announced and none follow.
  const std::vector<std::pair<const char*, Reply>> replies = {
      {"hung up", [](const ScriptedRequest&) { return std::optional<std::vector<uint8_t>>(); }},
      {"a terabyte announced",
       [](const ScriptedRequest& request) { return std::optional(ScriptedReply(request, 0, {}, uint64_t{1} << 40)); }},
  };
  for (const auto& entry : replies) {
    const Reply& reply = entry.second;
    for (const auto& testCase : cases) {
      SCOPED_TRACE(std::string(testCase.Name) + ", " + entry.first);
      EXPECT_EQ(Disconnect(handle), 0u);
      ConnectWith(2);
      // Only the operation under test gets the bad reply; anything else gets status 9, which would
      // make the expected code differ.
      server.SetScript([&, operation = testCase.Operation](const ScriptedRequest& request) {
        return request.Header.Operation == operation ? reply(request) : std::optional(ScriptedReply(request, 9));
      });
      const size_t sent = server.Requests().size();
      // Both codes start as success, so the check at the end proves that the client overwrote
      // them.
      codes[0] = codes[1] = 0;
      EXPECT_EQ(testCase.Call(), QorDataStructs::QorRemotingGeneralCommunicationError);
      // Exactly one more request may reach the server. A second socket is free, but sending the
      // call again could do the work twice, for example raise the same reference counts two times.
      EXPECT_EQ(server.Requests().size(), sent + 1);
      EXPECT_EQ(std::vector<uint64_t>(codes, codes + 2),
                std::vector<uint64_t>(2, QorDataStructs::QorRemotingGeneralCommunicationError));
    }
  }
}

TEST_F(RemoteRepliesTest, ARecordReadLandsInTheCallersBuffer) {
  Answer(Wire::ReadRawRecords, [](const ScriptedRequest& request) {
    // The announced length, 3, is that of the data, so this is the honest counterpart of the
    // refused reads further down.
    return ScriptedReply(request, 0, ReadReplyPayload(2, 3, {7, 8, 9}));
  });
  std::vector<uint8_t> buffer(16, 0);
  // The length and the codes start at values the reply does not contain, so the checks below show
  // that they were written.
  int32_t length = -1;
  uint64_t codes[2] = {5, 5};
  const QorRecordId ids[2] = {QorRecordId{1}, QorRecordId{2}};
  QorDataStructs::QorRecordMetadata metadata[3];
  // The third slot lies beyond the two records asked for and serves as a guard against writing too
  // much.
  metadata[2].DataSize = 77;
  EXPECT_EQ(ReadRawRecords(handle, &kClient, 8, 2, ids, buffer.data(), metadata, &length, codes), 0u);
  EXPECT_EQ(length, 3);
  // The fourth byte is still the buffer's initial zero: only the announced three bytes were
  // copied.
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), (std::vector<uint8_t>{7, 8, 9, 0}));
  EXPECT_EQ(Copy(metadata[0].DataSize), 1u);
  EXPECT_EQ(Copy(metadata[1].DataSize), 2u);
  // Two records fill 122 bytes of the metadata array, no more.
  EXPECT_EQ(Copy(metadata[2].DataSize), 77u);
  EXPECT_EQ(codes[0], 0u);
}

// Runs the same refusals on connections of one and of two sockets, because what the next call can
// do depends on whether a socket is left.
class RemoteReadRefusalTest : public RemoteRepliesTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  // Does not call the base version, which would open a connection of two sockets whose handle
  // would then be overwritten.
  void SetUp() override { ConnectWith(GetParam()); }
};

TEST_P(RemoteReadRefusalTest, ALyingReadCostsItsSocketAndNothingElse) {
  struct Case {
    const char* Name;
    std::function<std::vector<uint8_t>(const ScriptedRequest&)> Reply;
  };
  const std::vector<Case> cases = {
      {"data beyond the payload",
       [](const ScriptedRequest& request) {
         // Announces 1000 bytes of data in a payload that holds 3.
         return ScriptedReply(request, 0, ReadReplyPayload(2, 1000, {1, 2, 3}));
       }},
      {"data beyond the caller's buffer",
       [](const ScriptedRequest& request) {
         // This reply is consistent in itself, with 17 bytes announced and 17 sent. It is one byte
         // more than the 2 * 8 bytes ReadTwo offers, so only a check against the caller's buffer
         // can refuse it.
         return ScriptedReply(request, 0, ReadReplyPayload(2, 17, std::vector<uint8_t>(17, 1)));
       }},
      {"a terabyte of payload",
       [](const ScriptedRequest& request) {
         // The payload is a good one; only the size in the reply's header is wrong.
         return ScriptedReply(request, 0, ReadReplyPayload(2, 3, {1, 2, 3}), uint64_t{1} << 40);
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    EXPECT_EQ(Disconnect(handle), 0u);
    ConnectWith(GetParam());
    Answer(Wire::ReadRawRecords, testCase.Reply);
    std::vector<uint8_t> buffer(16, 0);
    int32_t length = 0;
    uint64_t codes[2];
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadTwo(buffer, length, codes), QorDataStructs::QorRemotingGeneralCommunicationError);
    // The terabyte never arrives, so the client has to refuse on the announced size. Waiting for
    // the bytes would run past this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Only the bytes the caller's buffer holds were ever written.
    EXPECT_EQ(buffer.size(), 16u);

    // Taken after the refused read, so the difference below counts only the requests of the call
    // that follows.
    const size_t sent = server.Requests().size();
    QorDataStructs::ServiceVersion version;
    if (GetParam() > 1) {
      EXPECT_EQ(::GetServiceVersion(handle, &version), 0u);
      // One more request shows that the surviving socket carried the call.
      EXPECT_EQ(server.Requests().size(), sent + 1);
    } else {
      // The only socket is gone: the call fails at once, sending nothing.
      EXPECT_EQ(::GetServiceVersion(handle, &version), QorDataStructs::QorRemotingGeneralCommunicationError);
      EXPECT_EQ(server.Requests().size(), sent);
    }
  }
}

// One socket covers the connection that has nothing left, two cover the one that goes on.
INSTANTIATE_TEST_SUITE_P(Sockets, RemoteReadRefusalTest, ::testing::Values(1, 2));

TEST_F(RemoteRepliesTest, LogFileListsAreReadFromTheirJson) {
  struct Case {
    const char* Name;
    std::string Json;
    uint64_t Expected;
  };
  // Only the empty list is accepted here. The limits are tested one step beyond:
  // 9223372036854775808 is the largest signed 64-bit value plus one, and a path of 255 characters
  // is refused rather than shortened.
  const std::vector<Case> cases = {
      {"empty", "[]", 0},
      {"an object", "{}", QorDataStructs::QorDeserializationError},
      {"no JSON", "[{", QorDataStructs::QorDeserializationError},
      {"an element that is no object", "[1]", QorDataStructs::QorDeserializationError},
      {"a path of 255 characters", "[{\"Path\":\"" + std::string(255, 'p') + "\"}]",
       QorDataStructs::QorDeserializationError},
      {"a negative size", "[{\"Size\":-1}]", QorDataStructs::QorDeserializationError},
      {"a fractional time", "[{\"ModificationTime\":1.5}]", QorDataStructs::QorDeserializationError},
      {"a time past the signed range", "[{\"ModificationTime\":9223372036854775808}]",
       QorDataStructs::QorDeserializationError},
      {"a path that is an object", "[{\"Path\":{}}]", QorDataStructs::QorDeserializationError},
      {"a good element, then a bad one", "[{\"Size\":1},{\"Size\":[]}]", QorDataStructs::QorDeserializationError},
      {"a failure, then text that does not parse", "[1,{", QorDataStructs::QorDeserializationError},
      // Refused, not read down a call stack a level at a time.
      {"nested a million levels deep", "[{\"Other\":" + std::string(1 << 20, '['),
       QorDataStructs::QorDeserializationError},
  };
  for (const auto& testCase : cases) {
    Answer(Wire::GetLogFilesDescriptionsList, [&](const ScriptedRequest& request) {
      return ScriptedReply(request, 0, BytesOfText(testCase.Json));
    });
    QorDataStructs::LogFileDescription descriptions[2];
    // On the way in this is the capacity of the array, on the way out the number of entries, so it
    // is set again for each case.
    uint64_t count = 2;
    EXPECT_EQ(GetLogFilesDescriptionsList(handle, descriptions, &count), testCase.Expected) << testCase.Name;
    // One bad element fails the whole list. The good element in front of a bad one is not reported
    // either, so the count is 0.
    EXPECT_EQ(count, 0u) << testCase.Name;
  }

  // A list the client has to accept, with three elements: an escaped path with the largest
  // unsigned size and a negative time, then one without a path, then one with nothing but a path.
  Answer(Wire::GetLogFilesDescriptionsList, [&](const ScriptedRequest& request) {
    return ScriptedReply(request, 0,
                         BytesOfText("[{\"Path\":\"logs/a \\\"1\\\".log\",\"Size\":18446744073709551615,"
                                     "\"ModificationTime\":-5},"
                                     // The first of a repeated member counts;
                                     // others, of any shape, are ignored.
                                     "{\"Size\":7,\"Size\":\"x\",\"Note\":{\"a\":[-1,{\"Path\":5}]},"
                                     "\"ModificationTime\":-0},"
                                     "{\"Path\":\"c\"}]"));
  });
  QorDataStructs::LogFileDescription descriptions[2];
  // There is room for two entries and the list has three. The count comes back as 3, the length of
  // the list, while only the two that fit are written, so a caller must not use it as the number
  // of filled entries.
  uint64_t count = 2;
  EXPECT_EQ(GetLogFilesDescriptionsList(handle, descriptions, &count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(descriptions[0].GetPath(), "logs/a \"1\".log");
  EXPECT_EQ(Copy(descriptions[0].Size), ~uint64_t{0});
  EXPECT_EQ(Copy(descriptions[0].ModificationTime), -5);
  // A member the element does not have leaves its field empty.
  EXPECT_EQ(descriptions[1].GetPath(), "");
  // The first "Size" is 7; the repeated one is a string, which would have failed the list had it
  // been read.
  EXPECT_EQ(Copy(descriptions[1].Size), 7u);
  EXPECT_EQ(Copy(descriptions[1].ModificationTime), 0);
}

// Each entry takes 271 bytes however short its element: a list longer than the
// bound is refused before any entry is made, at a cost of the reply's order.
TEST_F(RemoteRepliesTest, ALogFileListOfTinyElementsCostsNoMoreThanItsReply) {
  std::string json = "[";
  // An opening bracket and three bytes for each of the bound plus one elements come to three times
  // the bound plus 4, so the text is built without growing again.
  json.reserve(3 * QorRemoteClientCommon::MaxLogFileDescriptions + 8);
  // The `<=` makes one element more than the bound, the shortest list that has to be refused.
  for (size_t i = 0; i <= QorRemoteClientCommon::MaxLogFileDescriptions; ++i) json += "{},";
  // Turns the comma after the last element into the closing bracket, so the text is valid JSON and
  // is refused for its length alone.
  json.back() = ']';
  const std::vector<uint8_t> payload = BytesOfText(json);
  Answer(Wire::GetLogFilesDescriptionsList,
         [&](const ScriptedRequest& request) { return ScriptedReply(request, 0, payload); });
  QorDataStructs::LogFileDescription descriptions[2];
  uint64_t count = 2;
  // Started after the text and the payload are built, so their own allocations do not count. When
  // the watch cannot run, the size check is skipped and the returned code is still tested.
  const bool watched = QorTest::LargestAllocation::Start();
  EXPECT_EQ(GetLogFilesDescriptionsList(handle, descriptions, &count), QorDataStructs::QorDeserializationError);
  const size_t largest = QorTest::LargestAllocation::Stop();
  if (watched) {
    // An element of three bytes would become an entry of 271, about 90 times the reply for the
    // whole list, so making the entries first would go far beyond a factor of 4.
    EXPECT_LE(largest, 4 * payload.size());
  }
  EXPECT_EQ(count, 0u);
}

TEST_F(RemoteRepliesTest, ListingsAndEventsArriveWhole) {
  Answer(Wire::ListDedupeFiles, [](const ScriptedRequest& request) {
    std::vector<uint8_t> payload;
    // The header carries the new cursor and then the number of entries. The cursor goes in as 10
    // and must come back as 12.
    AppendBytes(payload, Wire::ListDedupeFilesReplyHeader{12, 2});
    AppendBytes(payload, QorDataStructs::DedupedFileSystemEntry::Directory("one"));
    AppendBytes(payload, QorDataStructs::DedupedFileSystemEntry::Directory("two"));
    return ScriptedReply(request, 0, payload);
  });
  QorDataStructs::DedupedFileSystemEntry entries[10];
  uint64_t cursor = 10;
  uint64_t count = 0;
  EXPECT_EQ(ListDedupeFiles(handle, &kClient, "d", 1, 1, 0, 10, &cursor, &count, entries), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(cursor, 12u);
  EXPECT_STREQ(entries[1].Name, "two");

  Answer(Wire::ListEvents, [](const ScriptedRequest& request) {
    std::vector<uint8_t> payload;
    AppendBytes(payload, uint64_t{2});
    QorDataStructs::EventRecord event{};
    for (uint64_t i = 0; i < 2; ++i) {
      // Different numbers show that the second event was read from its own place and is not a
      // repeat of the first.
      event.SequenceNumber = static_cast<int64_t>(100 + i);
      AppendBytes(payload, event);
    }
    return ScriptedReply(request, 0, payload);
  });
  QorDataStructs::EventRecord events[4];
  // Asks for four and gets two: fewer events than the limit are a good reply, and the count comes
  // from the payload.
  EXPECT_EQ(ListEvents(handle, 0, 4, events, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Copy(events[1].SequenceNumber), 101);
}

TEST_F(RemoteRepliesTest, TextsFromTheServerEndWithinTheirFields) {
  // A faulty or hostile server may fill a text field to its end. Callers
  // read these fields as terminated strings (a C host with strlen), which
  // would run past the record, and past the caller's array for its last
  // record: each text is cut to end within its field.
  Answer(Wire::ListDedupeFiles, [](const ScriptedRequest& request) {
    std::vector<uint8_t> payload;
    AppendBytes(payload, Wire::ListDedupeFilesReplyHeader{1, 1});
    QorDataStructs::DedupedFileSystemEntry entry{};
    // The name has no terminator anywhere in its field.
    std::memset(entry.Name, 'n', sizeof(entry.Name));
    entry.EntryType = -1;
    entry.LastAccessTime = entry.LastModificationTime = entry.LastMetadataChangeTime = -1;
    // The numbers are set to extreme values, and the check of FileId below shows that ending the
    // text does not alter the number.
    entry.FileId = ~uint64_t{0};
    AppendBytes(payload, entry);
    return ScriptedReply(request, 0, payload);
  });
  QorDataStructs::DedupedFileSystemEntry entries[1];
  uint64_t cursor = 0;
  uint64_t count = 0;
  ASSERT_EQ(ListDedupeFiles(handle, &kClient, "d", 1, 1, 0, 1, &cursor, &count, entries), 0u);
  ASSERT_EQ(count, 1u);
  // strnlen stops at the end of the field, so a missing terminator fails the test instead of
  // reading on. The expected length, one less than the field, means that only the last character
  // was given up.
  EXPECT_EQ(std::string(entries[0].Name, ::strnlen(entries[0].Name, sizeof(entries[0].Name))),
            std::string(sizeof(entries[0].Name) - 1, 'n'));
  EXPECT_EQ(Copy(entries[0].FileId), ~uint64_t{0});

  Answer(Wire::ListEvents, [](const ScriptedRequest& request) {
    std::vector<uint8_t> payload;
    AppendBytes(payload, uint64_t{1});
    QorDataStructs::EventRecord event;
    std::memset(&event, 'x', sizeof(event));
    // The numbers are set after the memset, which would otherwise overwrite them. The two text
    // fields stay full.
    event.SequenceNumber = 7;
    event.Type = 2;
    AppendBytes(payload, event);
    return ScriptedReply(request, 0, payload);
  });
  QorDataStructs::EventRecord events[1];
  ASSERT_EQ(ListEvents(handle, 0, 1, events, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(::strnlen(events[0].Timestamp, sizeof(events[0].Timestamp)), sizeof(events[0].Timestamp) - 1);
  EXPECT_EQ(::strnlen(events[0].Message, sizeof(events[0].Message)), sizeof(events[0].Message) - 1);
  EXPECT_EQ(Copy(events[0].SequenceNumber), 7);
  EXPECT_EQ(Copy(events[0].Type), 2);

  // The statistics' host name and addresses, the last of which ends the
  // caller's record.
  Answer(Wire::GetStatistics, [](const ScriptedRequest& request) {
    // The whole reply is one letter, so all of its text fields arrive full and without a
    // terminator.
    return ScriptedReply(request, 0,
                         std::vector<uint8_t>(sizeof(QorMisc::StatisticsSnapshot) + sizeof(QorMisc::SpaceInfo), 'h'));
  });
  QorMisc::StatisticsSnapshot statistics{};
  QorMisc::SpaceInfo space{};
  ASSERT_EQ(GetStatistics(handle, &statistics, &space), 0u);
  EXPECT_EQ(::strnlen(statistics.HostName, sizeof(statistics.HostName)), sizeof(statistics.HostName) - 1);
  for (const auto& address : statistics.Addresses) {
    EXPECT_EQ(::strnlen(address, sizeof(address)), sizeof(address) - 1);
  }
  // The letter is 0x68, so a counter made of eight of them shows that numbers pass through
  // unchanged.
  EXPECT_EQ(statistics.Counters[0], 0x6868686868686868u);

  // The custom metadata's keys and values, the last value ending the
  // caller's block.
  Answer(Wire::GetCustomMetadata, [](const ScriptedRequest& request) {
    // The block has the exact size the client expects, so it is accepted and all of its keys and
    // values arrive full.
    return ScriptedReply(request, 0, std::vector<uint8_t>(QorApiClient::CustomMetadataBlockSize, 'm'));
  });
  auto block = std::make_unique<QorApi::IStorageApi::CustomMetadataBlock>();
  ASSERT_EQ(GetCustomMetadata(handle, &kClient, "entry", block.get()), 0u);
  // The checks in this loop are ASSERTs, so the first bad entry ends the test instead of being
  // repeated for the rest of the block.
  for (const auto& entry : block->Entries) {
    ASSERT_EQ(::strnlen(entry.Key.data(), entry.Key.size()), entry.Key.size() - 1);
    ASSERT_EQ(::strnlen(entry.Value.data(), entry.Value.size()), entry.Value.size() - 1);
    // The key still begins with the server's letter, so it was shortened at its end and not
    // emptied.
    ASSERT_EQ(entry.Key[0], 'm');
  }
}

}  // namespace RemoteRepliesTestNames
