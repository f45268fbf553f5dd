// The storage dispatcher over a fake storage API: each request's size checks
// and limits, the arguments the storage call receives, and the reply a client
// reads. Most cases call the dispatcher directly on one end of a loopback
// connection; the unknown operations go through a real listener.

#include "server/api/tests/CallsWrapperFixture.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/LogCapture.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/ListEventsRequest.h"
#include "server/remoting/wire/MigrateDedupeCacheRequest.h"
#include "server/remoting/wire/RemoteOperationType.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace CallsWrapperTest {

Wire::IoRequestHeader IoHeader(int32_t count, uint32_t recordSize = 0, uint32_t dedupedDataSize = 0) {
  Wire::IoRequestHeader header;
  header.RecordsCount = count;
  header.RecordSize = recordSize;
  header.DedupedDataSize = dedupedDataSize;
  header.WriteSessionId.Bytes[0] = 0xC1;
  header.WriteSessionId.Bytes[15] = 0xC2;
  header.Dedupe = 1;
  header.Reserved = 1;
  return header;
}

// A record-operation payload: the header, then zeros up to `size` bytes.
std::vector<uint8_t> RecordPayload(int32_t count, size_t size, uint32_t recordSize = 0, uint32_t dedupedDataSize = 0) {
  return Payload().Add(IoHeader(count, recordSize, dedupedDataSize)).Resize(size).Bytes();
}

// A write of `count` records of `recordBytes` bytes each, sent contiguous.
template <typename Metadata>
std::vector<uint8_t> WritePayload(int32_t count, uint32_t recordBytes) {
  Payload payload;
  payload.Add(IoHeader(count, 65536, count * recordBytes));
  for (int32_t i = 0; i < count; ++i) {
    Metadata metadata{};
    metadata.DataSize = recordBytes;
    payload.Add(metadata);
  }
  for (int32_t i = 0; i < count; ++i) {
    payload.Add(Wire::DedupeMapEntry{i * recordBytes, i * recordBytes, recordBytes});
  }
  for (int32_t i = 0; i < count; ++i) payload.Fill(recordBytes, static_cast<uint8_t>(0xD0 + i));
  return payload.Bytes();
}

TEST_F(CallsWrapperFixture, VersionAndInfoAnswerWhateverThePayload) {
  for (const auto& payload : {std::vector<uint8_t>{}, std::vector<uint8_t>(10, 0xEE), std::vector<uint8_t>(70000, 1)}) {
    const Outcome version = Call(Wire::GetServiceVersion, payload);
    EXPECT_EQ(sizeof(Wire::ResponseHeaderCommon) + version.Reply.size(), 57u);
    EXPECT_EQ(version.Reply, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    const Outcome info = Call(Wire::GetServiceInfo, payload);
    EXPECT_EQ(info.Reply, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  }
}

TEST_F(CallsWrapperFixture, OnlyTheConstantAnswersAreQuick) {
  // Quick operations are answered on the listener's io threads: anything
  // that reaches storage or waits must not be among them.
  for (int32_t code = -1; code <= CallsWrapper::LastOperation + 1; ++code) {
    const Wire::RequestHeaderCommon header(Wire::SessionId{}, code, 7, 0);
    const bool expected = code == Wire::GetServiceVersion || code == Wire::GetServiceInfo;
    EXPECT_EQ(dispatcher_.IsQuick(header), expected) << "operation " << code;
  }
}

TEST_F(CallsWrapperFixture, RequestsOfTheWrongSizeAreRefusedWithTheirOperationsMessage) {
  struct Case {
    int32_t Operation;
    std::vector<uint8_t> Payload;
    const char* Message;  // null: accepted
  };
  const auto write = [](int32_t count, uint32_t dataSize, size_t size) {
    return RecordPayload(count, size, 0, dataSize);
  };
  const std::vector<Case> cases = {
      // Raw-record writes: 62 + 73N + D, D first.
      {Wire::WriteRawRecords, write(2, 100, 308), nullptr},
      {Wire::WriteRawRecords, write(2, 100, 307), kPointer},
      {Wire::WriteRawRecords, write(2, 100, 309), kPointer},
      {Wire::WriteRawRecords, write(2, 0, 208), "ioRequestHeader->DedupedDataSize != 0"},
      {Wire::WriteUglyRawRecords, write(1, 10, 384), nullptr},
      {Wire::WriteUglyRawRecords, write(1, 10, 383), kPointer},
      // A negative count whose formula would match, a count above the limit,
      // a payload shorter than its header.
      {Wire::WriteRawRecords, write(-1, 100, 89), kPointer},
      {Wire::DeleteRecords, RecordPayload(-7, 6), kPointer},
      {Wire::DeleteRecords, RecordPayload(-7, 62), kPointer},
      {Wire::DeleteRecords, RecordPayload((1 << 20) + 1, 62), kPointer},
      {Wire::ReadKeys, std::vector<uint8_t>(61), kPointer},
      // Id and key arrays.
      {Wire::ReadRawRecords, RecordPayload(3, 86), nullptr},
      {Wire::ReadRawRecords, RecordPayload(3, 87), kPointer},
      {Wire::DeleteRecords, RecordPayload(3, 85), kPointer},
      {Wire::ReadMetadata, RecordPayload(0, 62), nullptr},
      {Wire::ValidateRecords, RecordPayload(3, 86), nullptr},
      {Wire::MatchKeys, RecordPayload(3, 206), nullptr},
      {Wire::MatchKeysNoDedupe, RecordPayload(3, 86), kPointer},
      {Wire::IncrementRefs, RecordPayload(3, 86), nullptr},
      {Wire::IncrementRefs, RecordPayload(3, 230), nullptr},
      {Wire::IncrementRefs, RecordPayload(3, 100), kPointer},
      // Fixed sizes.
      {Wire::GetStatistics, {1}, kPointer},
      {Wire::Flush, std::vector<uint8_t>(63), nullptr},
      {Wire::Flush, std::vector<uint8_t>(62), kPointer},
      {Wire::ForceCompaction, {}, kPointer},
      {Wire::ForceCompaction, std::vector<uint8_t>(62), nullptr},
      {Wire::ForceCompaction, std::vector<uint8_t>(63), kPointer},
      {Wire::MigrateDedupeCache, std::vector<uint8_t>(66509), kPointer},
      {Wire::StartIntegrityCheck, {0}, kPointer},
      {Wire::GetIntegrityCheckProgress, {0}, kPointer},
      {Wire::SaveLogFileToDedupedFile, std::vector<uint8_t>(4096, 'a'), kSize},
      {Wire::ListEvents, std::vector<uint8_t>(15), kSize},
      {Wire::ListEvents, std::vector<uint8_t>(17), kSize},
      {Wire::CleanupRemoteResources, {0}, kSize},
      {Wire::PersistDedupeCache, {0}, kSize},
      {Wire::GetDedupeCacheProperties, {0}, kSize},
      {Wire::StartResizingBuiltInDedupeCache, std::vector<uint8_t>(7), kSize},
      {Wire::GetResizeDedupeCacheProgress, {0}, kSize},
  };
  for (const Case& c : cases) {
    if (c.Message != nullptr) {
      ExpectRefused(c.Operation, c.Payload, c.Message);
    } else {
      const Outcome outcome = Call(c.Operation, c.Payload);
      EXPECT_FALSE(outcome.Code.has_value())
          << "operation " << c.Operation << ", " << c.Payload.size() << " bytes: " << outcome.Message;
    }
  }
}

// A peer that cuts a request anywhere, or sends a few bytes more than its
// header and counts account for, is refused before any field past the
// received bytes is read, and nothing reaches the storage API.
TEST_F(CallsWrapperFixture, RecordAndServiceRequestsAreServedAtTheirWholeLengthOnly) {
  struct Case {
    int32_t Operation;
    std::vector<uint8_t> Whole;
  };
  auto migration = std::make_unique<Wire::MigrateDedupeCacheRequest>();
  migration->Migration.ExistingCount = 2;
  migration->Migration.NewCount = 1;
  std::vector<uint8_t> migrationBytes(sizeof(*migration));
  std::memcpy(migrationBytes.data(), migration.get(), migrationBytes.size());
  const std::vector<Case> cases = {
      {Wire::WriteRawRecords, WritePayload<QorDataStructs::QorRecordMetadata>(2, 10)},
      {Wire::WriteUglyRawRecords, WritePayload<QorDataStructs::QorUglyRecordMetadata>(2, 10)},
      {Wire::ReadRawRecords, RecordPayload(3, 62 + 24, 16)},
      {Wire::ReadUglyRawRecords, RecordPayload(3, 62 + 24, 16)},
      {Wire::DeleteRecords, RecordPayload(3, 62 + 24)},
      {Wire::ReadKeys, RecordPayload(3, 62 + 24)},
      {Wire::ReadMetadata, RecordPayload(3, 62 + 24)},
      {Wire::ValidateRecords, RecordPayload(3, 62 + 24, 16)},
      {Wire::MatchKeys, RecordPayload(3, 62 + 3 * 48)},
      {Wire::MatchKeysIncrementRefs, RecordPayload(3, 62 + 3 * 48)},
      {Wire::MatchKeysNoDedupe, RecordPayload(3, 62 + 3 * 48, 16)},
      // Ids only: with a key each it is a whole request of its own.
      {Wire::IncrementRefs, RecordPayload(3, 62 + 24)},
      {Wire::Flush, std::vector<uint8_t>(63)},
      {Wire::ForceCompaction, std::vector<uint8_t>(62)},
      {Wire::MigrateDedupeCache, migrationBytes},
      {Wire::ListEvents, std::vector<uint8_t>(sizeof(Wire::ListEventsRequest))},
      {Wire::StartResizingBuiltInDedupeCache, std::vector<uint8_t>(8)},
  };
  for (const Case& c : cases) ExpectOnlyTheWholePayloadServed(c.Operation, c.Whole);
}

TEST_F(CallsWrapperFixture, DataAndReadBuffersAreBoundedBeforeAnythingIsAllocated) {
  // A read buffer of N x RecordSize in 64 bits: 4 x 2^26 + 4 is above 256 MiB,
  // as is 2^20 x 2^32 (which wraps to 0 in 32 bits).
  ExpectRefused(Wire::ReadRawRecords, RecordPayload(4, 62 + 32, (1u << 26) + 1), kPointer);
  ExpectRefused(Wire::ReadUglyRawRecords, Payload().Add(IoHeader(1 << 20, 0xFFFFFFFF)).Resize(62 + (8 << 20)).Bytes(),
                kPointer);
  // The data a write rebuilds from its map is bounded like the data it sends.
  Payload write;
  write.Add(IoHeader(2, 0, 16));
  for (int i = 0; i < 2; ++i) {
    QorDataStructs::QorRecordMetadata metadata{};
    metadata.DataSize = (1u << 27) + 1;
    write.Add(metadata);
  }
  write.Fill(2 * 12 + 16);
  ExpectRefused(Wire::WriteRawRecords, write.Bytes(), kPointer);
  EXPECT_TRUE(api_.Calls().empty());
}

// A read by ids answers arrays several times the size of the ids it was sent:
// the listener must count them against its budget before the call makes them.
TEST_F(CallsWrapperFixture, ReadsNameTheirReplyArraysAsWorkingMemory) {
  constexpr int32_t kCount = 1000;
  for (const int32_t operation : {Wire::ReadRawRecords, Wire::ReadUglyRawRecords, Wire::ReadKeys, Wire::ReadMetadata}) {
    const auto payload = RecordPayload(kCount, 62 + 8 * kCount, 64);
    OpenSocketContext received;
    received.RequestHeader = Wire::RequestHeaderCommon(context_->SessionId, operation, 250, payload.size());
    received.Payload.assign(payload.begin(), payload.end());
    const uint64_t working = dispatcher_.WorkingBytes(received);

    const Outcome outcome = Call(operation, payload);
    ASSERT_FALSE(outcome.Code) << "operation " << operation << ": " << outcome.Message;
    // The reply beyond its record header (and a read's data length) is the
    // per-record arrays the call filled.
    const uint64_t arrays = outcome.Reply.size() - sizeof(Wire::IoRequestHeader) - sizeof(uint32_t);
    EXPECT_GT(arrays, payload.size()) << "operation " << operation;
    EXPECT_GE(working, arrays) << "operation " << operation;

    // A count the handler refuses reserves nothing: the peer gets its refusal.
    const auto refused = RecordPayload(-1, 62, 64);
    received.Payload.assign(refused.begin(), refused.end());
    EXPECT_EQ(dispatcher_.WorkingBytes(received), 0u) << "operation " << operation;
  }
}

// A 16-byte ListEvents request answers up to a page of 10,000 records of 1100
// bytes: the listener must count them before the call, and a peer asking for
// more, or for "all", must still fit the smallest budget (64 MiB), or it
// would be answered busy for good.
TEST_F(CallsWrapperFixture, EventListsNameTheirPageAsWorkingMemory) {
  constexpr uint64_t kRecord = sizeof(QorDataStructs::EventRecord);
  const auto workingBytesOf = [&](const std::vector<uint8_t>& payload) {
    OpenSocketContext received;
    received.RequestHeader = Wire::RequestHeaderCommon(context_->SessionId, Wire::ListEvents, 250, payload.size());
    received.Payload.assign(payload.begin(), payload.end());
    return dispatcher_.WorkingBytes(received);
  };
  const auto request = [](uint64_t maxEvents) { return Payload().Add(Wire::ListEventsRequest{0, maxEvents}).Bytes(); };
  // Replies small enough for the loopback socket to hold until read.
  for (int64_t i = 1; i <= 1000; ++i) {
    api_.Events.push_back(QorDataStructs::EventRecord::Make(i, "2024-01-02T03:04:05", 0, "e"));
  }
  for (const uint64_t maxEvents : {1, 3, 1000}) {
    SCOPED_TRACE(maxEvents);
    const uint64_t working = workingBytesOf(request(maxEvents));
    const Outcome outcome = Call(Wire::ListEvents, request(maxEvents));
    ASSERT_FALSE(outcome.Code) << outcome.Message;
    ASSERT_EQ(outcome.Reply.size(), sizeof(uint64_t) + maxEvents * kRecord);
    EXPECT_GE(working, maxEvents * kRecord);
  }
  // Up to a whole page, however many are asked for.
  for (const uint64_t maxEvents : {uint64_t{10000}, uint64_t{10001}, (uint64_t{1} << 32) + 1, ~uint64_t{0}}) {
    SCOPED_TRACE(maxEvents);
    const uint64_t working = workingBytesOf(request(maxEvents));
    EXPECT_GE(working, 10000 * kRecord);
    EXPECT_LE(working, uint64_t{64} << 20);
  }
  // Nothing to list, or a request the handler refuses: nothing reserved.
  EXPECT_EQ(workingBytesOf(request(0)), 0u);
  EXPECT_EQ(workingBytesOf(std::vector<uint8_t>(15, 0xFF)), 0u);
  EXPECT_EQ(workingBytesOf(Payload().Add(Wire::ListEventsRequest{0, 10}).Add(uint8_t{0}).Bytes()), 0u);
}

TEST_F(CallsWrapperFixture, AWriteReachesTheStorageCallAndItsReplyHasTheRecordShape) {
  const Outcome outcome = Call(Wire::WriteRawRecords, WritePayload<QorDataStructs::QorRecordMetadata>(3, 10));
  ASSERT_FALSE(outcome.Code) << outcome.Message;
  const auto call = api_.LastRecordCall();
  EXPECT_EQ(call.Operation, "WriteRawRecords");
  EXPECT_EQ(call.Count, 3u);
  EXPECT_EQ(call.DataSize, 30u);
  EXPECT_EQ(call.RecordSize, 65536u);
  EXPECT_EQ(call.Dedupe, 1);
  EXPECT_TRUE(call.HasLayout);
  EXPECT_EQ(call.Data[0], 0xD0);
  EXPECT_EQ(call.Data[29], 0xD2);
  EXPECT_EQ(call.Session.Id.Bytes[0], 0xC1);
  EXPECT_EQ(call.Session.Id.Bytes[15], 0xC2);
  // The peer's address: IPv4, its port (network order), 127.0.0.1.
  const auto& endpoint = call.Session.RemoteEndpoint;
  EXPECT_EQ(endpoint[0], 2);
  EXPECT_EQ((endpoint[2] << 8) | endpoint[3], context_->RemoteEndpoint.port());
  EXPECT_EQ(std::vector<uint8_t>(endpoint.begin() + 4, endpoint.begin() + 8), (std::vector<uint8_t>{127, 0, 0, 1}));

  EXPECT_EQ(outcome.Reply.size(), 110u);
  EXPECT_EQ(ReadAt<int32_t>(outcome.Reply, 0), 3);
  EXPECT_EQ(ReadAt<uint32_t>(outcome.Reply, 4), 0u);
  EXPECT_EQ(outcome.Reply[60], 1);
  EXPECT_EQ(outcome.Reply[61], 1);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadAt<uint64_t>(outcome.Reply, 62 + 8 * i), 0x77u);
    EXPECT_EQ(ReadAt<uint64_t>(outcome.Reply, 86 + 8 * i), uint64_t{QorDataStructs::QorRecordInPendingCache});
  }
  const Outcome ugly = Call(Wire::WriteUglyRawRecords, WritePayload<QorDataStructs::QorUglyRecordMetadata>(1, 10));
  ASSERT_FALSE(ugly.Code) << ugly.Message;
  EXPECT_EQ(api_.LastRecordCall().Operation, "WriteUglyRawRecords");
  EXPECT_EQ(ugly.Reply.size(), 78u);
}

TEST_F(CallsWrapperFixture, AServedLargeWriteLeavesItsBufferToTheListenerAndARefusedOneFreesIt) {
  // 20 records of 64 KiB: above the listener's large-payload size.
  auto payload = WritePayload<QorDataStructs::QorRecordMetadata>(20, 65536);
  ASSERT_GT(payload.size(), QorRemoteServer::Remoting::LargePayloadBytes);
  const Outcome served = Call(Wire::WriteRawRecords, payload);
  ASSERT_FALSE(served.Code.has_value()) << served.Message;
  EXPECT_GE(context_->Payload.capacity(), payload.size());
  // One byte too many: refused, and the buffer goes at once.
  payload.push_back(0);
  const Outcome refused = Call(Wire::WriteRawRecords, payload);
  ASSERT_TRUE(refused.Code.has_value());
  EXPECT_EQ(context_->Payload.capacity(), 0u);
}

// A per-record code the call left out would read as success for a record
// that was never written, read or counted: it carries the call's own code, or
// a generic failure when the call claims success, while the other holders the
// call left short are zeros (empty ids).
TEST_F(CallsWrapperFixture, ResultHoldersTheCallLeftShortAreSentAsZerosAndCodesAsTheCallsCode) {
  struct Case {
    int32_t Operation;
    std::vector<uint8_t> Payload;
    size_t ReplySize;
    size_t ErrorsAt;
    // The code the fake call gives each record it reaches.
    uint64_t Written;
  };
  constexpr uint64_t kDone = QorDataStructs::QorNoError;
  constexpr uint64_t kAbsent = QorDataStructs::QorNoRecord;
  constexpr uint64_t kPending = QorDataStructs::QorRecordInPendingCache;
  const std::vector<Case> cases = {
      {Wire::WriteRawRecords, WritePayload<QorDataStructs::QorRecordMetadata>(3, 10), 110, 86, kPending},
      {Wire::WriteUglyRawRecords, WritePayload<QorDataStructs::QorUglyRecordMetadata>(3, 10), 110, 86, kPending},
      {Wire::DeleteRecords, RecordPayload(3, 86), 86, 62, kAbsent},
      {Wire::IncrementRefs, RecordPayload(3, 86), 86, 62, kDone},
      {Wire::ValidateRecords, RecordPayload(3, 86, 16), 86, 62, kDone},
      {Wire::ReadKeys, RecordPayload(3, 86), 62 + 56 * 3, 62 + 48 * 3, kDone},
      {Wire::ReadMetadata, RecordPayload(3, 86), 62 + 83 * 3, 62 + 75 * 3, kDone},
      {Wire::MatchKeys, RecordPayload(3, 206), 110, 86, kDone},
      {Wire::MatchKeysIncrementRefs, RecordPayload(3, 206), 110, 86, kDone},
      {Wire::MatchKeysNoDedupe, RecordPayload(3, 206), 110, 86, kDone},
      {Wire::ReadRawRecords, RecordPayload(3, 86, 16), 66 + 69 * 3, 66 + 61 * 3, kDone},
      {Wire::ReadUglyRawRecords, RecordPayload(3, 86, 16), 66 + 308 * 3, 66 + 300 * 3, kDone},
  };
  for (const uint64_t result : {uint64_t{QorDataStructs::QorGenericError}, uint64_t{QorDataStructs::QorNoError}}) {
    api_.Result = result;
    // One code short, then none written at all.
    for (const bool untouched : {false, true}) {
      api_.ShortResults = !untouched;
      api_.UntouchedResults = untouched;
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "operation " << c.Operation << ", result " << result << ", "
                                        << (untouched ? "untouched" : "short"));
        const Outcome outcome = Call(c.Operation, c.Payload);
        ASSERT_FALSE(outcome.Code) << outcome.Message;
        EXPECT_EQ(static_cast<uint64_t>(outcome.Header.Result), result);
        ASSERT_EQ(outcome.Reply.size(), c.ReplySize);
        // The codes the call gave (absent, pending) stay as they are.
        const uint64_t missing = result != kDone ? result : uint64_t{QorDataStructs::QorGenericError};
        for (size_t i = 0; i < 3; ++i) {
          const uint64_t expected = untouched || i == 2 ? missing : c.Written;
          EXPECT_EQ(ReadAt<uint64_t>(outcome.Reply, c.ErrorsAt + 8 * i), expected) << "record " << i;
        }
        if (c.Operation == Wire::WriteRawRecords) {
          EXPECT_EQ(ReadAt<uint64_t>(outcome.Reply, 62 + 16), 0u);
        }
      }
    }
  }
}

TEST_F(CallsWrapperFixture, ReadRepliesCarryTheDataTheCallReadAndNoMore) {
  struct Case {
    uint64_t Reported;
    uint32_t Sent;
  };
  // 3 x 4096 bytes of room: what the call reports beyond it is never sent.
  for (const Case c : {Case{5000, 5000}, Case{0, 0}, Case{20000, 12288}}) {
    api_.ReadDataBytes = c.Reported;
    const Outcome outcome = Call(Wire::ReadRawRecords, RecordPayload(3, 86, 4096));
    ASSERT_FALSE(outcome.Code) << outcome.Message;
    EXPECT_EQ(uint64_t{outcome.Header.PayloadSize}, 66 + 69 * 3 + c.Sent);
    EXPECT_EQ(ReadAt<uint32_t>(outcome.Reply, 4), 4096u);
    EXPECT_EQ(ReadAt<uint32_t>(outcome.Reply, 62), c.Sent);
    if (c.Sent != 0) {
      EXPECT_EQ(outcome.Reply[66], 0x5A);
      EXPECT_EQ(outcome.Reply[66 + c.Sent - 1], 0x5A);
    }
    // The metadata right after the data.
    EXPECT_EQ(ReadAt<uint32_t>(outcome.Reply, 66 + c.Sent + 57), 0x44u);
  }
  api_.ReadDataBytes = 10;
  const Outcome ugly = Call(Wire::ReadUglyRawRecords, RecordPayload(2, 78, 8));
  ASSERT_FALSE(ugly.Code) << ugly.Message;
  EXPECT_EQ(uint64_t{ugly.Header.PayloadSize}, 66u + 308 * 2 + 10);
}

TEST_F(CallsWrapperFixture, RecordCallsGetTheirIdsKeysAndSizes) {
  Payload ids;
  ids.Add(IoHeader(2, 123)).Add(uint64_t{0x1111}).Add(uint64_t{0x2222});
  ASSERT_FALSE(Call(Wire::ValidateRecords, ids.Bytes()).Code);
  auto call = api_.LastRecordCall();
  EXPECT_EQ(call.Ids, (std::vector<uint64_t>{0x1111, 0x2222}));
  EXPECT_EQ(call.RecordSize, 123u);
  EXPECT_EQ(call.PipelineKey, std::vector<uint8_t>(32, 0));

  ASSERT_FALSE(Call(Wire::IncrementRefs, RecordPayload(3, 230)).Code);
  EXPECT_TRUE(api_.LastRecordCall().HasKeys);
  ASSERT_FALSE(Call(Wire::IncrementRefs, RecordPayload(3, 86)).Code);
  EXPECT_FALSE(api_.LastRecordCall().HasKeys);

  const Outcome copied = Call(Wire::MatchKeysNoDedupe, RecordPayload(1, 110, 777));
  ASSERT_FALSE(copied.Code);
  call = api_.LastRecordCall();
  EXPECT_EQ(call.RecordSize, 777u);
  EXPECT_EQ(call.WriteValue, 777u);
  // Only the copying match repeats the record size in its reply.
  EXPECT_EQ(ReadAt<uint32_t>(copied.Reply, 4), 777u);
  EXPECT_EQ(ReadAt<uint32_t>(Call(Wire::MatchKeys, RecordPayload(1, 110, 777)).Reply, 4), 0u);

  ASSERT_FALSE(Call(Wire::Flush, Payload().Add(IoHeader(0)).Add(uint8_t{1}).Bytes()).Code);
  EXPECT_EQ(api_.LastFinalize, 1);
  EXPECT_EQ(api_.LastRecordCall().Session.Id.Bytes[0], 0xC1);
}

TEST_F(CallsWrapperFixture, FixedRepliesHaveTheirSizes) {
  EXPECT_EQ(Call(Wire::GetStatistics, {}).Reply.size(), 2288u);
  EXPECT_EQ(Call(Wire::Flush, std::vector<uint8_t>(63)).Reply.size(), 272u);
  EXPECT_EQ(Call(Wire::ForceCompaction, std::vector<uint8_t>(62)).Reply.size(), 0u);
  EXPECT_EQ(Call(Wire::StartIntegrityCheck, {}).Reply.size(), 0u);
  EXPECT_EQ(Call(Wire::CleanupRemoteResources, {}).Reply.size(), 0u);
  EXPECT_EQ(Call(Wire::PersistDedupeCache, {}).Reply.size(), 0u);
  const Outcome properties = Call(Wire::GetDedupeCacheProperties, {});
  ASSERT_EQ(properties.Reply.size(), 49u);
  EXPECT_EQ(ReadAt<uint64_t>(properties.Reply, 0), 3u);
  const Outcome progress = Call(Wire::GetResizeDedupeCacheProgress, {});
  ASSERT_EQ(progress.Reply.size(), 44u);
  EXPECT_EQ(ReadAt<uint64_t>(progress.Reply, 0), 9u);
  EXPECT_EQ(Call(Wire::StartResizingBuiltInDedupeCache, Payload().Add(uint64_t{1} << 33).Bytes()).Reply.size(), 0u);
  EXPECT_EQ(api_.LastNewSize, uint64_t{1} << 33);
  const std::vector<std::string> expected = {"GetStatistics",
                                             "Flush",
                                             "ForceCompaction",
                                             "StartIntegrityCheck",
                                             "CleanupRemoteResources",
                                             "PersistDedupeCache",
                                             "GetDedupeCacheProperties",
                                             "GetResizeDedupeCacheProgress",
                                             "StartResizingBuiltInDedupeCache"};
  EXPECT_EQ(api_.Calls(), expected);
}

TEST_F(CallsWrapperFixture, IntegrityCheckProgressAlwaysHasItsTwentyOneBytes) {
  api_.Result = QorDataStructs::QorInvalidOperation;
  const Outcome before = Call(Wire::GetIntegrityCheckProgress, {});
  EXPECT_EQ(int64_t{before.Header.Result}, 7);
  EXPECT_EQ(before.Reply, std::vector<uint8_t>(21, 0));
  api_.Result = QorDataStructs::QorNoError;
  const Outcome finished = Call(Wire::GetIntegrityCheckProgress, {});
  ASSERT_EQ(finished.Reply.size(), 21u);
  EXPECT_EQ(ReadAt<uint64_t>(finished.Reply, 0), 10u);
  EXPECT_EQ(ReadAt<uint64_t>(finished.Reply, 8), 10u);
  EXPECT_EQ(finished.Reply[16], 1);
  EXPECT_EQ(ReadAt<int32_t>(finished.Reply, 17), 5);
}

TEST_F(CallsWrapperFixture, EventsAreListedFromTheirSequenceNumberUpToTheCount) {
  for (int64_t i = 1; i <= 12; ++i) {
    api_.Events.push_back(QorDataStructs::EventRecord::Make(i, "2024-01-02T03:04:05", 0, "event " + std::to_string(i)));
  }
  const Outcome outcome = Call(Wire::ListEvents, Payload().Add(Wire::ListEventsRequest{0, 10}).Bytes());
  EXPECT_EQ(api_.LastAfter, 0u);
  EXPECT_EQ(api_.LastMaxCount, 10u);
  ASSERT_EQ(outcome.Reply.size(), 8u + 1100 * 10);
  EXPECT_EQ(ReadAt<uint64_t>(outcome.Reply, 0), 10u);
  EXPECT_EQ(ReadAt<int64_t>(outcome.Reply, 8), 1);
  EXPECT_EQ(ReadAt<int64_t>(outcome.Reply, 8 + 1100 * 9), 10);
  EXPECT_EQ(Call(Wire::ListEvents, Payload().Add(Wire::ListEventsRequest{5, 0}).Bytes()).Reply.size(), 8u);
}

TEST_F(CallsWrapperFixture, LogFilesTravelAsJsonAndALogFileNameAsItsBytes) {
  const Outcome empty = Call(Wire::GetLogFilesDescriptionsList, {1, 2, 3});
  EXPECT_EQ(uint64_t{empty.Header.PayloadSize}, 2u);
  EXPECT_EQ(std::string(empty.Reply.begin(), empty.Reply.end()), "[]");
  api_.LogFiles = {QorDataStructs::LogFileDescription::Make("logs/\"quoted\".log", 12, -3)};
  const Outcome listed = Call(Wire::GetLogFilesDescriptionsList, {});
  EXPECT_EQ(std::string(listed.Reply.begin(), listed.Reply.end()),
            R"([{"Path":"logs/\"quoted\".log","Size":12,"ModificationTime":-3}])");

  const std::string name = "qor_2024-01-02.1.log";
  const Outcome saved = Call(Wire::SaveLogFileToDedupedFile, std::vector<uint8_t>(name.begin(), name.end()));
  EXPECT_EQ(api_.LastLogFileName, name);
  EXPECT_EQ(std::string(saved.Reply.begin(), saved.Reply.end()), "deduped/" + name);
  // No payload is an empty name, not the last request's bytes.
  Call(Wire::SaveLogFileToDedupedFile, {});
  EXPECT_EQ(api_.LastLogFileName, "");
}

TEST_F(CallsWrapperFixture, MigrationCountsAreCheckedAndPasswordsNeverLogged) {
  QorTest::LogCapture log;
  auto request = std::make_unique<Wire::MigrateDedupeCacheRequest>();
  std::strcpy(request->Migration.Existing[0].Host, "redis-a");
  std::strcpy(request->Migration.Existing[0].Password, "hunter2-secret");
  request->Migration.ExistingCount = 1;
  request->Migration.NewCount = 250;
  std::vector<uint8_t> bytes(sizeof(*request));
  std::memcpy(bytes.data(), request.get(), bytes.size());
  api_.Result = QorDataStructs::QorInvalidOperation;
  const Outcome outcome = Call(Wire::MigrateDedupeCache, bytes);
  EXPECT_EQ(int64_t{outcome.Header.Result}, 7);
  EXPECT_EQ(outcome.Reply.size(), 0u);
  EXPECT_EQ(api_.LastExistingCount, 1u);
  EXPECT_EQ(api_.LastNewCount, 250u);
  for (const uint32_t existing : {251u, 0xFFFFFFFFu}) {
    request->Migration.ExistingCount = existing;
    std::memcpy(bytes.data(), request.get(), bytes.size());
    ExpectRefused(Wire::MigrateDedupeCache, bytes, kPointer);
  }
  for (const auto& record : log.Records()) EXPECT_EQ(record.text.find("hunter2"), std::string::npos) << record.text;
}

TEST_F(CallsWrapperFixture, AHugeDeclaredPayloadIsDrainedWithoutAllocationUntilThePeerLeaves) {
  context_->RequestHeader =
      Wire::RequestHeaderCommon(context_->SessionId, Wire::WriteRawRecords, 250, uint64_t{1} << 40);
  std::thread peer([&] {
    const std::vector<uint8_t> part(1 << 20, 3);
    client_->Send(part.data(), part.size());
    client_->Close();
  });
  try {
    RemotingTest::ReceivePayloadAsTheListenerWould(dispatcher_, *context_);
    dispatcher_.HandleRemoteCall(context_);
    ADD_FAILURE() << "a payload cut short was accepted";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorRemotingGeneralCommunicationError);
  }
  peer.join();
  EXPECT_EQ(context_->Payload.capacity(), 0u);
  EXPECT_TRUE(api_.Calls().empty());
}

TEST_F(CallsWrapperFixture, TheEndOfASessionReachesTheStorageApiAndItsFailureIsOnlyLogged) {
  // The first socket's end and the last one's: each releases the session.
  struct Case {
    const char* failure;
    void (CallsWrapper::*report)(const std::shared_ptr<OpenSocketContext>&);
  };
  const Case cases[] = {{"HandleSocketDisconnected handler failed with", &CallsWrapper::HandleSocketDisconnected},
                        {"HandleSessionEnded handler failed with", &CallsWrapper::HandleSessionEnded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    QorTest::LogCapture log;
    api_.DisconnectResult = QorDataStructs::QorNoError;
    api_.LastConnection = {};
    (dispatcher_.*c.report)(context_);
    EXPECT_EQ(0, std::memcmp(api_.LastConnection.Bytes.data(), context_->SessionId.data, 16));
    api_.DisconnectResult = QorDataStructs::QorGenericError;
    EXPECT_NO_THROW((dispatcher_.*c.report)(context_));
    const auto records = log.Records();
    EXPECT_EQ(QorTest::LogCapture::Find(records, c.failure).size(), 1u);
  }
}

// Behind a real listener: refusals become header-only replies with Result 51,
// and the socket goes on serving.
TEST(CallsWrapperListenerTest, UnknownOperationsAreLoggedRefusedAndTheSocketServesOn) {
  QorTest::LogCapture log;
  const std::vector<int32_t> unknown = {17, 0, 20, 32, 77, -5, 16, 33};
  {
    FakeStorageApi api;
    const int port = RemotingTest::FreePort();
    QorRemoteServer::Remoting::RemoteServer server(port, std::make_shared<CallsWrapper>(&api), 2);
    RawSocket socket(port);
    const auto session = RemotingTest::SessionOf(4);
    ASSERT_EQ(socket.Handshake(session), std::optional<uint64_t>(0));
    for (const int32_t operation : unknown) {
      ASSERT_TRUE(socket.SendRequest(session, operation, std::vector<uint8_t>(10, 0xAA)));
      const auto header = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
      ASSERT_TRUE(header.has_value());
      EXPECT_EQ(int32_t{header->Operation}, operation);
      EXPECT_EQ(int64_t{header->Result}, 51);
      EXPECT_EQ(uint64_t{header->PayloadSize}, 0u);
      // Served on: a version request right after.
      ASSERT_TRUE(socket.SendRequest(session, Wire::GetServiceVersion, {}));
      const auto version = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
      ASSERT_TRUE(version.has_value());
      EXPECT_EQ(int64_t{version->Result}, 0);
      uint64_t value = 0;
      ASSERT_TRUE(socket.Receive(&value, sizeof(value)));
      EXPECT_EQ(value, 1u);
    }
    // An oversized payload is refused the same way.
    ASSERT_TRUE(socket.SendRequest(session, Wire::ListEvents, std::vector<uint8_t>(100000, 1)));
    const auto refused = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(int64_t{refused->Result}, 51);
    EXPECT_EQ(api.Calls(), std::vector<std::string>(unknown.size(), "GetServiceVersion"));
  }
  const auto records = log.Records();
  for (const int32_t operation : unknown) {
    EXPECT_EQ(QorTest::LogCapture::Find(
                  records, "Got unknown operation for processing. Operation code is: " + std::to_string(operation))
                  .size(),
              1u)
        << operation;
  }
}

}  // namespace CallsWrapperTest
