// The reply constructors and the payload records of the storage operations:
// what a remote client reads byte for byte.

#include "server/foundation/errors/QorException.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/IntegrityCheckProgressReply.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/ListEventsRequest.h"
#include "server/remoting/wire/MigrateDedupeCacheRequest.h"
#include "server/remoting/wire/OverNetworkBufferConstructors.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OverNetworkBufferConstructorsTest {

using namespace QorRemoteCommon::OverNetworkStructures;
namespace Replies = QorRemoteCommon::OverNetworkBufferConstructors;
using QorDataStructs::QorErrorCodes;

// The message as it leaves: every block, back to back.
std::vector<uint8_t> Flatten(const NonOwningDataBuffer& buffer) {
  // The result is a copy, so it stays valid after the buffer passed in is gone; several tests
  // below flatten a temporary and go on reading the bytes. Blocks are joined in the order they
  // were added, with no padding between them.
  std::vector<uint8_t> bytes;
  for (const auto& block : buffer.Blocks()) bytes.insert(bytes.end(), block.Data(), block.Data() + block.Size());
  return bytes;
}

// Copies the value out rather than casting the pointer, because most offsets used here are not
// aligned: the payload starts at 49, right after the header. There is no bounds check, so the
// caller must know that offset + sizeof(T) lies within the bytes. The value is read in the byte
// order of the machine.
template <typename T>
T ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Sixteen different bytes, 0x30 to 0x3F, so that a shifted, shortened or reordered id does not
// compare equal. The request test at the end writes the same sequence out by hand, so the two must
// change together.
SessionId Session() {
  SessionId id{};
  for (uint8_t i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(0x30 + i);
  return id;
}

// The header fields and that exactly PayloadSize bytes follow it.
void ExpectReply(const std::vector<uint8_t>& bytes, int32_t operation, int64_t result, uint64_t payloadSize) {
  // Leaves this helper before a header is read past the end of a message that is too short.
  ASSERT_GE(bytes.size(), sizeof(ResponseHeaderCommon));
  const auto header = ReadAt<ResponseHeaderCommon>(bytes, 0);
  EXPECT_TRUE(header.ResponseHeader.IsCorrect());
  EXPECT_EQ(header.SessionId, Session());
  // The braces copy the field into a plain integer of the named width before the macro binds a
  // reference to it.
  EXPECT_EQ(int32_t{header.Operation}, operation);
  EXPECT_EQ(int64_t{header.Result}, result);
  EXPECT_EQ(uint64_t{header.PayloadSize}, payloadSize);
  // Ties the announced size to the bytes really sent. A header that names 110 bytes with 109
  // behind it would pass the check above and fail here, where a client would wait for the missing
  // byte.
  EXPECT_EQ(bytes.size(), sizeof(ResponseHeaderCommon) + payloadSize);
}

TEST(PayloadRecordsTest, ReplyIoHeaderCarriesCountSizeAndTheTwoFlags) {
  const IoRequestHeader header = IoRequestHeader::ForReply(3, 4096);
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  EXPECT_EQ(ReadAt<int32_t>(bytes, 0), 3);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 4), 4096u);
  // The bytes between the size field and the flags must leave as zeros, not as whatever the memory
  // held. With the flags at 60 and 61 the record is 62 bytes long, the number the payload sizes
  // below build on.
  for (size_t i = 8; i < 60; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(bytes[60], 1);
  EXPECT_EQ(bytes[61], 1);
}

TEST(PayloadRecordsTest, MigrationCountsFitTheirListsOnly) {
  struct Case {
    uint32_t Existing;
    uint32_t New;
    bool Fits;
  };
  // Each list has its own limit of 250 and they share none of it: 250 and 250 fit together, while
  // 251 fails even beside an empty list. In the last case a 32-bit sum would wrap, 0xFFFFFFFF + 1
  // = 0, and look like an empty request, so the counts have to be judged one by one.
  for (const Case& c :
       {Case{0, 0, true}, Case{250, 250, true}, Case{251, 0, false}, Case{0, 251, false}, Case{0xFFFFFFFF, 1, false}}) {
    MigrateDedupeCacheRequest request;
    request.Migration.ExistingCount = c.Existing;
    request.Migration.NewCount = c.New;
    EXPECT_EQ(request.CountsFit(), c.Fits) << c.Existing << " " << c.New;
  }
}

TEST(ReplyConstructorsTest, EveryShapeHasItsPayloadSizeAndCarriesTheRequestsOperation) {
  // The arrays hold three entries where the empty cases pass none. Together they pin both parts of
  // a size: no records gives the fixed 62, and three give 62 + 48, hence 16 for each record.
  const QorDataStructs::QorRecordId ids[3] = {{1}, {2}, {3}};
  const QorErrorCodes errors[3] = {QorDataStructs::QorNoError, QorDataStructs::QorNoRecord, QorDataStructs::QorNoError};
  const QorDataStructs::QorRecordKey keys[3] = {};
  const QorDataStructs::QorRecordRawMetadata raw[3] = {};
  const QorDataStructs::EventRecord events[2] = {QorDataStructs::EventRecord::Make(1, "t", 0, "a"),
                                                 QorDataStructs::EventRecord::Make(2, "t", 0, "b")};
  const uint8_t data[30] = {};
  const QorDataStructs::QorRecordMetadata metadata[3] = {};
  const QorDataStructs::DedupedFileInfo infos[3] = {};
  const QorDataStructs::DedupedFileSystemEntry entries[2] = {};
  // This block fills a payload of 589824 bytes (576 KiB), so it is kept on the heap instead of in
  // the stack frame of the test.
  const auto custom = std::make_unique<QorCore::DedupedFileIo::CustomMetadataBlock>();
  struct Case {
    const char* Name;
    // The build is deferred until the loop runs it, so a constructor that throws does so under the
    // trace that names its case. The lambdas refer to the arrays above, which therefore have to
    // outlive the table.
    std::function<NonOwningDataBuffer()> Build;
    int32_t Operation;
    uint64_t PayloadSize;
  };
  const std::vector<Case> cases = {
      {"header only", [] { return Replies::ConstructBufferForHeaderOnlyResponse(Session(), UnlockFileSystemEntry, 7); },
       UnlockFileSystemEntry, 0},
      {"version", [] { return Replies::ConstructBufferForServiceVersionResponse(Session(), 7, {1}); },
       GetServiceVersion, 8},
      {"info",
       [] {
         // The version takes 8 bytes, as in the case before, and the second value adds 4.
         return Replies::ConstructBufferForServiceInfoResponse(Session(), 7, {{1}, 1});
       },
       GetServiceInfo, 12},
      {"ugly write",
       [&] {
         // 62 bytes of record header, then 8 for an id and 8 for an error code per record: 62 + 16
         // * 3 = 110.
         return Replies::ConstructBufferForRecordIdsResponse(Session(), WriteUglyRawRecords, 7, 3, 0, ids, errors);
       },
       WriteUglyRawRecords, 62 + 16 * 3},
      {"no records",
       [&] { return Replies::ConstructBufferForRecordIdsResponse(Session(), MatchKeys, 7, 0, 0, nullptr, nullptr); },
       MatchKeys, 62},
      {"error codes",
       [&] { return Replies::ConstructBufferForErrorCodesResponse(Session(), IncrementRefs, 7, 3, errors); },
       IncrementRefs, 62 + 8 * 3},
      {"keys", [&] { return Replies::ConstructBufferForReadKeysResponse(Session(), 7, 3, keys, errors); }, ReadKeys,
       62 + 56 * 3},
      {"raw metadata", [&] { return Replies::ConstructBufferForReadMetadataResponse(Session(), 7, 3, raw, errors); },
       ReadMetadata, 62 + 83 * 3},
      {"integrity check", [] { return Replies::ConstructBufferForIntegrityCheckProgressResponse(Session(), 7, {}); },
       GetIntegrityCheckProgress, 21},
      {"events", [&] { return Replies::ConstructBufferForListEventsResponse(Session(), 7, events, 2); }, ListEvents,
       8 + 1100 * 2},
      {"no events", [] { return Replies::ConstructBufferForListEventsResponse(Session(), 7, nullptr, 0); }, ListEvents,
       8},
      {"cache properties", [] { return Replies::ConstructBufferForDedupeCachePropertiesResponse(Session(), 7, {}); },
       GetDedupeCacheProperties, 49},
      {"resize progress", [] { return Replies::ConstructBufferForResizeDedupeCacheProgressResponse(Session(), 7, {}); },
       GetResizeDedupeCacheProgress, 44},
      {"simple file", [] { return Replies::ConstructBufferForSimpleFileResponse(Session(), CloseSimpleFile, 7, 5); },
       CloseSimpleFile, 24},
      {"simple file size", [] { return Replies::ConstructBufferForSimpleFileSizeResponse(Session(), 7, 5, 9); },
       GetSimpleFileSize, 32},
      {"simple file read",
       [&] { return Replies::ConstructBufferForReadSimpleFileResponse(Session(), 7, 5, data, sizeof(data)); },
       ReadSimpleFile, 24 + 30},
      {"empty simple file read",
       [] { return Replies::ConstructBufferForReadSimpleFileResponse(Session(), 7, 5, nullptr, 0); }, ReadSimpleFile,
       24},
      {"deduped file",
       [] { return Replies::ConstructBufferForDedupedFileResponse(Session(), CreateDedupedFileChild, 7, {1, 2}); },
       CreateDedupedFileChild, 283},
      {"deduped file info",
       [] { return Replies::ConstructBufferForDedupedFileInfoResponse(Session(), OpenDedupedFile, 7, {}); },
       OpenDedupedFile, 68},
      {"deduped file codes",
       [&] {
         // The fixed 78 bytes are two 8-byte fields, the second holding the tag (4 here), and the
         // 62-byte record header. Three codes of 8 bytes bring the payload to 102.
         return Replies::ConstructBufferForDedupedFileCodesResponse(Session(), MatchKeysIncRefsInDedupedFile, 7, 4, 3,
                                                                    errors);
       },
       MatchKeysIncRefsInDedupedFile, 78 + 8 * 3},
      {"deduped file read",
       [&] {
         // The fixed part is the 78 bytes of a codes reply plus a 4-byte data length. Each record
         // adds 61 bytes of metadata and an 8-byte code, so the payload is 82 + 207 + 30 = 319.
         return Replies::ConstructBufferForReadDedupedFileResponse(Session(), 7, 3, 10, metadata, errors, data, 30);
       },
       ReadRawDataInDedupedFile, 82 + 69 * 3 + 30},
      {"files information",
       [&] { return Replies::ConstructBufferForDedupedFilesInfoResponse(Session(), 7, infos, errors, 3); },
       GetDedupedFilesInfo, 76 * 3},
      {"deleted files", [&] { return Replies::ConstructBufferForDeleteDedupedFilesResponse(Session(), 7, errors, 3); },
       DeleteDedupedFiles, 8 * 3},
      {"listing", [&] { return Replies::ConstructBufferForListDedupeFilesResponse(Session(), 7, 12, entries, 2); },
       ListDedupeFiles, 16 + 291 * 2},
      {"empty listing",
       [] { return Replies::ConstructBufferForListDedupeFilesResponse(Session(), 7, 12, nullptr, 0); },
       ListDedupeFiles, 16},
      {"custom metadata", [&] { return Replies::ConstructBufferForCustomMetadataResponse(Session(), 7, *custom); },
       GetCustomMetadata, 589824},
      {"metadata value", [] { return Replies::ConstructBufferForMetadataValueResponse(Session(), 7, {}); },
       GetMetadataValue, 1168},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share the result 7, which shows that a nonzero result reaches the header and does
    // not drop the payload. Where a constructor takes no operation, the expected one checks what
    // it fills in by itself.
    ExpectReply(Flatten(c.Build()), c.Operation, 7, c.PayloadSize);
  }
}

TEST(ReplyConstructorsTest, RecordIdsFollowTheirHeaderAndPrecedeTheErrorCodes) {
  const QorDataStructs::QorRecordId ids[3] = {{0x11}, {0x22}, {0x33}};
  const QorErrorCodes errors[3] = {QorDataStructs::QorNoError, QorDataStructs::QorNoRecord,
                                   QorDataStructs::QorRecordInPendingCache};
  const auto bytes =
      Flatten(Replies::ConstructBufferForRecordIdsResponse(Session(), WriteRawRecords, 0, 3, 0, ids, errors));
  // 62 + 3 * 8 for the ids + 3 * 8 for the codes = 110.
  ExpectReply(bytes, WriteRawRecords, 0, 110);
  const size_t payload = sizeof(ResponseHeaderCommon);
  EXPECT_EQ(ReadAt<int32_t>(bytes, payload), 3);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, payload + 4), 0u);
  EXPECT_EQ(bytes[payload + 60], 1);
  EXPECT_EQ(bytes[payload + 61], 1);
  for (size_t i = 0; i < 3; ++i) {
    // The ids stand together and the codes follow as a second array, not in pairs: ids at 62, 70
    // and 78, codes at 86, 94 and 102.
    EXPECT_EQ(ReadAt<uint64_t>(bytes, payload + 62 + 8 * i), ids[i].Record);
    EXPECT_EQ(ReadAt<uint64_t>(bytes, payload + 62 + 24 + 8 * i), uint64_t{errors[i]});
  }
}

TEST(ReplyConstructorsTest, ReadRepliesPutTheDataBeforeTheMetadataAndLeaveOutAnEmptyDataBlock) {
  const QorDataStructs::QorRecordMetadata metadata[3] = {};
  const QorErrorCodes errors[3] = {};
  const std::vector<uint8_t> data(5000, 0xAB);
  // The data pointer is valid in both rounds, so it is the length of 0 alone that leaves the block
  // out.
  for (const uint32_t dataBytes : {5000u, 0u}) {
    SCOPED_TRACE(dataBytes);
    const auto buffer = Replies::ConstructBufferForReadRecordsResponse(Session(), ReadRawRecords, 0, 3, 4096,
                                                                       data.data(), dataBytes, metadata, errors);
    // Header, IoRequestHeader, D, data (only when there is some), metadata, errors.
    EXPECT_EQ(buffer.Blocks().size(), dataBytes == 0 ? 5u : 6u);
    // The buffer is kept in a variable because flattening loses the block boundaries counted
    // above.
    const auto bytes = Flatten(buffer);
    ExpectReply(bytes, ReadRawRecords, 0, 66 + 69 * 3 + dataBytes);
    const size_t payload = sizeof(ResponseHeaderCommon);
    EXPECT_EQ(ReadAt<uint32_t>(bytes, payload + 4), 4096u);
    // The length field stays in the message even when it is 0; the client needs it to know that
    // metadata starts right behind it, at 66.
    EXPECT_EQ(ReadAt<uint32_t>(bytes, payload + 62), dataBytes);
    if (dataBytes != 0) {
      // Without data, offset 66 already belongs to the metadata, hence the condition.
      EXPECT_EQ(bytes[payload + 66], 0xAB);
    }
  }
  // The larger metadata takes 300 bytes plus an 8-byte code per record, 66 + 616 = 682 in all.
  // Here the data pointer is null, which is accepted with a length of 0, and the count of 2
  // decides how many of the three codes are sent.
  const QorDataStructs::QorUglyRecordMetadata ugly[2] = {};
  ExpectReply(Flatten(Replies::ConstructBufferForReadRecordsResponse(Session(), ReadUglyRawRecords, 0, 2, 10, nullptr,
                                                                     0, ugly, errors)),
              ReadUglyRawRecords, 0, 66 + 308 * 2);
}

TEST(ReplyConstructorsTest, DedupedFileRepliesPlaceTheirFieldsWhereTheClientReadsThem) {
  const size_t payload = sizeof(ResponseHeaderCommon);
  // A file reply names its handle at 255 and nothing else.
  auto bytes = Flatten(Replies::ConstructBufferForDedupedFileResponse(Session(), CreateDedupedFile, 7,
                                                                     {~uint64_t{0}, 0}));
  // 255 zeros, the 8 bytes of the handle, then 20 zeros. A handle of all ones marks its exact
  // first and last byte whatever the byte order.
  std::vector<uint8_t> expected(283, 0);
  std::fill(expected.begin() + 255, expected.begin() + 263, 0xFF);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + payload, bytes.end()), expected);

  // Codes: no chunks, the tag, then the record header with no record size.
  const QorErrorCodes errors[2] = {QorDataStructs::QorNoRecord, QorDataStructs::QorBadKey};
  bytes = Flatten(
      Replies::ConstructBufferForDedupedFileCodesResponse(Session(), WriteRawDataInDedupedFile, 0, 0xAB, 2, errors));
  EXPECT_EQ(ReadAt<uint64_t>(bytes, payload), 0u);
  EXPECT_EQ(ReadAt<uint64_t>(bytes, payload + 8), 0xABu);
  EXPECT_EQ(ReadAt<int32_t>(bytes, payload + 16), 2);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, payload + 20), 0u);
  // The record header starts at 16 here, so its last flag, byte 61, lands at 77 and the codes
  // begin at 78.
  EXPECT_EQ(bytes[payload + 77], 1);
  EXPECT_EQ(ReadAt<uint64_t>(bytes, payload + 86), uint64_t{QorDataStructs::QorBadKey});

  // A read: no tag, the record size, D, metadata, codes, and the data last.
  QorDataStructs::QorRecordMetadata metadata[2] = {};
  // Only the second entry is marked, so finding the value proves the 61-byte step between entries
  // as well as the place of the field, 57 bytes into its entry.
  metadata[1].DataSize = 0x44;
  const std::vector<uint8_t> data(7, 0xCD);
  for (const uint32_t dataBytes : {7u, 0u}) {
    SCOPED_TRACE(dataBytes);
    bytes = Flatten(
        Replies::ConstructBufferForReadDedupedFileResponse(Session(), 0, 2, 4096, metadata, errors, data.data(), dataBytes));
    ExpectReply(bytes, ReadRawDataInDedupedFile, 0, 82 + 69 * 2 + dataBytes);
    EXPECT_EQ(ReadAt<uint64_t>(bytes, payload + 8), 0u);
    EXPECT_EQ(ReadAt<uint32_t>(bytes, payload + 20), 4096u);
    EXPECT_EQ(ReadAt<uint32_t>(bytes, payload + 78), dataBytes);
    EXPECT_EQ(ReadAt<uint32_t>(bytes, payload + 82 + 61 + 57), 0x44u);
    EXPECT_EQ(ReadAt<uint64_t>(bytes, payload + 82 + 122 + 8), uint64_t{QorDataStructs::QorBadKey});
    // The codes end at 82 + 122 + 16 = 220. Unlike the record read reply above, the data comes
    // after the metadata and codes. In the round without data both vectors must be empty, so
    // nothing may trail the codes.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + payload + 220, bytes.end()), std::vector<uint8_t>(dataBytes, 0xCD));
  }

  // A listing: the cursor, the count, then the entries.
  QorDataStructs::DedupedFileSystemEntry entries[1] = {QorDataStructs::DedupedFileSystemEntry::Directory("dir")};
  bytes = Flatten(Replies::ConstructBufferForListDedupeFilesResponse(Session(), 0, 41, entries, 1));
  EXPECT_EQ(ReadAt<uint64_t>(bytes, payload), 41u);
  EXPECT_EQ(ReadAt<uint64_t>(bytes, payload + 8), 1u);
  // Building the string stops at the first zero byte, so this also needs the name to be terminated
  // within its entry.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + payload + 16)), "dir");
  // The name field takes 255 bytes, so the value that marks a directory is read at 16 + 255 = 271.
  EXPECT_EQ(ReadAt<int32_t>(bytes, payload + 16 + 255), 2);
}

TEST(ReplyConstructorsTest, AnArrayWithoutStorageFailsTheAssertion) {
  // A null array is refused because the count is 2; the case without records above passes null
  // with a count of 0 and gets a reply.
  EXPECT_THROW(Replies::ConstructBufferForErrorCodesResponse(Session(), DeleteRecords, 0, 2, nullptr),
               QorMisc::QorException);
}

TEST(ReplyConstructorsTest, ContiguousRepliesHaveTheirExactLength) {
  // One vector serves all the constructors, so each must replace what the last one left. The
  // 49-byte reply after the 2337-byte statistics would fail its length check if old bytes
  // remained.
  std::vector<uint8_t> bytes;
  Replies::ConstructBufferForFlushResponse(Session(), 5, QorDataStructs::WriteSessionStats{}, bytes);
  // Written as a number, 49 + 272, because the helper measures the header with sizeof and would
  // not notice if the header itself changed its size.
  EXPECT_EQ(bytes.size(), 321u);
  ExpectReply(bytes, Flush, 5, 272);
  Replies::ConstructBufferForGetStatisticsResponse(Session(), 0, QorMisc::StatisticsSnapshot{}, QorMisc::SpaceInfo{},
                                                   bytes);
  ExpectReply(bytes, GetStatistics, 0, 2288);
  Replies::ConstructBufferForForceCompactionResponse(Session(), 3, bytes);
  ExpectReply(bytes, ForceCompaction, 3, 0);
  Replies::ConstructBufferForMigrateDedupeCacheResponse(Session(), 7, bytes);
  ExpectReply(bytes, MigrateDedupeCache, 7, 0);
  Replies::ConstructBufferForStopInstanceResponse(Session(), bytes);
  ExpectReply(bytes, StopInstance, 0, 0);
}

TEST(ReplyConstructorsTest, StopInstanceRequestIsByteExact) {
  std::vector<uint8_t> bytes;
  Replies::ConstructBufferForStopInstanceRequest(Session(), bytes);
  // The request is spelled out byte by byte instead of through its struct, so that a change of
  // layout cannot alter both sides alike. The parts add up to 13 + 8 + 16 + 5 + 9 = 51 bytes.
  std::vector<uint8_t> expected = {'I', 'X', 'O', 'R', 'E', 'M', 'O', 'T', 'E', 'R', 'E', 'Q', 0};
  expected.insert(expected.end(), 8, 0);
  for (uint8_t i = 0; i < 16; ++i) expected.push_back(static_cast<uint8_t>(0x30 + i));
  for (uint8_t b : {0x1F, 0x00, 0x00, 0x00, 0xFA}) expected.push_back(b);
  expected.insert(expected.end(), 9, 0);
  EXPECT_EQ(bytes, expected);
}

}  // namespace OverNetworkBufferConstructorsTest
