// What a remote connection sends for each operation: the request header
// (session id, operation code, service id 250, payload size) and the payload's
// fields where the server reads them; and the arguments refused before
// anything is sent.

#include "clients/remote/tests/ScriptedServer.h"
#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace RemoteRequestsTestNames {

using RemoteClientTest::Copy;
using RemoteClientTest::ScriptedRequest;
using RemoteClientTest::ScriptedServer;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;

// Fills the sixteen bytes with consecutive values counted up from the seed, so a client id that
// arrives shifted by even one byte no longer compares equal. Seed 0x40 gives 0x40, 0x41 and so on
// up to 0x4F.
QorDataStructs::Uuid ClientOf(uint8_t seed) {
  QorDataStructs::Uuid id;
  for (uint8_t i = 0; i < 16; ++i) id.Bytes[i] = static_cast<uint8_t>(seed + i);
  return id;
}

// No byte of this id is zero, so HasClientAt and ZeroAt can never both hold for the same sixteen
// bytes. It must stay above kSession and kCaller, which are built from it: objects in one source
// file are initialized in the order they are defined.
const QorDataStructs::Uuid kClient = ClientOf(0x40);
const QorRemoteCommon::WriteSession kSession = QorRemoteCommon::WriteSession::Local(kClient);
const QorDataStructs::CallerInfo kCaller = QorDataStructs::CallerInfo::Local(kClient);

// The size test comes first so that a payload too short for the id gives false, not a read past
// its end.
bool HasClientAt(const ScriptedRequest& request, size_t offset) {
  return request.Payload.size() >= offset + 16 && std::memcmp(request.Payload.data() + offset, kClient.Bytes.data(), 16) == 0;
}

// A range that runs past the payload's end counts as a mismatch, so a field that was never sent is
// not taken for a zeroed one.
bool ZeroAt(const ScriptedRequest& request, size_t offset, size_t length) {
  if (request.Payload.size() < offset + length) return false;
  return std::all_of(request.Payload.begin() + static_cast<std::ptrdiff_t>(offset),
                     request.Payload.begin() + static_cast<std::ptrdiff_t>(offset + length),
                     [](uint8_t byte) { return byte == 0; });
}

// Reads up to the first zero byte and checks no bounds: the offset must lie inside the payload and
// a terminator must follow it. The big test meets the first condition by running a case's checks
// only once the payload has the expected size. Text sent without a terminator has to be compared
// by length, as the SaveLogFileToDedupedFile case does.
std::string TextAt(const ScriptedRequest& request, size_t offset) {
  return std::string(reinterpret_cast<const char*>(request.Payload.data()) + offset);
}

QorDataStructs::DedupedFileSystemEntry EntryNamed(const char* name) {
  return QorDataStructs::DedupedFileSystemEntry::Directory(name);
}

// Every call is answered with status 9 and no payload, which each operation
// takes as a failed call; the connection keeps its sockets.
class RemoteRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Since the reply is the same for every operation, the tests need no operation-specific reply
    // payloads, and 9 is the result they expect back from a call that reached the server.
    server.SetScript([](const ScriptedRequest& request) { return RemoteClientTest::ScriptedReply(request, 9); });
    // A fatal failure here keeps the test body from running, so the tests can use the handle
    // without checking it.
    ASSERT_EQ(Connect("127.0.0.1", server.Port(), 2, &handle), 0u);
  }
  // The fixture's members are destroyed after this, so the connection is closed while the scripted
  // server still exists.
  void TearDown() override { EXPECT_EQ(Disconnect(handle), 0u); }

  ScriptedServer server;
  QorApi::IStorageApi* handle = nullptr;
};

// One row of the table: how to make the call, and what the server must then have received. Several
// rows may share an operation code when the same operation is sent in different shapes, such as 12
// with and without keys.
struct RequestCase {
  const char* Name;
  // Gets the fixture's connection. The arguments come from the test's local variables, which the
  // lambdas capture by reference.
  std::function<uint64_t(QorApi::IStorageApi&)> Call;
  int32_t Operation;
  // Exact number of payload bytes, compared both with the size the header announces and with the
  // bytes that arrived.
  uint64_t PayloadSize;
  // May be empty (nullptr in the table); then only the header, the size and the result are
  // checked. It may index the payload freely up to PayloadSize, because it is not run when the
  // size differs.
  std::function<void(const ScriptedRequest&)> Check;
};

// Runs the whole table over one connection. Each row makes one call, and the request it adds to
// the server's log is compared with the row. A new operation needs a row with its code, its
// payload size and, where fields matter, a check of their offsets.
TEST_F(RemoteRequestsTest, EveryOperationSendsItsCodeAndPayload) {
  std::vector<uint8_t> data(100);
  // Byte i holds i + 1, so the values run from 1 to 100 and a single byte shows which part of the
  // data arrived: the first must be 1 and the last 100.
  std::iota(data.begin(), data.end(), uint8_t{1});
  std::vector<QorDataStructs::QorRecordMetadata> metadata(3);
  // Sizes 30, 30 and 40 add up to the 100 bytes of data. The last one differs so that a mix-up of
  // records would show.
  for (auto& record : metadata) record.DataSize = 30;
  metadata[2].DataSize = 40;
  std::vector<QorDataStructs::QorUglyRecordMetadata> ugly(1);
  ugly[0].DataSize = 10;
  const std::vector<QorRecordId> ids = {QorRecordId{11}, QorRecordId{12}, QorRecordId{13}};
  std::vector<QorDataStructs::QorRecordKey> keys(3);
  // Only the second key is marked, so finding 0x77 at the right place proves the spacing of the
  // keys, 48 bytes, as well as the start of the list.
  keys[1].Bytes[0] = 0x77;
  // Describes the same back-to-back placement that the metadata sizes imply: 0 to 30, 30 to 60, 60
  // to 100. The case without a layout must therefore produce these same entries by itself.
  std::vector<QorDataStructs::RecordDataDescriptor> layout = {{0, 0, 30}, {30, 30, 30}, {60, 60, 40}};
  uint8_t pipelineKey[32];
  std::iota(pipelineKey, pipelineKey + 32, uint8_t{0xA0});
  const std::vector<QorCore::SimpleFileChunk> chunks = {{0, 10}, {100, 20}};
  const std::vector<QorDataStructs::ChunkDescriptor> ranges = {{0, 1, 0, 8}, {1, 1, 8, 8}};
  // All eight bytes of the handle differ, so a truncated or byte-swapped handle would fail the
  // comparison. The second member, 1, is expected in the four bytes right after it.
  const QorDataStructs::DedupedFileHandle file{0x0102030405060708ull, 1};
  std::vector<QorDataStructs::DedupedFileName> names(2);
  // The first name stays empty, so the 'b' must appear one whole 255-byte name after the start of
  // the list.
  names[1][0] = 'b';
  QorDataStructs::DedupeCacheMigrationRequest migration;
  migration.ExistingCount = 1;
  // Sets a value far inside the structure as well as one in a plain field, so the byte comparison
  // of the whole structure has something to find beyond zeros.
  migration.New[249].Port = 6379;

  std::vector<QorRecordId> outIds;
  std::vector<QorErrorCodes> codes;
  std::vector<QorDataStructs::QorRecordMetadata> outMetadata;
  std::vector<QorDataStructs::QorUglyRecordMetadata> outUgly;
  std::vector<QorDataStructs::QorRecordKey> outKeys;
  std::vector<QorDataStructs::QorRecordRawMetadata> outRaw;
  std::vector<QorDataStructs::DedupedFileInfo> outInfos;
  std::vector<QorDataStructs::DedupedFileSystemEntry> outEntries;
  std::vector<QorDataStructs::LogFileDescription> outLogs;
  std::vector<QorDataStructs::EventRecord> outEvents;
  std::vector<uint8_t> buffer(1 << 16);
  uint64_t u64 = 0;
  // Goes out as an input of ListDedupeFiles, where it is expected at offset 8.
  uint64_t cursor = 5;
  std::string text;

  // The lambdas hold references to the variables above, which must outlive the table. Output
  // vectors such as codes and outIds are shared between rows, so no check may depend on what an
  // earlier call left in them.
  const std::vector<RequestCase> cases = {
      {"GetServiceVersion", [&](auto& api) { QorDataStructs::ServiceVersion v; return api.GetServiceVersion(v); },
       1, 0, nullptr},
      {"WriteRawRecords",
       [&](auto& api) {
         return api.WriteRawRecords(kSession, data.data(), metadata.data(), layout.data(), outIds, 3, 100, 1, codes,
                                    4096);
       },
       2, 381,
       [&](const ScriptedRequest& r) {
         // The record operations share a 62-byte head: count at 0, two 32-bit values at 4 and 8,
         // 32 bytes at 12, the client id at 44 and single bytes at 60 and 61. For this write 3 *
         // 61 bytes of metadata, 3 * 12 bytes of layout and the 100 data bytes follow: 62 + 183 +
         // 36 + 100 = 381.
         EXPECT_EQ(r.At<int32_t>(0), 3);
         EXPECT_EQ(r.At<uint32_t>(4), 4096u);
         EXPECT_EQ(r.At<uint32_t>(8), 100u);
         EXPECT_TRUE(ZeroAt(r, 12, 32));
         EXPECT_TRUE(HasClientAt(r, 44));
         EXPECT_EQ(r.Payload[60], 1);
         EXPECT_EQ(r.Payload[61], 1);
         // DataSize is the last field of a 61-byte metadata record: 57 bytes before it, then its
         // own four.
         EXPECT_EQ(r.At<uint32_t>(62 + 57), 30u);
         // The layout starts behind the head and the metadata, at 62 + 183 = 245. Skipping two
         // 12-byte entries and the first field of the third leads to offset 273, which must hold
         // 60.
         EXPECT_EQ(r.At<uint32_t>(62 + 183 + 24 + 4), 60u);
         // The data begin at 245 + 36 = 281 and end at 380, the last byte of the payload, so these
         // two bytes fix both ends.
         EXPECT_EQ(r.Payload[281], 1);
         EXPECT_EQ(r.Payload[380], 100);
       }},
      {"WriteRawRecords without a layout",
       [&](auto& api) {
         return api.WriteRawRecords(kSession, data.data(), metadata.data(), nullptr, outIds, 3, 100, 0, codes, 0);
       },
       2, 381,
       [&](const ScriptedRequest& r) {
         // The data lie back to back: the map says so.
         EXPECT_EQ(r.Payload[60], 0);
         // A null layout still sends three entries, worked out from the record sizes. For i = 2
         // the entry starts at 269 and holds 60, 60 and 40, the same as the explicit layout of the
         // case before.
         for (uint32_t i = 0; i < 3; ++i) {
           EXPECT_EQ(r.At<uint32_t>(245 + 12 * i), 30u * i) << i;
           EXPECT_EQ(r.At<uint32_t>(245 + 12 * i + 4), 30u * i) << i;
           EXPECT_EQ(r.At<uint32_t>(245 + 12 * i + 8), i == 2 ? 40u : 30u) << i;
         }
       }},
      {"WriteUglyRawRecords",
       [&](auto& api) {
         return api.WriteUglyRawRecords(kSession, data.data(), ugly.data(), nullptr, outIds, 1, 10, 1, codes, 0);
       },
       3, 384, nullptr},
      {"ReadRawRecords",
       [&](auto& api) {
         return api.ReadRawRecords(kSession, ids.data(), buffer.data(), outMetadata, u64, 2, 1000, codes);
       },
       4, 78,
       [&](const ScriptedRequest& r) {
         EXPECT_EQ(r.At<int32_t>(0), 2);
         EXPECT_EQ(r.At<uint32_t>(4), 1000u);
         EXPECT_TRUE(HasClientAt(r, 44));
         // The ids follow the 62-byte head at eight bytes each, so the second one is at 70. Two
         // ids make the payload 62 + 16 = 78 bytes.
         EXPECT_EQ(r.At<uint64_t>(70), 12u);
       }},
      {"ReadUglyRawRecords",
       [&](auto& api) { return api.ReadUglyRawRecords(kSession, ids.data(), buffer.data(), outUgly, u64, 3, 10, codes); },
       5, 86, nullptr},
      {"DeleteRecords", [&](auto& api) { return api.DeleteRecords(ids.data(), 3, kSession, codes); }, 6, 86,
       [&](const ScriptedRequest& r) {
         EXPECT_EQ(r.Payload[60], 0);
         EXPECT_EQ(r.At<uint64_t>(78), 13u);
       }},
      {"ReadKeys", [&](auto& api) { return api.ReadKeys(ids.data(), outKeys, 3, kSession, codes); }, 7, 86, nullptr},
      {"ReadMetadata", [&](auto& api) { return api.ReadMetadata(ids.data(), outRaw, 3, kSession, codes); }, 8, 86,
       nullptr},
      {"MatchKeys", [&](auto& api) { return api.MatchKeys(keys.data(), outIds, 3, kSession, codes); }, 9, 206,
       [&](const ScriptedRequest& r) {
         EXPECT_TRUE(HasClientAt(r, 44));
         EXPECT_EQ(r.Payload[60], 1);
         // The first key fills 62 to 109, so the marked byte of the second one is at 110. Three
         // keys bring the payload to 62 + 144 = 206.
         EXPECT_EQ(r.Payload[62 + 48], 0x77);
       }},
      {"MatchKeysIncrementRefs",
       [&](auto& api) { return api.MatchKeysIncrementRefs(keys.data(), outIds, 3, kSession, codes); }, 10, 206,
       nullptr},
      {"MatchKeysNoDedupe",
       [&](auto& api) { return api.MatchKeysNoDedupe(keys.data(), outIds, 3, 4096, kSession, codes, 4096); }, 11, 206,
       [&](const ScriptedRequest& r) { EXPECT_EQ(r.At<uint32_t>(4), 4096u); }},
      {"IncrementRefs without keys",
       [&](auto& api) { return api.IncrementRefs(ids.data(), nullptr, 3, kSession, codes); }, 12, 62 + 8 * 3,
       nullptr},
      {"IncrementRefs with keys",
       [&](auto& api) { return api.IncrementRefs(ids.data(), keys.data(), 3, kSession, codes); }, 12, 62 + 56 * 3,
       [&](const ScriptedRequest& r) { EXPECT_EQ(r.Payload[86 + 48], 0x77); }},
      {"ValidateRecords without a record",
       [&](auto& api) { return api.ValidateRecords(ids.data(), 3, 512, kSession, nullptr, codes); }, 13, 86,
       [&](const ScriptedRequest& r) {
         // With a null pointer both the byte at 60 and the 32 bytes at 12 are zero. The next case
         // passes a pointer and expects 1 there, which is how the server can tell the two apart.
         EXPECT_EQ(r.Payload[60], 0);
         EXPECT_TRUE(ZeroAt(r, 12, 32));
       }},
      {"ValidateRecords with a record",
       [&](auto& api) { return api.ValidateRecords(ids.data(), 3, 512, kSession, pipelineKey, codes); }, 13, 86,
       [&](const ScriptedRequest& r) {
         EXPECT_EQ(r.Payload[60], 1);
         EXPECT_EQ(r.At<uint32_t>(4), 512u);
         EXPECT_EQ(std::memcmp(r.Payload.data() + 12, pipelineKey, 32), 0);
       }},
      {"GetStatistics",
       [&](auto& api) {
         QorMisc::StatisticsSnapshot statistics;
         QorMisc::SpaceInfo space;
         return api.GetStatistics(statistics, space);
       },
       14, 0, nullptr},
      {"Flush",
       [&](auto& api) {
         QorDataStructs::WriteSessionStats statistics;
         return api.Flush(kSession, statistics, 1);
       },
       15, 63,
       [&](const ScriptedRequest& r) {
         EXPECT_TRUE(HasClientAt(r, 44));
         // This operation adds one byte to the 62-byte head, which carries the call's last
         // argument.
         EXPECT_EQ(r.Payload[62], 1);
       }},
      {"StopInstance", [&](auto&) { return StopInstance(handle); }, 31, 0, nullptr},
      {"ForceCompaction", [&](auto& api) { return api.ForceCompaction(); }, 34, 62,
       [&](const ScriptedRequest& r) { EXPECT_TRUE(ZeroAt(r, 44, 16)); }},
      {"MigrateDedupeCache", [&](auto& api) { return api.MigrateDedupeCache(migration); }, 35, 66510,
       [&](const ScriptedRequest& r) {
         EXPECT_EQ(std::memcmp(r.Payload.data(), &migration, sizeof(migration)), 0);
         // The last 502 bytes of the payload, from 66008 up to 66510, have to be present and zero.
         EXPECT_TRUE(ZeroAt(r, 66008, 502));
       }},
      {"CreateSimpleFile", [&](auto& api) { return api.CreateSimpleFile(5, kCaller, u64); }, 36, 32,
       [&](const ScriptedRequest& r) {
         // There is no file id yet when a file is created, so its slot is sent as 0. The other
         // simple file requests start with the id in the same place, followed by the client id at
         // 8.
         EXPECT_EQ(r.At<uint64_t>(0), 0u);
         EXPECT_TRUE(HasClientAt(r, 8));
         EXPECT_EQ(r.At<uint64_t>(24), 5u);
       }},
      {"OpenSimpleFile", [&](auto& api) { return api.OpenSimpleFile(uint64_t{7}, kCaller); }, 37, 24,
       [&](const ScriptedRequest& r) {
         EXPECT_EQ(r.At<uint64_t>(0), 7u);
         EXPECT_TRUE(HasClientAt(r, 8));
       }},
      {"DeleteSimpleFile", [&](auto& api) { return api.DeleteSimpleFile(uint64_t{7}); }, 38, 24,
       [&](const ScriptedRequest& r) { EXPECT_TRUE(ZeroAt(r, 8, 16)); }},
      {"CloseSimpleFile", [&](auto& api) { return api.CloseSimpleFile(uint64_t{7}, kCaller); }, 39, 24,
       [&](const ScriptedRequest& r) { EXPECT_TRUE(HasClientAt(r, 8)); }},
      {"FlushSimpleFile", [&](auto& api) { return api.FlushSimpleFile(uint64_t{7}); }, 40, 24,
       [&](const ScriptedRequest& r) { EXPECT_TRUE(ZeroAt(r, 8, 16)); }},
      {"GetSimpleFileSize", [&](auto& api) { return api.GetSimpleFileSize(uint64_t{7}, u64); }, 41, 24, nullptr},
      {"WriteSimpleFile", [&](auto& api) { return api.WriteSimpleFile(uint64_t{7}, 100, 5, data.data()); }, 42, 45,
       [&](const ScriptedRequest& r) {
         // Offset and length follow the 24-byte start, then a chunk count at 36, which is 0 for a
         // plain write. The data start at 40, so five bytes end at 44 and the payload is 45 bytes
         // long.
         EXPECT_EQ(r.At<uint64_t>(24), 100u);
         EXPECT_EQ(r.At<uint32_t>(32), 5u);
         EXPECT_EQ(r.At<uint32_t>(36), 0u);
         EXPECT_EQ(r.Payload[44], 5);
       }},
      {"WriteSimpleFileChunked",
       [&](auto& api) { return api.WriteSimpleFileChunked(uint64_t{7}, chunks, data.data()); }, 42, 40 + 32 + 30,
       [&](const ScriptedRequest& r) {
         // With chunks the count is set and 16 bytes for each chunk come before the data: 40 + 32
         // + 30 = 102. The second chunk starts at 40 + 16 = 56, where its offset of 100 is
         // expected.
         EXPECT_EQ(r.At<uint32_t>(36), 2u);
         EXPECT_EQ(r.At<uint64_t>(56), 100u);
       }},
      {"ReadSimpleFile", [&](auto& api) { return api.ReadSimpleFile(uint64_t{7}, 8, 4096, buffer.data()); }, 43, 40,
       [&](const ScriptedRequest& r) { EXPECT_EQ(r.At<uint32_t>(32), 4096u); }},
      {"ReadSimpleFileChunked",
       [&](auto& api) { return api.ReadSimpleFileChunked(uint64_t{7}, chunks, buffer.data()); }, 43, 72, nullptr},
      {"StartIntegrityCheck", [&](auto& api) { return api.StartIntegrityCheck(); }, 44, 0, nullptr},
      {"GetIntegrityCheckProgress",
       [&](auto& api) {
         uint64_t total = 0, done = 0;
         uint8_t finished = 0;
         int32_t result = 0;
         return api.GetIntegrityCheckProgress(total, done, finished, result);
       },
       45, 0, nullptr},
      {"CreateDedupedFile",
       [&](auto& api) {
         QorDataStructs::DedupedFileHandle created;
         return api.CreateDedupedFile(
             "dir/file", QorDataStructs::DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 4096, 1u << 20, 256),
             kCaller, created);
       },
       46, 295,
       [&](const ScriptedRequest& r) {
         // The name has a fixed field of 255 bytes, so whatever follows it keeps its offset
         // however short the name is. The numbers then lie unaligned at 255, 259, 267 and 275, and
         // the client id ends the payload at 279 + 16 = 295.
         EXPECT_EQ(TextAt(r, 0), "dir/file");
         EXPECT_EQ(r.At<uint32_t>(255), 1u);
         EXPECT_EQ(r.At<uint64_t>(259), 256u);
         EXPECT_EQ(r.At<uint64_t>(267), 1u << 20);
         EXPECT_EQ(r.At<uint32_t>(275), 4096u);
         EXPECT_TRUE(HasClientAt(r, 279));
       }},
      {"CreateDedupedFileChild",
       [&](auto& api) {
         QorDataStructs::DedupedFileHandle child;
         return api.CreateDedupedFileChild(kCaller, file, "child", child);
       },
       47, 538,
       [&](const ScriptedRequest& r) {
         // The parent is given by its handle, so its name field is sent empty. The child's name is
         // a second 255-byte field behind the client id: 283 + 255 = 538.
         EXPECT_TRUE(ZeroAt(r, 0, 255));
         EXPECT_EQ(r.At<uint64_t>(255), file.Handle);
         EXPECT_TRUE(HasClientAt(r, 267));
         EXPECT_EQ(TextAt(r, 283), "child");
       }},
      {"OpenDedupedFile",
       [&](auto& api) {
         QorDataStructs::DedupedFileInfo info;
         return api.OpenDedupedFile("dir/file", kCaller, info, 2);
       },
       48, 287,
       [&](const ScriptedRequest& r) {
         EXPECT_EQ(TextAt(r, 0), "dir/file");
         // Opening goes by name, so the handle field is filled with ones and the number after it
         // is 0. Requests that go by handle do the reverse: an empty name and a real handle in the
         // same 283-byte start.
         EXPECT_EQ(r.At<uint64_t>(255), ~uint64_t{0});
         EXPECT_EQ(r.At<uint32_t>(263), 0u);
         EXPECT_TRUE(HasClientAt(r, 267));
         EXPECT_EQ(r.At<int32_t>(283), 2);
       }},
      {"FlushDedupedFile", [&](auto& api) { return api.FlushDedupedFile(file, kSession); }, 49, 283,
       [&](const ScriptedRequest& r) {
         EXPECT_TRUE(ZeroAt(r, 0, 255));
         EXPECT_EQ(r.At<uint64_t>(255), file.Handle);
         EXPECT_EQ(r.At<uint32_t>(263), 1u);
         EXPECT_TRUE(HasClientAt(r, 267));
       }},
      {"CloseDedupedFile", [&](auto& api) { return api.CloseDedupedFile(file, kSession); }, 50, 283, nullptr},
      {"WriteRawDataInDedupedFile without a map",
       [&](auto& api) {
         return api.WriteRawDataInDedupedFile(kSession, data.data(), nullptr, metadata.data(), 1, 0x55, file, 1,
                                              ranges.data(), 8, 1, codes, 4096, pipelineKey);
       },
       51, 191,
       [&](const ScriptedRequest& r) {
         // Block operations on a deduped file start with 90 bytes. One metadata record of 61
         // bytes, one range of 32 and 8 data bytes follow, which makes 191.
         EXPECT_EQ(r.At<uint64_t>(0), file.Handle);
         EXPECT_EQ(r.At<uint64_t>(12), 1u);
         EXPECT_EQ(r.At<uint64_t>(20), 0x55u);
         EXPECT_EQ(r.At<int32_t>(28), 1);
         EXPECT_EQ(r.At<uint32_t>(32), 4096u);
         EXPECT_EQ(r.At<uint32_t>(36), 8u);
         EXPECT_EQ(std::memcmp(r.Payload.data() + 40, pipelineKey, 32), 0);
         EXPECT_TRUE(HasClientAt(r, 72));
         // Says whether a map is sent. Unlike WriteRawRecords, which builds a layout when given
         // none, this call leaves it out; the next case sets the byte to 1 and is longer by one
         // 12-byte entry, 203 against 191.
         EXPECT_EQ(r.Payload[89], 0);
       }},
      {"WriteRawDataInDedupedFile with a map",
       [&](auto& api) {
         return api.WriteRawDataInDedupedFile(kSession, data.data(), layout.data(), metadata.data(), 1, 0x55, file, 1,
                                              ranges.data(), 8, 1, codes, 4096, nullptr);
       },
       51, 203,
       [&](const ScriptedRequest& r) {
         EXPECT_TRUE(ZeroAt(r, 40, 32));
         EXPECT_EQ(r.Payload[89], 1);
       }},
      {"MatchKeysIncRefsInDedupedFile",
       [&](auto& api) {
         return api.MatchKeysIncRefsInDedupedFile(keys.data(), 2, 0x66, 7, file, 1, ranges.data(), kSession, codes);
       },
       52, 90 + 96 + 32,
       [&](const ScriptedRequest& r) {
         // Two keys of 48 bytes and one 32-byte range follow the 90-byte start, 218 bytes in all.
         EXPECT_EQ(r.At<uint64_t>(20), 0x66u);
         EXPECT_EQ(r.At<uint32_t>(32), 7u);
         EXPECT_EQ(r.Payload[88], 1);
       }},
      {"ReadRawDataInDedupedFile",
       [&](auto& api) {
         return api.ReadRawDataInDedupedFile(kSession, 4096, 2, outMetadata, buffer.data(), u64, file, 2,
                                             ranges.data(), codes);
       },
       53, 90 + 64,
       [&](const ScriptedRequest& r) {
         // A read has no such argument to pass, so the field that carries 0x55 and 0x66 in the
         // write and match cases goes out as 0.
         EXPECT_EQ(r.At<uint64_t>(20), 0u);
         EXPECT_EQ(r.At<int32_t>(28), 2);
         // Skips the first 32-byte range and the first eight bytes of the second, and so lands on
         // the second field of the second range.
         EXPECT_EQ(r.At<uint64_t>(90 + 32 + 8), 1u);
       }},
      {"GetDedupedFilesInfo",
       [&](auto& api) { return api.GetDedupedFilesInfo(kSession, names, codes, outInfos); }, 54, 24 + 2 * 255,
       [&](const ScriptedRequest& r) {
         // The list of names has a start of its own: client id, then a 64-bit count at 16, then
         // the 255-byte names from 24. DeleteDedupedFiles uses the same sizes but must send zeros
         // for the client id.
         EXPECT_TRUE(HasClientAt(r, 0));
         EXPECT_EQ(r.At<uint64_t>(16), 2u);
         EXPECT_EQ(r.Payload[24 + 255], 'b');
       }},
      {"ListDedupeFiles",
       [&](auto& api) { return api.ListDedupeFiles(kSession, "dir", 1, 0, 1, 10, cursor, outEntries); }, 55, 4131,
       [&](const ScriptedRequest& r) {
         EXPECT_EQ(r.At<uint64_t>(0), 10u);
         EXPECT_EQ(r.At<uint64_t>(8), 5u);
         // The call passes 1, 0, 1, so swapping two neighbouring flags would fail here. The path
         // then starts at the odd offset 19 and takes 4096 bytes, which puts the client id at
         // 4115.
         EXPECT_EQ(r.Payload[16], 1);
         EXPECT_EQ(r.Payload[17], 0);
         EXPECT_EQ(r.Payload[18], 1);
         EXPECT_EQ(TextAt(r, 19), "dir");
         EXPECT_TRUE(HasClientAt(r, 4115));
       }},
      {"DeleteDedupedFiles", [&](auto& api) { return api.DeleteDedupedFiles(kSession, names, codes); }, 56,
       24 + 2 * 255, [&](const ScriptedRequest& r) { EXPECT_TRUE(ZeroAt(r, 0, 16)); }},
      {"SetDedupedFileSize", [&](auto& api) { return api.SetDedupedFileSize(kSession, file, 1u << 30); }, 57, 291,
       [&](const ScriptedRequest& r) { EXPECT_EQ(r.At<uint64_t>(283), 1u << 30); }},
      {"CreateDirectory", [&](auto& api) { return api.CreateDirectoryA(kSession, "a/b"); }, 58, 4112,
       [&](const ScriptedRequest& r) {
         EXPECT_EQ(TextAt(r, 0), "a/b");
         EXPECT_TRUE(HasClientAt(r, 4096));
       }},
      {"DeleteDirectory", [&](auto& api) { return api.DeleteDirectory(kSession, "a/b"); }, 59, 4112, nullptr},
      {"GetCustomMetadata",
       [&](auto& api) {
         return api.GetCustomMetadata(kSession, EntryNamed("a/f"),
                                      *reinterpret_cast<QorApi::IStorageApi::CustomMetadataBlock*>(buffer.data()));
       },
       60, 4112, [&](const ScriptedRequest& r) { EXPECT_EQ(TextAt(r, 0), "a/f"); }},
      {"GetMetadataValue",
       [&](auto& api) { return api.GetMetadataValue("colour", kSession, EntryNamed("a/f"), text); }, 61, 5280,
       [&](const ScriptedRequest& r) {
         // Path 4096, client id 16, key 128, value 1024 and the client id once more add up to
         // 5280. Reading and deleting send the value field too, filled with zeros, so the three
         // metadata operations have the same length.
         EXPECT_EQ(TextAt(r, 0), "a/f");
         EXPECT_TRUE(HasClientAt(r, 4096));
         EXPECT_EQ(TextAt(r, 4112), "colour");
         EXPECT_TRUE(ZeroAt(r, 4240, 1024));
         EXPECT_TRUE(HasClientAt(r, 5264));
       }},
      {"SetMetadataValue",
       [&](auto& api) { return api.SetMetadataValue("colour", "blue", kSession, EntryNamed("a/f")); }, 62, 5280,
       [&](const ScriptedRequest& r) { EXPECT_EQ(TextAt(r, 4240), "blue"); }},
      {"DeleteMetadataValue",
       [&](auto& api) { return api.DeleteMetadataValue("colour", kSession, EntryNamed("a/f")); }, 63, 5280,
       [&](const ScriptedRequest& r) { EXPECT_TRUE(ZeroAt(r, 4240, 1024)); }},
      {"GetDedupedFileSystemEntryInfo",
       [&](auto& api) {
         QorDataStructs::DedupedFileInfo info;
         return api.GetDedupedFileSystemEntryInfo(kSession, EntryNamed("a"), info);
       },
       64, 4112, nullptr},
      {"LockFileSystemEntry", [&](auto& api) { return api.LockFileSystemEntry(EntryNamed("a"), 3, kCaller); }, 65,
       311,
       [&](const ScriptedRequest& r) {
         // Here the entry takes 291 bytes with a 255-byte name and its type right behind it, not
         // the 4096-byte path that the metadata requests use. Unlocking sends the same 311 bytes
         // with 0 in the last field.
         EXPECT_EQ(TextAt(r, 0), "a");
         EXPECT_EQ(r.At<int32_t>(255), QorDataStructs::DfsetDirectory);
         EXPECT_TRUE(HasClientAt(r, 291));
         EXPECT_EQ(r.At<int32_t>(307), 3);
       }},
      {"UnlockFileSystemEntry", [&](auto& api) { return api.UnlockFileSystemEntry(EntryNamed("a"), kCaller); }, 66,
       311, [&](const ScriptedRequest& r) { EXPECT_EQ(r.At<int32_t>(307), 0); }},
      {"Rename", [&](auto& api) { return api.Rename(EntryNamed("a"), EntryNamed("b"), kSession); }, 67, 598,
       [&](const ScriptedRequest& r) {
         // Two whole entries of 291 bytes come before the client id, so the new name starts at 291
         // and the id at 582.
         EXPECT_EQ(TextAt(r, 291), "b");
         EXPECT_TRUE(HasClientAt(r, 582));
       }},
      {"GetLogFilesDescriptionsList", [&](auto& api) { return api.GetLogFilesDescriptionsList(outLogs); }, 68, 0,
       nullptr},
      {"SaveLogFileToDedupedFile", [&](auto& api) { return api.SaveLogFileToDedupedFile("log.txt", text); }, 69, 7,
       [&](const ScriptedRequest& r) {
         // The file name is sent as its seven characters with no terminator, so the payload's
         // length is the only thing that marks its end.
         EXPECT_EQ(std::string(r.Payload.begin(), r.Payload.end()), "log.txt");
       }},
      {"ListEvents", [&](auto& api) { return api.ListEvents(5, 10, outEvents); }, 70, 16,
       [&](const ScriptedRequest& r) {
         EXPECT_EQ(r.At<uint64_t>(0), 5u);
         EXPECT_EQ(r.At<uint64_t>(8), 10u);
       }},
      {"GetServiceInfo", [&](auto& api) { QorDataStructs::ServiceInfo i; return api.GetServiceInfo(i); }, 71, 0,
       nullptr},
      {"CleanupRemoteResources", [&](auto& api) { return api.CleanupRemoteResources(); }, 72, 0, nullptr},
      {"PersistDedupeCache", [&](auto& api) { return api.PersistDedupeCache(); }, 73, 0, nullptr},
      {"GetDedupeCacheProperties",
       [&](auto& api) { QorDataStructs::DedupeCacheProperties p; return api.GetDedupeCacheProperties(p); }, 74, 0,
       nullptr},
      {"StartResizingBuiltInDedupeCache", [&](auto& api) { return api.StartResizingBuiltInDedupeCache(77); }, 75, 8,
       [&](const ScriptedRequest& r) { EXPECT_EQ(r.At<uint64_t>(0), 77u); }},
      {"GetResizeDedupeCacheProgress",
       [&](auto& api) {
         QorApi::IStorageApi::ResizeProgress progress;
         return api.GetResizeDedupeCacheProgress(progress);
       },
       76, 0, nullptr},
  };

  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    // The server's log grows through the whole table, so each row is measured against the count
    // just before its call.
    const size_t before = server.Requests().size();
    const uint64_t result = testCase.Call(*handle);
    // StopInstance succeeds whatever the server answers.
    EXPECT_EQ(result, testCase.Operation == 31 ? 0u : 9u);
    const auto requests = server.Requests();
    // Exactly one new request: none would make the last entry belong to an earlier row, and more
    // would mean the call sent something extra. The test stops here because the lines below rely
    // on that last entry.
    ASSERT_EQ(requests.size(), before + 1);
    const ScriptedRequest& request = requests.back();
    EXPECT_TRUE(request.Header.RequestHeader.IsCorrect());
    EXPECT_EQ(Copy(request.Header.Operation), testCase.Operation);
    EXPECT_EQ(Copy(request.Header.ServiceId), 250);
    // The session id in the header has to be the one recorded from the handshake of the connection
    // the request came in on.
    EXPECT_EQ(Copy(request.Header.SessionId), request.HandshakeSession);
    EXPECT_EQ(Copy(request.Header.PayloadSize), testCase.PayloadSize);
    // Checked apart from the announced size, since the server uses the announcement to know where
    // a request ends; both have to agree with the row.
    EXPECT_EQ(request.Payload.size(), testCase.PayloadSize);
    if (testCase.Check && request.Payload.size() == testCase.PayloadSize) testCase.Check(request);
  }
}

// Repeats the three-record write through the exported function and reads the header as raw bytes.
// It therefore fixes the header's offsets themselves, which comparisons through the structure's
// fields would not notice moving.
TEST_F(RemoteRequestsTest, AWriteOfThreeRecordsThroughTheFlatApiAnnouncesItsWholePayload) {
  std::vector<uint8_t> data(100, 7);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(3);
  metadata[0].DataSize = 100;
  // The first record holds all 100 bytes and the others are empty. Each still takes its 61 bytes
  // of metadata and 12 of layout, so the size stays 62 + 183 + 36 + 100 = 381.
  const std::vector<QorDataStructs::RecordDataDescriptor> layout = {{0, 0, 100}, {0, 100, 0}, {0, 100, 0}};
  QorRecordId ids[3];
  uint64_t codes[3];
  EXPECT_EQ(WriteRawRecords(handle, &kClient, 3, data.data(), 100, 1, metadata.data(), layout.data(), ids, codes, 0),
            9u);
  // The failed call's records failed with it.
  EXPECT_EQ(std::vector<uint64_t>(codes, codes + 3), std::vector<uint64_t>(3, 9));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<uint8_t> header(sizeof(requests[0].Header));
  std::memcpy(header.data(), &requests[0].Header, header.size());
  uint64_t payloadSize = 0;
  // The fields lie back to back: session id at 21, operation at 37, service id at 41, payload size
  // at 42. The numbers are not aligned, so they are copied out and not read through a pointer.
  std::memcpy(&payloadSize, header.data() + 42, 8);
  int32_t operation = 0;
  std::memcpy(&operation, header.data() + 37, 4);
  EXPECT_EQ(payloadSize, 381u);
  EXPECT_EQ(operation, 2);
  EXPECT_EQ(header[41], 250);
  EXPECT_EQ(std::memcmp(header.data() + 21, requests[0].HandshakeSession.data, 16), 0);
}

// Each call breaks one limit of the fixed wire fields. It has to return QorInvalidParameter, and
// the empty log at the end shows that the check came before sending.
TEST_F(RemoteRequestsTest, ArgumentsThatDoNotFitTheWireAreRefusedBeforeAnythingIsSent) {
  // A field of 255 bytes has to hold the terminator as well, so 254 characters is the longest name
  // that fits and 255 is the first length refused. The same holds for 4096, 128 and 1024 below.
  const std::string name255(255, 'n');
  const std::string path4096(4096, 'p');
  const std::string key128(128, 'k');
  const std::string value1024(1024, 'v');
  QorDataStructs::DedupedFileSystemEntry unterminated;
  // Overwrites the whole array, leaving no zero byte to end the name.
  std::memset(unterminated.Name, 'x', sizeof(unterminated.Name));
  QorDataStructs::DedupedFileHandle created;
  QorDataStructs::DedupedFileInfo info;
  std::string value;
  uint64_t cursor = 0;
  std::vector<QorDataStructs::DedupedFileSystemEntry> entries;
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> codes;
  // The lengths add up to 0x100000001, which a 32-bit sum would cut down to 1. The total must
  // therefore be checked at a wider size. The call gets a null data pointer, so the refusal also
  // has to come before the data are touched.
  const std::vector<QorCore::SimpleFileChunk> huge = {{0, 0xFFFFFFFFull}, {0, 2}};
  const std::vector<std::pair<const char*, std::function<uint64_t()>>> calls = {
      {"name of 255", [&] { return handle->CreateDedupedFile(name255.c_str(), info, kCaller, created); }},
      {"open of 255", [&] { return handle->OpenDedupedFile(name255.c_str(), kCaller, info, 1); }},
      {"child of 255", [&] { return handle->CreateDedupedFileChild(kCaller, created, name255.c_str(), created); }},
      {"directory of 4096", [&] { return handle->CreateDirectoryA(kSession, path4096.c_str()); }},
      {"listing of 4096",
       [&] { return handle->ListDedupeFiles(kSession, path4096, 1, 1, 0, 10, cursor, entries); }},
      {"key of 128", [&] { return handle->GetMetadataValue(key128, kSession, EntryNamed("a"), value); }},
      {"value of 1024", [&] { return handle->SetMetadataValue("k", value1024, kSession, EntryNamed("a")); }},
      {"entry without a terminator",
       [&] { return handle->GetDedupedFileSystemEntryInfo(kSession, unterminated, info); }},
      {"chunks beyond 32 bits", [&] { return handle->WriteSimpleFileChunked(uint64_t{1}, huge, nullptr); }},
      {"count beyond 31 bits",
       [&] { return handle->MatchKeys(nullptr, ids, uint64_t{1} << 31, kSession, codes); }},
  };
  // The count of 1 << 31 is one more than a signed 32-bit field can hold, and the count travels as
  // an int32. Its keys pointer is null too, so it must be refused before a key is read.
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), QorDataStructs::QorInvalidParameter) << name;
  EXPECT_TRUE(server.Requests().empty());
}

// These calls are answered on the client's side. All but HandleConnectionFinished report
// QorInvalidConfiguration; that one succeeds without doing anything on the wire.
TEST_F(RemoteRequestsTest, OperationsNotOfferedRemotelySendNothing) {
  // Starts at a value that is neither 0 nor 1, so the later comparison shows that the refused call
  // left the output alone.
  uint8_t clean = 7;
  uint64_t fileId = 3;
  EXPECT_EQ(handle->IsCleanShutdown(clean), QorDataStructs::QorInvalidConfiguration);
  EXPECT_EQ(clean, 7);
  EXPECT_EQ(handle->UpdateConfiguration("{}"), QorDataStructs::QorInvalidConfiguration);
  EXPECT_EQ(handle->CreateSimpleFileWithBackingLocalFile(1, kCaller, fileId), QorDataStructs::QorInvalidConfiguration);
  EXPECT_EQ(handle->OpenSimpleFileWithBackingLocalFile(fileId, kCaller), QorDataStructs::QorInvalidConfiguration);
  EXPECT_EQ(handle->HandleConnectionFinished(kClient), QorDataStructs::QorNoError);
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace RemoteRequestsTestNames
