// The file operations of the storage dispatcher over a fake storage API:
// simple files (36 to 43) and deduped files, directories, entry locks and
// custom metadata (46 to 67). What each payload must hold before anything is
// called, the arguments the storage call receives, and the reply a client
// reads whether the call succeeds or not.

#include "server/api/tests/CallsWrapperFixture.h"
#include "server/remoting/wire/CreateDedupedFileChildRequest.h"
#include "server/remoting/wire/CreateDedupedFileRequest.h"
#include "server/remoting/wire/CreateSimpleFileRequest.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/DedupedFileIoHeader.h"
#include "server/remoting/wire/DedupedFileNamesRequest.h"
#include "server/remoting/wire/DedupedFileRequest.h"
#include "server/remoting/wire/FileSystemEntryRequest.h"
#include "server/remoting/wire/ListDedupeFilesRequest.h"
#include "server/remoting/wire/MetadataValueRequest.h"
#include "server/remoting/wire/PathRequest.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/RenameRequest.h"
#include "server/remoting/wire/SimpleFileIoRequest.h"
#include "server/remoting/wire/SimpleFileRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace CallsWrapperFilesTest {

using CallsWrapperTest::kPointer;
using CallsWrapperTest::kSize;
using CallsWrapperTest::Outcome;
using CallsWrapperTest::Payload;
using CallsWrapperTest::ReadAt;
using QorCore::SimpleFileChunk;
using QorDataStructs::ChunkDescriptor;
using QorDataStructs::DedupedFileSystemEntry;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

// The one caller id that the payload builders write and the caller checks compare against. Its
// first three bytes are set and the rest are zero, so an id read from the wrong offset does not
// match.
const QorDataStructs::Uuid kCaller{{0xCA, 0x11, 0xE2}};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

template <typename T>
std::vector<uint8_t> BytesOf(const T& record) {
  // Takes the record's bytes as they lie in memory, so a test can compare the length with the wire
  // size directly.
  return Payload().Add(record).Bytes();
}

// A simple-file transfer: the header, the chunks, then `dataBytes` bytes.
std::vector<uint8_t> SimpleIo(uint64_t fileId, uint64_t offset, uint32_t size,
                              const std::vector<SimpleFileChunk>& chunks = {}, size_t dataBytes = 0) {
  // The header takes 40 bytes and each chunk 16. A transfer gives either a size or a list of
  // chunks: two chunks of 10 and 20 bytes with their data make 40 + 32 + 30 = 102 bytes.
  Wire::SimpleFileIoRequest header;
  header.File = Wire::SimpleFileRequest{fileId, kCaller};
  header.Offset = offset;
  header.Size = size;
  // Taken from the list, so the count agrees with the chunks that follow. Cases that need a count
  // that lies build the header themselves.
  header.ChunksCount = static_cast<uint32_t>(chunks.size());
  Payload payload;
  payload.Add(header);
  for (const SimpleFileChunk& chunk : chunks) payload.Add(chunk);
  // Each data byte holds its own index modulo 256, so data that arrives shifted or out of order is
  // noticed.
  for (size_t i = 0; i < dataBytes; ++i) payload.Add(static_cast<uint8_t>(i));
  return payload.Bytes();
}

// A record request inside a deduped file: the header, then zeros up to
// `size` bytes.
Wire::DedupedFileIoHeader DedupedIoHeader(int32_t count, uint64_t chunks, uint32_t dataSize, bool withMap,
                                          uint32_t recordSize = 0) {
  // Fills the 90-byte header alone, so that a test can append real records behind it. The counts
  // are written as given, even negative or too large ones, because refusing those is what several
  // cases check.
  Wire::DedupedFileIoHeader header;
  header.Handle = {0x1234, 1};
  header.ChunksCount = chunks;
  // Write and match replies must return this tag at offset 8.
  header.RequestTag = 0x7A6;
  header.Io.RecordsCount = count;
  header.Io.RecordSize = recordSize;
  header.Io.DedupedDataSize = dataSize;
  header.Io.WriteSessionId = kCaller;
  header.Io.Dedupe = 1;
  // This field tells the dispatcher whether a 12-byte map entry per record stands between the
  // record metadata and the data. With one record, 8 data bytes and one chunk the whole is 191
  // bytes without the map and 203 with it.
  header.Io.Reserved = withMap ? 1 : 0;
  return header;
}

std::vector<uint8_t> DedupedIo(int32_t count, uint64_t chunks, uint32_t dataSize, bool withMap, size_t size,
                               uint32_t recordSize = 0) {
  // The final size is given apart from the counts, so a case can be one byte short or can carry
  // bytes that its header does not account for.
  return Payload().Add(DedupedIoHeader(count, chunks, dataSize, withMap, recordSize)).Resize(size).Bytes();
}

// A names request declaring `declared` names and carrying `names`.
std::vector<uint8_t> Names(uint64_t declared, const std::vector<std::string>& names) {
  // The declared count and the names are independent, which lets a case promise more names than it
  // sends. The header is 24 bytes and each name fills a field of 255.
  Payload payload;
  payload.Add(Wire::DedupedFileNamesRequest{kCaller, declared});
  for (const std::string& name : names) {
    QorDataStructs::DedupedFileName field{};
    // A name of 255 characters or more fills the whole field and leaves no terminator, which is
    // how the unterminated cases are made. One of 254 still ends in a zero.
    std::memcpy(field.data(), name.data(), std::min(name.size(), field.size()));
    payload.Add(field);
  }
  return payload.Bytes();
}

// The path field has 4096 bytes and the caller id 16, 4112 in all. A path of 4095 characters is
// the longest that keeps its terminator; 4096 or more fill the field completely.
std::vector<uint8_t> PathPayload(const std::string& path) {
  Wire::PathRequest request;
  std::memcpy(request.Path, path.data(), std::min(path.size(), sizeof(request.Path)));
  request.CallerId = kCaller;
  return BytesOf(request);
}

// The name field has 128 bytes and the value field 1024; text that fills one has no terminator. A
// set must refuse that in the value, but a get accepts it, since its value field is not an input.
// The caller id is written in the entry part alone.
std::vector<uint8_t> MetadataPayload(const std::string& path, const std::string& name, const std::string& value) {
  Wire::MetadataValueRequest request;
  std::memcpy(request.Entry.Path, path.data(), std::min(path.size(), sizeof(request.Entry.Path)));
  request.Entry.CallerId = kCaller;
  std::memcpy(request.Metadata.Name, name.data(), std::min(name.size(), sizeof(request.Metadata.Name)));
  std::memcpy(request.Metadata.Value, value.data(), std::min(value.size(), sizeof(request.Metadata.Value)));
  return BytesOf(request);
}

// An entry of type file with a fixed id, 291 bytes on the wire. The id lets a test tell an entry
// passed on whole from one rebuilt from its path.
DedupedFileSystemEntry Entry(const std::string& name) {
  DedupedFileSystemEntry entry;
  std::memcpy(entry.Name, name.data(), std::min(name.size(), sizeof(entry.Name)));
  entry.EntryType = QorDataStructs::DfsetFile;
  entry.FileId = 0xF11E;
  return entry;
}

// 291 bytes of entry, 16 of caller id and 4 of lock mode make 311, so 310 bytes are one too few.
std::vector<uint8_t> EntryPayload(const std::string& name, int32_t lockMode = 0) {
  return BytesOf(Wire::FileSystemEntryRequest{Entry(name), kCaller, lockMode});
}

// The four numbers differ from one another, so two swapped fields would show up when the storage
// call's info is compared. The whole request takes 295 bytes, the path field being the first 255.
std::vector<uint8_t> CreatePayload(const std::string& path) {
  Wire::CreateDedupedFileRequest request;
  std::memcpy(request.Path, path.data(), std::min(path.size(), sizeof(request.Path)));
  request.IndexFileFormat = 1;
  request.RecordsCount = 1000;
  request.HeaderValue = 65536000;
  request.HeaderWord = 65536;
  request.CallerId = kCaller;
  return BytesOf(request);
}

// The open mode follows the 283-byte request as four more bytes, so a payload of 283 bytes lacks
// it and is refused.
std::vector<uint8_t> OpenPayload(const std::string& path, int32_t mode) {
  Wire::DedupedFileRequest request;
  std::memcpy(request.Path, path.data(), std::min(path.size(), sizeof(request.Path)));
  request.CallerId = kCaller;
  return Payload().Add(request).Add(mode).Bytes();
}

// Names the file by handle and leaves the path unset. The bytes in `following` stand behind the
// 283-byte request: 8 of them form the new size of a resize, and 7 make it one byte short.
std::vector<uint8_t> HandlePayload(size_t following = 0) {
  Wire::DedupedFileRequest request;
  request.Handle = {0x1234, 1};
  request.CallerId = kCaller;
  return Payload().Add(request).Fill(following, 0x01).Bytes();
}

// Simple files and the other file operations describe their caller to the storage in different
// ways, hence the two checks below. The first expects a fixed endpoint with the request's session
// id, the second the address of the connected socket.
class CallsWrapperFilesFixture : public CallsWrapperTest::CallsWrapperFixture {
 protected:
  // The caller of a simple file: its id, the default IPv4 endpoint, and the
  // session of the request.
  void ExpectSimpleFileCaller(const QorDataStructs::CallerInfo& caller) {
    EXPECT_EQ(caller.CallerId, kCaller);
    // Apart from the family in the first byte, all 28 bytes must be zero: neither the peer's port
    // nor its address is passed on for simple files.
    std::array<uint8_t, 28> endpoint{};
    endpoint[0] = 2;
    EXPECT_EQ(caller.RemoteEndpoint, endpoint);
    EXPECT_EQ(0, std::memcmp(caller.SessionId.Bytes.data(), context_->SessionId.data, 16));
  }
  // The caller id with the socket's endpoint (IPv4, the peer's port).
  void ExpectSocketSession(const QorRemoteCommon::WriteSession& session) {
    EXPECT_EQ(session.Id, kCaller);
    EXPECT_EQ(session.RemoteEndpoint[0], 2);
    // The port lies in network byte order, high byte first: 8080 is 0x1F then 0x90, and 31 x 256 +
    // 144 gives 8080 again.
    EXPECT_EQ((session.RemoteEndpoint[2] << 8) | session.RemoteEndpoint[3], context_->RemoteEndpoint.port());
  }
  // What the dispatcher names to the listener for `payload` once received.
  uint64_t WorkingBytesOf(int32_t operation, const std::vector<uint8_t>& payload) {
    // The context is filled by hand instead of being received, so the dispatcher can be asked for
    // its estimate without running the operation. The header declares the real payload length, as
    // it would for a request that arrived whole.
    QorRemoteServer::Remoting::OpenSocketContext received;
    received.RequestHeader = Wire::RequestHeaderCommon(context_->SessionId, operation, 250, payload.size());
    received.Payload.assign(payload.begin(), payload.end());
    return dispatcher_.WorkingBytes(received);
  }
};

// Runs a table of payloads through the dispatcher. Most refusals sit one byte or one count beyond
// a limit that an accepted neighbour just meets, so a check that is off by one fails here.
// Simple-file operations refuse with kPointer, the other ones with kSize.
TEST_F(CallsWrapperFilesFixture, PayloadsAreHeldToTheirSizesCountsAndTextFieldsBeforeAnyCall) {
  struct Case {
    const char* Name;
    int32_t Operation;
    std::vector<uint8_t> Payload;
    const char* Message;  // null: accepted
  };
  // The longest name that still ends in a zero within a 255-byte field. Entry and metadata
  // operations hold a path to this length too, although their request has a path field of 4096
  // bytes: 255 and 300 characters are refused.
  const std::string name254(254, 'n');
  // Several counts are chosen to defeat careless arithmetic. A write of -1 records with 8 data
  // bytes and two chunks has exactly the 90 - 61 + 8 + 64 = 101 bytes the formula gives, so the
  // sign must be checked on its own. The wrapping names count times 255 is 2^64 - 1, and adding 24
  // leaves 23, less than the payload holds, so a plain "long enough" test would pass it.
  const std::vector<Case> cases = {
      // Simple files.
      {"create", Wire::CreateSimpleFile, std::vector<uint8_t>(32), nullptr},
      {"create short", Wire::CreateSimpleFile, std::vector<uint8_t>(31), kPointer},
      {"open", Wire::OpenSimpleFile, std::vector<uint8_t>(24), nullptr},
      {"open long", Wire::OpenSimpleFile, std::vector<uint8_t>(25), kPointer},
      {"delete short", Wire::DeleteSimpleFile, std::vector<uint8_t>(23), kPointer},
      {"close empty", Wire::CloseSimpleFile, {}, kPointer},
      {"flush", Wire::FlushSimpleFile, std::vector<uint8_t>(24), nullptr},
      {"size long", Wire::GetSimpleFileSize, std::vector<uint8_t>(32), kPointer},
      {"write 5", Wire::WriteSimpleFile, SimpleIo(1, 0, 5, {}, 5), nullptr},
      {"write 5 with 4", Wire::WriteSimpleFile, SimpleIo(1, 0, 5, {}, 4), kPointer},
      {"write 5 with 6", Wire::WriteSimpleFile, SimpleIo(1, 0, 5, {}, 6), kPointer},
      {"write chunks", Wire::WriteSimpleFile, SimpleIo(1, 0, 0, {{0, 10}, {100, 20}}, 30), nullptr},
      {"write chunks short", Wire::WriteSimpleFile, SimpleIo(1, 0, 0, {{0, 10}, {100, 20}}, 29), kPointer},
      {"read chunks", Wire::ReadSimpleFile, SimpleIo(1, 0, 0, {{0, 10}, {100, 20}}), nullptr},
      {"read chunks with data", Wire::ReadSimpleFile, SimpleIo(1, 0, 0, {{0, 10}}, 10), kPointer},
      {"read 4096", Wire::ReadSimpleFile, SimpleIo(1, 0, 4096), nullptr},
      {"read header short", Wire::ReadSimpleFile, std::vector<uint8_t>(39), kPointer},
      // Chunk sizes added in 32 bits would make these 16 bytes.
      {"read 2^31 + 2^31+16", Wire::ReadSimpleFile, SimpleIo(1, 0, 0, {{0, 0x80000000}, {0, 0x80000010}}), kPointer},
      {"write 2^31 + 2^31+16", Wire::WriteSimpleFile, SimpleIo(1, 0, 0, {{0, 0x80000000}, {0, 0x80000010}}, 16),
       kPointer},
      {"read chunk of 2^32", Wire::ReadSimpleFile, SimpleIo(1, 0, 0, {{0, uint64_t{1} << 32}}), kPointer},
      {"read 256 MiB + 1", Wire::ReadSimpleFile, SimpleIo(1, 0, (256u << 20) + 1), kPointer},
      {"chunks beyond the payload", Wire::ReadSimpleFile, Payload().Add(Wire::SimpleFileIoRequest{{}, 0, 0, 3}).Fill(16).Bytes(),
       kPointer},
      {"too many chunks", Wire::ReadSimpleFile, Payload().Add(Wire::SimpleFileIoRequest{{}, 0, 0, (1u << 20) + 1}).Bytes(),
       kPointer},
      // Deduped files by path or handle.
      {"create file", Wire::CreateDedupedFile, CreatePayload("a/b"), nullptr},
      {"create file 294", Wire::CreateDedupedFile, Payload().Add(Wire::CreateDedupedFileRequest{}).Resize(294).Bytes(),
       kSize},
      {"create file unterminated", Wire::CreateDedupedFile, CreatePayload(std::string(255, 'x')), kSize},
      {"child", Wire::CreateDedupedFileChild, std::vector<uint8_t>(538), nullptr},
      {"child 537", Wire::CreateDedupedFileChild, std::vector<uint8_t>(537), kSize},
      {"child unterminated", Wire::CreateDedupedFileChild,
       Payload().Add(Wire::DedupedFileRequest{}).Fill(255, 'c').Bytes(), kSize},
      {"open file", Wire::OpenDedupedFile, OpenPayload("a/b", 2), nullptr},
      {"open file 283", Wire::OpenDedupedFile, std::vector<uint8_t>(283), kSize},
      {"open unterminated", Wire::OpenDedupedFile, OpenPayload(std::string(255, 'x'), 1), kSize},
      {"flush file", Wire::FlushDedupedFile, HandlePayload(), nullptr},
      {"close file 284", Wire::CloseDedupedFile, HandlePayload(1), kSize},
      {"set size", Wire::SetDedupedFileSize, HandlePayload(8), nullptr},
      {"set size 290", Wire::SetDedupedFileSize, HandlePayload(7), kSize},
      // Records in a deduped file: 90 + 61N (+ 12N) + D + 32K.
      {"write 191", Wire::WriteRawDataInDedupedFile, DedupedIo(1, 1, 8, false, 191), nullptr},
      {"write 203 with map", Wire::WriteRawDataInDedupedFile, DedupedIo(1, 1, 8, true, 203), nullptr},
      {"write 190", Wire::WriteRawDataInDedupedFile, DedupedIo(1, 1, 8, false, 190), kSize},
      {"write 203 without map", Wire::WriteRawDataInDedupedFile, DedupedIo(1, 1, 8, false, 203), kSize},
      {"write negative count", Wire::WriteRawDataInDedupedFile, DedupedIo(-1, 2, 8, false, 90 + 8 + 64 - 61), kSize},
      {"write data above 256 MiB", Wire::WriteRawDataInDedupedFile, DedupedIo(0, 0, (256u << 20) + 1, false, 90),
       kSize},
      {"match", Wire::MatchKeysIncRefsInDedupedFile, DedupedIo(2, 1, 0, false, 90 + 96 + 32), nullptr},
      {"match short", Wire::MatchKeysIncRefsInDedupedFile, DedupedIo(2, 1, 0, false, 90 + 96 + 31), kSize},
      {"match too many chunks", Wire::MatchKeysIncRefsInDedupedFile, DedupedIo(0, (1u << 20) + 1, 0, false, 90),
       kSize},
      {"read", Wire::ReadRawDataInDedupedFile, DedupedIo(3, 2, 0, false, 90 + 64, 4096), nullptr},
      {"read header short", Wire::ReadRawDataInDedupedFile, std::vector<uint8_t>(89), kSize},
      {"read negative count", Wire::ReadRawDataInDedupedFile, DedupedIo(-3, 0, 0, false, 90, 4096), kSize},
      {"read count above the limit", Wire::ReadRawDataInDedupedFile, DedupedIo((1 << 20) + 1, 0, 0, false, 90, 1),
       kSize},
      // 2^20 x 2^32 wraps to 0 in 32 bits.
      {"read buffer above 256 MiB", Wire::ReadRawDataInDedupedFile,
       DedupedIo(1 << 20, 0, 0, false, 90, 0xFFFFFFFF), kSize},
      // Names: exactly 24 + 255N.
      {"names", Wire::GetDedupedFilesInfo, Names(2, {"a", "b"}), nullptr},
      {"names beyond the payload", Wire::GetDedupedFilesInfo, Names(2, {"a"}), kSize},
      {"names count wraps", Wire::GetDedupedFilesInfo, Names(0x0101010101010101ull, {"a"}), kSize},
      {"names above the limit", Wire::DeleteDedupedFiles, Names(65537, {}), kSize},
      {"names unterminated", Wire::DeleteDedupedFiles, Names(2, {"a", std::string(255, 'z')}), kSize},
      {"names empty payload", Wire::DeleteDedupedFiles, {}, kSize},
      {"names short", Wire::GetDedupedFilesInfo, std::vector<uint8_t>(23), kSize},
      {"list", Wire::ListDedupeFiles, BytesOf(Wire::ListDedupeFilesRequest{}), nullptr},
      {"list 4130", Wire::ListDedupeFiles, std::vector<uint8_t>(4130), kSize},
      {"list unterminated", Wire::ListDedupeFiles,
       [] {
         // Starts from a valid request of the right length, so the missing terminator is the one
         // thing left to refuse.
         auto bytes = BytesOf(Wire::ListDedupeFilesRequest{});
         // The path field starts at byte 19, behind two 8-byte numbers and three flag bytes, and
         // is 4096 bytes long. All of it is overwritten, while the 16-byte caller id behind it
         // stays.
         std::memset(bytes.data() + 19, 'd', 4096);
         return bytes;
       }(),
       kSize},
      // Paths and entries.
      {"directory", Wire::CreateDirectory, PathPayload(std::string(4095, 'd')), nullptr},
      {"directory unterminated", Wire::DeleteDirectory, PathPayload(std::string(4096, 'd')), kSize},
      {"directory 4111", Wire::CreateDirectory, std::vector<uint8_t>(4111), kSize},
      {"metadata of 254", Wire::GetCustomMetadata, PathPayload(name254), nullptr},
      {"metadata of 255", Wire::GetCustomMetadata, PathPayload(std::string(255, 'p')), kSize},
      {"metadata of 300", Wire::GetCustomMetadata, PathPayload(std::string(300, 'p')), kSize},
      {"entry info of 300", Wire::GetDedupedFileSystemEntryInfo, PathPayload(std::string(300, 'p')), kSize},
      {"get value", Wire::GetMetadataValue, MetadataPayload("f", "k", std::string(1024, 'v')), nullptr},
      {"get value of 300", Wire::GetMetadataValue, MetadataPayload(std::string(300, 'p'), "k", ""), kSize},
      {"get value name unterminated", Wire::GetMetadataValue, MetadataPayload("f", std::string(128, 'k'), ""), kSize},
      {"set value", Wire::SetMetadataValue, MetadataPayload("f", "k", std::string(1023, 'v')), nullptr},
      {"set value unterminated", Wire::SetMetadataValue, MetadataPayload("f", "k", std::string(1024, 'v')), kSize},
      {"delete value 5279", Wire::DeleteMetadataValue, std::vector<uint8_t>(5279), kSize},
      {"lock", Wire::LockFileSystemEntry, EntryPayload(name254, 1), nullptr},
      {"lock unterminated", Wire::LockFileSystemEntry, EntryPayload(std::string(255, 'e'), 1), kSize},
      {"unlock 310", Wire::UnlockFileSystemEntry, std::vector<uint8_t>(310), kSize},
      {"rename", Wire::Rename, BytesOf(Wire::RenameRequest{Entry("a"), Entry("b"), kCaller}), nullptr},
      {"rename to unterminated", Wire::Rename,
       BytesOf(Wire::RenameRequest{Entry("a"), Entry(std::string(255, 'b')), kCaller}), kSize},
      {"rename 597", Wire::Rename, std::vector<uint8_t>(597), kSize},
  };
  // Counts the accepted cases. Each of them must lead to one storage call, so a refused request
  // that still got through would make the number of recorded calls larger than this.
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A refusal must come with the exact message of its case, so a payload turned down for another
    // reason is noticed when the messages differ.
    if (c.Message != nullptr) {
      ExpectRefused(c.Operation, c.Payload, c.Message);
    } else {
      // Code holds a value when the dispatcher refused the request itself. A failure of the
      // storage call would arrive in the reply header instead, with no code here.
      const Outcome outcome = Call(c.Operation, c.Payload);
      EXPECT_FALSE(outcome.Code.has_value()) << outcome.Message;
      ++accepted;
    }
  }
  // Nothing refused reached the storage API.
  EXPECT_EQ(api_.Calls().size(), accepted);
}

// Cut anywhere, or a few bytes longer than its header, counts and fields
// account for, a file request is refused before any field past the received
// bytes is read, and never reaches the storage API.
TEST_F(CallsWrapperFilesFixture, FileRequestsAreServedAtTheirWholeLengthOnly) {
  struct Case {
    int32_t Operation;
    std::vector<uint8_t> Whole;
  };
  // The requests with several variable parts carry some of each, so that cuts fall inside every
  // kind of array. The write with a map is 90 + 2 x 73 + 8 + 32 = 276 bytes, 73 being 61 bytes of
  // metadata and 12 of map entry.
  const std::vector<Case> cases = {
      {Wire::CreateSimpleFile, std::vector<uint8_t>(32)},
      {Wire::OpenSimpleFile, std::vector<uint8_t>(24)},
      {Wire::GetSimpleFileSize, std::vector<uint8_t>(24)},
      {Wire::WriteSimpleFile, SimpleIo(1, 0, 5, {}, 5)},
      {Wire::WriteSimpleFile, SimpleIo(1, 0, 0, {{0, 10}, {100, 20}}, 30)},
      {Wire::ReadSimpleFile, SimpleIo(1, 0, 4096)},
      {Wire::ReadSimpleFile, SimpleIo(1, 0, 0, {{0, 10}, {100, 20}})},
      {Wire::CreateDedupedFile, CreatePayload("a/b")},
      {Wire::CreateDedupedFileChild, std::vector<uint8_t>(538)},
      {Wire::OpenDedupedFile, OpenPayload("a/b", 2)},
      {Wire::CloseDedupedFile, HandlePayload()},
      {Wire::SetDedupedFileSize, HandlePayload(8)},
      {Wire::WriteRawDataInDedupedFile, DedupedIo(2, 1, 8, false, 90 + 2 * 61 + 8 + 32)},
      {Wire::WriteRawDataInDedupedFile, DedupedIo(2, 1, 8, true, 90 + 2 * 73 + 8 + 32)},
      {Wire::MatchKeysIncRefsInDedupedFile, DedupedIo(2, 1, 0, false, 90 + 96 + 32)},
      {Wire::ReadRawDataInDedupedFile, DedupedIo(3, 2, 0, false, 90 + 64, 4096)},
      {Wire::GetDedupedFilesInfo, Names(2, {"a", "b"})},
      {Wire::DeleteDedupedFiles, Names(1, {"a"})},
      {Wire::ListDedupeFiles, BytesOf(Wire::ListDedupeFilesRequest{})},
      {Wire::CreateDirectory, PathPayload("d")},
      {Wire::GetCustomMetadata, PathPayload("f")},
      {Wire::GetDedupedFileSystemEntryInfo, PathPayload("f")},
      {Wire::SetMetadataValue, MetadataPayload("f", "k", "v")},
      {Wire::LockFileSystemEntry, EntryPayload("e", 1)},
      {Wire::Rename, BytesOf(Wire::RenameRequest{Entry("a"), Entry("b"), kCaller})},
  };
  for (const Case& c : cases) ExpectOnlyTheWholePayloadServed(c.Operation, c.Whole);
}

// These payloads are too long for any request of their operation, whatever counts it declares. The
// limits are 295 bytes for a create, 4131 for a listing, 24 + 255 x 65536 for names and 40 + 16 x
// 2^20 for a simple-file read.
TEST_F(CallsWrapperFilesFixture, APayloadAboveItsOperationsMaximumIsRefusedWithoutBeingKept) {
  struct Case {
    int32_t Operation;
    uint64_t Declared;
  };
  // Above the fixed size, and above what the largest counts allow.
  for (const Case c : {Case{Wire::CreateDedupedFile, 296}, Case{Wire::ListDedupeFiles, 5000},
                       Case{Wire::GetDedupedFilesInfo, 24 + 255ull * 65536 + 1},
                       Case{Wire::ReadSimpleFile, 40 + 16ull * (1 << 20) + 1}}) {
    SCOPED_TRACE(c.Operation);
    // The bytes are really sent, all zeros, so the declared length is true and the refusal can
    // rest on nothing but the maximum.
    std::vector<uint8_t> payload(static_cast<size_t>(c.Declared));
    ExpectRefused(c.Operation, payload, c.Operation == Wire::ReadSimpleFile ? kPointer : kSize);
    // The payload must have been taken off the connection, yet none of it may remain in the
    // context.
    EXPECT_TRUE(context_->PayloadDrained);
    EXPECT_TRUE(context_->Payload.empty());
  }
  EXPECT_TRUE(api_.Calls().empty());
}

// Walks the simple-file operations through their normal replies and ends with a failing create.
// The fake storage's settings stay in force from one call to the next, so the failure comes last.
TEST_F(CallsWrapperFilesFixture, SimpleFilesGetTheirIdsCallersAndDataAndAnswerWithTheirShapes) {
  const Outcome created = Call(Wire::CreateSimpleFile, BytesOf(Wire::CreateSimpleFileRequest{0, kCaller, 4096}));
  ASSERT_EQ(created.Reply.size(), 24u);
  EXPECT_EQ(ReadAt<uint64_t>(created.Reply, 0), 0x5F1Eu);
  // The caller id sent in the request is not echoed: the 16 bytes behind the file id are zeros.
  EXPECT_EQ(std::vector<uint8_t>(created.Reply.begin() + 8, created.Reply.end()), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(api_.LastFileCall().Size, 4096u);
  ExpectSimpleFileCaller(api_.LastFileCall().Caller);

  for (const int32_t operation : {Wire::OpenSimpleFile, Wire::CloseSimpleFile, Wire::DeleteSimpleFile,
                                  Wire::FlushSimpleFile}) {
    const Outcome outcome = Call(operation, BytesOf(Wire::SimpleFileRequest{0xABC, kCaller}));
    ASSERT_EQ(outcome.Reply.size(), 24u) << operation;
    EXPECT_EQ(ReadAt<uint64_t>(outcome.Reply, 0), 0xABCu);
    EXPECT_EQ(api_.LastFileCall().FileId, 0xABCu);
    // For delete and flush the file id alone is compared; open and close must also hand the caller
    // to the storage.
    if (operation == Wire::OpenSimpleFile || operation == Wire::CloseSimpleFile) {
      ExpectSimpleFileCaller(api_.LastFileCall().Caller);
    }
  }
  const Outcome size = Call(Wire::GetSimpleFileSize, BytesOf(Wire::SimpleFileRequest{0xABC, kCaller}));
  // The usual 24 bytes, followed by the size as a 64-bit number.
  ASSERT_EQ(size.Reply.size(), 32u);
  EXPECT_EQ(ReadAt<uint64_t>(size.Reply, 24), 4242u);

  // Writes: whole, or in chunks whose data follows them back to back.
  ASSERT_FALSE(Call(Wire::WriteSimpleFile, SimpleIo(7, 100, 5, {}, 5)).Code);
  auto call = api_.LastFileCall();
  EXPECT_EQ(call.Operation, "WriteSimpleFile");
  EXPECT_EQ(call.Offset, 100u);
  EXPECT_EQ(call.Size, 5u);
  EXPECT_EQ(call.Data, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
  // The chunks are deliberately not in file order. They must reach the storage in the order given,
  // because the data behind them is laid out in that order too.
  const std::vector<SimpleFileChunk> chunks = {{50, 10}, {0, 20}};
  const Outcome chunked = Call(Wire::WriteSimpleFile, SimpleIo(7, 0, 0, chunks, 30));
  ASSERT_EQ(chunked.Reply.size(), 24u);
  call = api_.LastFileCall();
  EXPECT_EQ(call.Operation, "WriteSimpleFileChunked");
  EXPECT_EQ(call.Chunks, chunks);
  EXPECT_EQ(call.Data.size(), 30u);
  // The last data byte carries index 29, which shows that the data begins right behind the chunk
  // list and reaches its end.
  EXPECT_EQ(call.Data[29], 29);

  // Reads: every byte asked for comes back, zero where nothing was read.
  api_.ReadDataBytes = 12;
  // The fake storage delivers 12 bytes of the 30 asked for. The reply still has 24 + 30 = 54
  // bytes: 12 of the fake's 0x5A from offset 24, then 18 zeros, so the client finds each chunk at
  // its expected place.
  const Outcome read = Call(Wire::ReadSimpleFile, SimpleIo(7, 0, 0, {{0, 10}, {100, 20}}));
  EXPECT_EQ(api_.LastFileCall().Operation, "ReadSimpleFileChunked");
  ASSERT_EQ(read.Reply.size(), 54u);
  EXPECT_EQ(ReadAt<uint64_t>(read.Reply, 0), 7u);
  EXPECT_EQ(std::vector<uint8_t>(read.Reply.begin() + 24, read.Reply.begin() + 36), std::vector<uint8_t>(12, 0x5A));
  EXPECT_EQ(std::vector<uint8_t>(read.Reply.begin() + 36, read.Reply.end()), std::vector<uint8_t>(18, 0));
  // The fake still delivers 12 bytes, yet the reply covers all 4096. With its own 24 bytes that
  // makes 4120, behind a response header of 49.
  const Outcome whole = Call(Wire::ReadSimpleFile, SimpleIo(7, 8192, 4096));
  EXPECT_EQ(api_.LastFileCall().Operation, "ReadSimpleFile");
  EXPECT_EQ(api_.LastFileCall().Offset, 8192u);
  EXPECT_EQ(sizeof(Wire::ResponseHeaderCommon) + whole.Reply.size(), 49u + 4120u);

  // A create that fails names no file.
  api_.Result = QorDataStructs::QorFilesystemError;
  const Outcome failed = Call(Wire::CreateSimpleFile, BytesOf(Wire::CreateSimpleFileRequest{0, kCaller, 0}));
  // The failure travels as the result in the header, and the body keeps its 24 bytes with an id of
  // zero instead of the one the fake gives a new file.
  EXPECT_EQ(int64_t{failed.Header.Result}, 14);
  EXPECT_EQ(failed.Reply, std::vector<uint8_t>(24, 0));
}

// Checks where each reply carries the file handle: at offset 255 in the 283-byte reply, behind the
// path field, and at offset 56 in the 68-byte reply of an open, behind the file info. When the
// call fails the first part of the handle must read as -1.
TEST_F(CallsWrapperFilesFixture, DedupedFilesAnswerWithTheirHandleShapesAndNoHandleWhenNothingWasMade) {
  const Outcome created = Call(Wire::CreateDedupedFile, CreatePayload("dir/file"));
  ASSERT_EQ(created.Reply.size(), 283u);
  EXPECT_EQ(ReadAt<uint64_t>(created.Reply, 255), 0x1234u);
  // The second part of the handle, four bytes behind the eight-byte first part.
  EXPECT_EQ(ReadAt<uint32_t>(created.Reply, 263), 1u);
  auto call = api_.LastFileCall();
  EXPECT_EQ(call.Path, "dir/file");
  // The four fields of the request, every other one as a creation leaves it.
  EXPECT_EQ(call.Info, QorDataStructs::DedupedFileInfo::Request(1, 65536, 65536000, 1000));
  ExpectSocketSession(call.Session);

  const Outcome opened = Call(Wire::OpenDedupedFile, OpenPayload("dir/file", 2));
  ASSERT_EQ(opened.Reply.size(), 68u);
  EXPECT_EQ(ReadAt<uint64_t>(opened.Reply, 8), 77u);
  EXPECT_EQ(api_.LastFileCall().Mode, 2);
  ExpectSocketSession(api_.LastFileCall().Session);

  Wire::CreateDedupedFileChildRequest child;
  // The handle names the parent and the separate path names the child. A parent handle other than
  // the 0x1234 the fake returns shows that the request's own handle is passed on.
  child.Parent.Handle = {0x55, 1};
  child.Parent.CallerId = kCaller;
  std::memcpy(child.ChildPath, "dir/child", 9);
  ASSERT_EQ(Call(Wire::CreateDedupedFileChild, BytesOf(child)).Reply.size(), 283u);
  EXPECT_EQ(api_.LastFileCall().Path, "dir/child");
  EXPECT_EQ(api_.LastFileCall().Handle, (QorDataStructs::DedupedFileHandle{0x55, 1}));

  for (const int32_t operation : {Wire::FlushDedupedFile, Wire::CloseDedupedFile}) {
    const Outcome outcome = Call(operation, HandlePayload());
    ASSERT_EQ(outcome.Reply.size(), 283u);
    EXPECT_EQ(ReadAt<uint64_t>(outcome.Reply, 255), 0x1234u);
    ExpectSocketSession(api_.LastFileCall().Session);
  }
  // The new size is appended to a handle request without any padding, 283 + 8 = 291 bytes.
  std::vector<uint8_t> resize = HandlePayload();
  Payload newSize;
  // 2^40 does not fit in 32 bits, so a size narrowed on the way would arrive as 0.
  newSize.Add(uint64_t{1} << 40);
  resize.insert(resize.end(), newSize.Bytes().begin(), newSize.Bytes().end());
  ASSERT_EQ(Call(Wire::SetDedupedFileSize, resize).Reply.size(), 283u);
  EXPECT_EQ(api_.LastFileCall().Size, uint64_t{1} << 40);

  // Failures: the reply keeps its size and names no file.
  api_.Result = QorDataStructs::QorInvalidOperation;
  for (const int32_t operation : {Wire::CreateDedupedFile, Wire::CreateDedupedFileChild}) {
    const Outcome failed = Call(operation, operation == Wire::CreateDedupedFile ? CreatePayload("f") : BytesOf(child));
    EXPECT_EQ(int64_t{failed.Header.Result}, 7);
    ASSERT_EQ(failed.Reply.size(), 283u);
    std::vector<uint8_t> expected(283, 0);
    // Eight bytes of 0xFF are -1 as a signed number, which marks a handle that names no file.
    // Everything else stays zero, including the handle's second part and the path, so a client
    // cannot take the reply for a created file.
    std::fill(expected.begin() + 255, expected.begin() + 263, 0xFF);
    EXPECT_EQ(failed.Reply, expected);
  }
  const Outcome notOpened = Call(Wire::OpenDedupedFile, OpenPayload("f", 1));
  ASSERT_EQ(notOpened.Reply.size(), 68u);
  // An open that fails follows the same rule at its own offsets: -1 for the first part of the
  // handle and 0 for the second.
  EXPECT_EQ(ReadAt<int64_t>(notOpened.Reply, 56), -1);
  EXPECT_EQ(ReadAt<uint32_t>(notOpened.Reply, 64), 0u);
}

TEST_F(CallsWrapperFilesFixture, RecordsInADedupedFileReachTheCallInPlaceAndComeBackWithTheirTag) {
  // One record of 8 bytes with its map entry and one chunk descriptor.
  Payload write;
  // Unlike the zero-filled payloads above, this one carries recognisable content in each array, so
  // the storage call can be checked for receiving the right part under the right name.
  write.Add(DedupedIoHeader(1, 1, 8, true, 65536));
  QorDataStructs::QorRecordMetadata metadata{};
  metadata.DataSize = 8;
  write.Add(metadata).Add(Wire::DedupeMapEntry{0, 0, 8}).Fill(8, 0xDA).Add(ChunkDescriptor{3, 1, 0, 8});
  // 90 of header, 61 of metadata, 12 of map entry, 8 of data and 32 of chunk descriptor. Checked
  // first, so that a wrong wire size shows here rather than as a confusing refusal.
  ASSERT_EQ(write.Bytes().size(), 203u);
  const Outcome written = Call(Wire::WriteRawDataInDedupedFile, write.Bytes());
  // The write reply has 78 fixed bytes and then one 8-byte code per record. The tag stands at
  // offset 8 and the record count at 16.
  ASSERT_EQ(written.Reply.size(), 78u + 8);
  EXPECT_EQ(ReadAt<uint64_t>(written.Reply, 0), 0u);
  EXPECT_EQ(ReadAt<uint64_t>(written.Reply, 8), 0x7A6u);
  EXPECT_EQ(ReadAt<int32_t>(written.Reply, 16), 1);
  EXPECT_EQ(ReadAt<uint64_t>(written.Reply, 78), uint64_t{QorDataStructs::QorRecordInPendingCache});
  auto call = api_.LastFileCall();
  EXPECT_EQ(call.Data, std::vector<uint8_t>(8, 0xDA));
  EXPECT_TRUE(call.HasLayout);
  EXPECT_EQ(uint32_t{call.FirstLayout.Size}, 8u);
  EXPECT_EQ(call.FirstDataSize, 8u);
  EXPECT_EQ(call.Descriptors, (std::vector<ChunkDescriptor>{{3, 1, 0, 8}}));
  // The arrays follow a 90-byte header: the call still gets their fields
  // aligned.
  EXPECT_TRUE(call.ArraysAligned);
  EXPECT_EQ(call.Tag, 0x7A6u);
  EXPECT_EQ(call.RecordSize, 65536u);
  EXPECT_EQ(call.Handle, (QorDataStructs::DedupedFileHandle{0x1234, 1}));
  ExpectSocketSession(call.Session);
  // Without the map the descriptors follow the data directly.
  ASSERT_FALSE(Call(Wire::WriteRawDataInDedupedFile,
                    Payload().Add(DedupedIoHeader(1, 1, 8, false)).Add(metadata).Fill(8, 0xDB).Add(
                        ChunkDescriptor{4, 1, 0, 8}).Bytes())
                   .Code);
  // The header's map flag is off, so the call must be told that there is no layout. Reading the
  // data as a map entry would also move the descriptor, which the start index of 4 below rules
  // out.
  EXPECT_FALSE(api_.LastFileCall().HasLayout);
  EXPECT_EQ(uint64_t{api_.LastFileCall().Descriptors[0].StartIndex}, 4u);
  EXPECT_TRUE(api_.LastFileCall().ArraysAligned);

  Payload match;
  QorDataStructs::QorRecordKey key;
  key.Bytes[0] = 0x4B;
  // Two keys of 48 bytes each follow the header, then a single descriptor: 90 + 96 + 32 = 218
  // bytes. A match carries no record data.
  match.Add(DedupedIoHeader(2, 1, 0, false)).Add(key).Add(key).Add(ChunkDescriptor{0, 2, 0, 0});
  const Outcome matched = Call(Wire::MatchKeysIncRefsInDedupedFile, match.Bytes());
  ASSERT_EQ(matched.Reply.size(), 78u + 16);
  EXPECT_EQ(ReadAt<uint64_t>(matched.Reply, 8), 0x7A6u);
  // The second record's code, at 78 + 8. Checking the last one shows that the whole array of codes
  // was written.
  EXPECT_EQ(ReadAt<uint64_t>(matched.Reply, 86), uint64_t{QorDataStructs::QorNoRecord});
  EXPECT_EQ(api_.LastFileCall().FirstKeyByte, 0x4B);
  EXPECT_TRUE(api_.LastFileCall().ArraysAligned);

  // A read: 82 + 69N + D, the data last, never more than the buffer holds.
  for (const uint64_t reported : {uint64_t{5000}, uint64_t{0}, uint64_t{1} << 40}) {
    SCOPED_TRACE(reported);
    // The fake claims to have read this many bytes: part of the buffer, nothing at all, or far
    // more than the buffer can hold.
    api_.ReadDataBytes = reported;
    const Outcome read = Call(Wire::ReadRawDataInDedupedFile, DedupedIo(3, 1, 0, false, 90 + 32, 4096));
    // Three records of 4096 bytes give a buffer of 12288. A claim of 5000 is sent as it is, while
    // 2^40 is cut to 12288, since sending more would read past the buffer.
    const uint64_t sent = std::min<uint64_t>(reported, 3 * 4096);
    // 82 fixed bytes, then 61 of metadata and 8 of code per record, 207 for three, and the data.
    // For 5000 bytes read the reply has 5289.
    ASSERT_EQ(read.Reply.size(), 82 + 69 * 3 + sent);
    EXPECT_TRUE(api_.LastFileCall().PresizedResults);
    EXPECT_TRUE(api_.LastFileCall().ArraysAligned);
    EXPECT_EQ(ReadAt<uint64_t>(read.Reply, 8), 0u);
    EXPECT_EQ(ReadAt<uint32_t>(read.Reply, 20), 4096u);
    // The reply's own data size must be the capped number, or a client would wait for bytes that
    // never come.
    EXPECT_EQ(ReadAt<uint32_t>(read.Reply, 78), sent);
    // Offset 57 of the first record's metadata, a value that the fake sets. It shows that the
    // metadata begins right behind the 82 fixed bytes.
    EXPECT_EQ(ReadAt<uint32_t>(read.Reply, 82 + 57), 0x44u);
    // Without data the last byte belongs to the codes, so the fill byte can be looked for only
    // when something was sent.
    if (sent != 0) {
      EXPECT_EQ(read.Reply.back(), 0x5A);
    }
  }

  // Per-record arrays the call left short are sent as zeros.
  api_.ShortResults = true;
  api_.ReadDataBytes = 0;
  const Outcome shortRead = Call(Wire::ReadRawDataInDedupedFile, DedupedIo(3, 1, 0, false, 90 + 32, 16));
  ASSERT_EQ(shortRead.Reply.size(), 82u + 69 * 3);
  // The same metadata field as before, but of the third record, the one left out: 82 + 2 x 61 + 57
  // = 261. It must be zero rather than whatever the memory held.
  EXPECT_EQ(ReadAt<uint32_t>(shortRead.Reply, 82 + 61 * 2 + 57), 0u);
}

TEST_F(CallsWrapperFilesFixture, NameListsAndListingsHoldExactlyTheirCounts) {
  // The third name is as long as a field allows with its terminator, so it also shows that the
  // longest legal name gets through.
  const Outcome infos = Call(Wire::GetDedupedFilesInfo, Names(3, {"a", "b/c", std::string(254, 'd')}));
  ASSERT_EQ(infos.Reply.size(), 76u * 3);
  // All the infos of 68 bytes come first and the 8-byte codes follow them. This reads a field of
  // the third info, at 2 x 68 + 8 = 144; the codes start at 3 x 68 = 204.
  EXPECT_EQ(ReadAt<uint64_t>(infos.Reply, 68 * 2 + 8), 77u);
  EXPECT_EQ(ReadAt<uint64_t>(infos.Reply, 68 * 3), uint64_t{QorDataStructs::QorNoRecord});
  const auto names = api_.LastFileCall().Names;
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(std::string(names[1].data()), "b/c");
  ExpectSocketSession(api_.LastFileCall().Session);

  // Entries the call did not fill are zeros, their codes a failure.
  api_.ShortResults = true;
  const Outcome shortInfos = Call(Wire::GetDedupedFilesInfo, Names(2, {"a", "b"}));
  ASSERT_EQ(shortInfos.Reply.size(), 76u * 2);
  // The second info, bytes 68 to 135, is the one the fake left out.
  EXPECT_EQ(std::vector<uint8_t>(shortInfos.Reply.begin() + 68, shortInfos.Reply.begin() + 136),
            std::vector<uint8_t>(68, 0));
  EXPECT_EQ(ReadAt<uint64_t>(shortInfos.Reply, 136 + 8), uint64_t{QorDataStructs::QorGenericError});
  const Outcome deleted = Call(Wire::DeleteDedupedFiles, Names(2, {"a", "b"}));
  // A delete answers with the codes alone, 8 bytes per name. The name the fake left out must again
  // not look deleted.
  ASSERT_EQ(deleted.Reply.size(), 16u);
  EXPECT_EQ(ReadAt<uint64_t>(deleted.Reply, 0), uint64_t{QorDataStructs::QorNoRecord});
  EXPECT_EQ(ReadAt<uint64_t>(deleted.Reply, 8), uint64_t{QorDataStructs::QorGenericError});
  api_.ShortResults = false;

  // A listing: 16 bytes when nothing is found, the cursor as the call left it.
  Wire::ListDedupeFilesRequest list;
  list.MaxFiles = 2;
  // A cursor other than zero, so that it can be told apart from a default both in the call and in
  // the reply.
  list.Cursor = 40;
  list.Flag1 = 1;
  list.Flag3 = 1;
  std::memcpy(list.Path, "dir", 3);
  list.CallerId = kCaller;
  const Outcome none = Call(Wire::ListDedupeFiles, BytesOf(list));
  // The reply begins with the cursor and the number of entries, 8 bytes each, and that is all when
  // the listing is empty.
  ASSERT_EQ(none.Reply.size(), 16u);
  EXPECT_EQ(ReadAt<uint64_t>(none.Reply, 0), 40u);
  EXPECT_EQ(ReadAt<uint64_t>(none.Reply, 8), 0u);
  auto call = api_.LastFileCall();
  EXPECT_EQ(call.Path, "dir");
  EXPECT_EQ(call.Flags, (std::array<int32_t, 3>{1, 0, 1}));
  EXPECT_EQ(call.Count, 2u);
  EXPECT_EQ(call.Offset, 40u);
  // Never more entries than asked for.
  api_.Listing = {Entry("dir/a"), Entry("dir/b"), Entry("dir/c")};
  const Outcome listed = Call(Wire::ListDedupeFiles, BytesOf(list));
  // The fake holds three entries, but two were asked for, so 16 + 2 x 291 = 598 bytes are sent.
  ASSERT_EQ(listed.Reply.size(), 16u + 291 * 2);
  // The cursor is passed back as the fake left it, 40 + 3, while the count beside it tells how
  // many entries this reply really holds.
  EXPECT_EQ(ReadAt<uint64_t>(listed.Reply, 0), 43u);
  EXPECT_EQ(ReadAt<uint64_t>(listed.Reply, 8), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(listed.Reply.data() + 16 + 291)), "dir/b");
}

// A per-record or per-name code the call left out would read as success for
// a record never written or a name never looked up (with an all-zero info):
// it carries the call's own code, or a generic failure when the call claims
// success. A read's holders reach the call sized, filled with that failure.
TEST_F(CallsWrapperFilesFixture, CodesTheCallLeftOutCarryItsCode) {
  QorDataStructs::QorRecordMetadata metadata{};
  metadata.DataSize = 8;
  QorDataStructs::QorRecordKey key;
  struct Case {
    int32_t Operation;
    std::vector<uint8_t> Payload;
    // The size is the same whether or not the call filled its results, so a client can always find
    // the codes at ErrorsAt.
    size_t ReplySize;
    // Offset of the first 8-byte code in the reply. It lies behind the fixed fields of a write or
    // match, behind all the metadata of a read, and behind all the infos of a names request.
    size_t ErrorsAt;
    size_t Count;
    // The code the fake call gives each item it reaches.
    uint64_t Written;
  };
  const std::vector<Case> cases = {
      {Wire::WriteRawDataInDedupedFile,
       Payload()
           .Add(DedupedIoHeader(1, 1, 8, true, 65536))
           .Add(metadata)
           .Add(Wire::DedupeMapEntry{0, 0, 8})
           .Fill(8, 0xDA)
           .Add(ChunkDescriptor{3, 1, 0, 8})
           .Bytes(),
       78 + 8, 78, 1, QorDataStructs::QorRecordInPendingCache},
      {Wire::MatchKeysIncRefsInDedupedFile,
       Payload().Add(DedupedIoHeader(2, 1, 0, false)).Add(key).Add(key).Add(ChunkDescriptor{0, 2, 0, 0}).Bytes(),
       78 + 16, 78, 2, QorDataStructs::QorNoRecord},
      {Wire::ReadRawDataInDedupedFile, DedupedIo(3, 1, 0, false, 90 + 32, 16), 82 + 69 * 3, 82 + 61 * 3, 3,
       QorDataStructs::QorNoError},
      {Wire::GetDedupedFilesInfo, Names(2, {"a", "b"}), 76 * 2, 68 * 2, 2, QorDataStructs::QorNoRecord},
      {Wire::DeleteDedupedFiles, Names(2, {"a", "b"}), 16, 0, 2, QorDataStructs::QorNoRecord},
  };
  // With a failing call the gaps must take that call's own code. With one that reports success
  // they must not, since its code is 0 and would say that each item went well.
  for (const uint64_t result : {uint64_t{QorDataStructs::QorGenericError}, uint64_t{QorDataStructs::QorNoError}}) {
    api_.Result = result;
    // One code short, then none written at all.
    for (const bool untouched : {false, true}) {
      // The two settings exclude each other: either the fake leaves out the last item, or it
      // writes none of the codes.
      api_.ShortResults = !untouched;
      api_.UntouchedResults = untouched;
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "operation " << c.Operation << ", result " << result << ", "
                                        << (untouched ? "untouched" : "short"));
        const Outcome outcome = Call(c.Operation, c.Payload);
        ASSERT_FALSE(outcome.Code) << outcome.Message;
        // Filling the gaps must not alter the overall result: a call that claims success still
        // answers with success in the header.
        EXPECT_EQ(static_cast<uint64_t>(outcome.Header.Result), result);
        ASSERT_EQ(outcome.Reply.size(), c.ReplySize);
        // The codes the call gave (absent, pending) stay as they are.
        const uint64_t missing =
            result != QorDataStructs::QorNoError ? result : uint64_t{QorDataStructs::QorGenericError};
        for (size_t i = 0; i < c.Count; ++i) {
          // The last item is the one missing in the short runs. A read of three records that
          // claims success thus gives no error for the first two and a generic error for the
          // third. With a single record the last item is also the first, so both runs expect the
          // replacement code.
          const uint64_t expected = untouched || i == c.Count - 1 ? missing : c.Written;
          EXPECT_EQ(ReadAt<uint64_t>(outcome.Reply, c.ErrorsAt + 8 * i), expected) << "item " << i;
        }
      }
    }
  }
}

// The file operations whose reply the handler allocates by the request (a
// custom-metadata block for one path, a read's data and arrays, the infos of
// a names list): the listener must count it against its budget before the
// call makes it.
TEST_F(CallsWrapperFilesFixture, RepliesTheHandlersAllocateAreNamedAsWorkingMemory) {
  // One MiB is enough to fill the buffers of the reads below. The deduped-file read holds just 200
  // x 4096 = 819200 bytes and is capped at that.
  api_.ReadDataBytes = uint64_t{1} << 20;
  struct Case {
    const char* Name;
    int32_t Operation;
    std::vector<uint8_t> Payload;
  };
  // The replies range from 200 x 76 = 15200 bytes for the infos to a little over 1 MiB for the
  // simple-file reads. The chunked read splits its MiB into two halves, so its estimate has to add
  // up the chunks.
  const std::vector<Case> cases = {
      {"custom metadata", Wire::GetCustomMetadata, PathPayload("dir/file")},
      {"simple-file read", Wire::ReadSimpleFile, SimpleIo(0x51, 0, 1 << 20)},
      {"chunked simple-file read", Wire::ReadSimpleFile, SimpleIo(0x51, 0, 0, {{0, 1 << 19}, {1 << 20, 1 << 19}})},
      {"deduped-file read", Wire::ReadRawDataInDedupedFile, DedupedIo(200, 1, 0, false, 90 + 32, 4096)},
      {"infos", Wire::GetDedupedFilesInfo, Names(200, std::vector<std::string>(200, "n"))},
  };
  // A reply's fixed fields (an id, a tag, counts, a header) are not worth
  // counting.
  constexpr uint64_t kFixedFields = 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Asked before the call, as the listener has to do it: at that time the payload is all there
    // is to judge the reply by.
    const uint64_t working = WorkingBytesOf(c.Operation, c.Payload);
    const Outcome outcome = Call(c.Operation, c.Payload);
    ASSERT_FALSE(outcome.Code) << outcome.Message;
    // Keeps the cases meaningful: a reply has to be well over the allowance of 128 bytes, or the
    // next check would pass with an estimate of zero.
    EXPECT_GT(outcome.Reply.size(), 8 * kFixedFields);
    // The estimate may be higher than the reply but may fall short of it by no more than the fixed
    // fields.
    EXPECT_GE(working + kFixedFields, outcome.Reply.size());
  }
  // A request the handler refuses reserves nothing: the peer gets its
  // refusal rather than a busy answer.
  for (const auto& refused :
       {PathPayload(std::string(255, 'p')), PathPayload(std::string(4096, 'p')), std::vector<uint8_t>(4111)}) {
    // The three payloads fail in different ways: a path too long for an entry name, a path without
    // a terminator, and a request one byte short. The estimate has to apply the same checks as the
    // handler.
    EXPECT_EQ(WorkingBytesOf(Wire::GetCustomMetadata, refused), 0u) << refused.size() << " bytes";
  }
}

// A 4131-byte listing request may ask for every entry of a tree, which the
// storage builds in full before the reply: the dispatcher asks it for at
// most a page of 4096 entries, whatever the peer asks for, and names that
// page to the listener before the call. The cursor lets the peer go on
// where the page ended.
TEST_F(CallsWrapperFilesFixture, ListingsAskForAtMostAPageAndNameItAsWorkingMemory) {
  constexpr uint64_t kEntry = sizeof(DedupedFileSystemEntry);
  // A full page comes to 4096 x 291 = 1191936 bytes, a little over 1 MiB.
  constexpr uint64_t kPage = 4096;
  // All fields but the number of entries and the cursor stay the same, so differences in the
  // estimate come from these two alone.
  const auto request = [](uint64_t maxFiles, uint64_t cursor = 7) {
    Wire::ListDedupeFilesRequest list;
    list.MaxFiles = maxFiles;
    list.Cursor = cursor;
    list.Flag1 = 1;
    list.Flag2 = 1;
    list.Flag3 = 1;
    std::memcpy(list.Path, "dir", 3);
    list.CallerId = kCaller;
    return BytesOf(list);
  };
  // Replies small enough for the loopback socket to hold until read.
  for (int i = 0; i < 1000; ++i) api_.Listing.push_back(Entry("dir/" + std::to_string(i)));
  for (const uint64_t maxFiles : {1, 3, 1000}) {
    SCOPED_TRACE(maxFiles);
    const uint64_t working = WorkingBytesOf(Wire::ListDedupeFiles, request(maxFiles));
    const Outcome outcome = Call(Wire::ListDedupeFiles, request(maxFiles));
    ASSERT_FALSE(outcome.Code) << outcome.Message;
    EXPECT_EQ(api_.LastFileCall().Count, maxFiles);
    // The fake has 1000 entries, so each of these requests can be filled completely; the largest
    // reply is 16 + 291000 bytes.
    ASSERT_EQ(outcome.Reply.size(), 16 + maxFiles * kEntry);
    EXPECT_GE(working, maxFiles * kEntry);
  }
  // Up to a whole page, however many are asked for; the cursor as the call
  // left it.
  api_.Listing = {Entry("dir/a"), Entry("dir/b")};
  // The values lie at the page, just above it and at the extremes. 2^32 + 1 would become 1 if it
  // were narrowed to 32 bits, and the largest 64-bit number would overflow if it were multiplied
  // by the entry size before being limited.
  for (const uint64_t maxFiles : {kPage, kPage + 1, (uint64_t{1} << 32) + 1, ~uint64_t{0}}) {
    SCOPED_TRACE(maxFiles);
    const uint64_t working = WorkingBytesOf(Wire::ListDedupeFiles, request(maxFiles));
    // The estimate has to cover a full page although the fake holds two entries, because the
    // number found is not known before the call.
    EXPECT_GE(working, kPage * kEntry);
    // Within the smallest budget, or the listing would be answered busy
    // for good.
    EXPECT_LE(working, uint64_t{64} << 20);
    const Outcome outcome = Call(Wire::ListDedupeFiles, request(maxFiles, 40));
    ASSERT_FALSE(outcome.Code) << outcome.Message;
    EXPECT_EQ(api_.LastFileCall().Count, kPage);
    EXPECT_EQ(api_.LastFileCall().Offset, 40u);
    // The reply is sized by the entries found, not by the page that was reserved for them.
    ASSERT_EQ(outcome.Reply.size(), 16 + 2 * kEntry);
    // 40 + 2: the client continues from where the storage stopped, and not from the start plus a
    // whole page.
    EXPECT_EQ(ReadAt<uint64_t>(outcome.Reply, 0), 42u);
  }
  // Nothing to list, or a request the handler refuses: nothing reserved.
  EXPECT_EQ(WorkingBytesOf(Wire::ListDedupeFiles, request(0)), 0u);
  auto unterminated = request(10);
  // Overwrites the full path field behind the 19 leading bytes, so the length is right but the
  // path has no end.
  std::fill(unterminated.begin() + 19, unterminated.begin() + 19 + 4096, 'p');
  for (const auto& refused : {std::vector<uint8_t>(4130, 0), unterminated}) {
    EXPECT_EQ(WorkingBytesOf(Wire::ListDedupeFiles, refused), 0u) << refused.size() << " bytes";
  }
  // One byte too long, 4132 instead of 4131. The fields are all valid, so the length by itself has
  // to bring the estimate to zero.
  auto longer = request(10);
  longer.push_back(0);
  EXPECT_EQ(WorkingBytesOf(Wire::ListDedupeFiles, longer), 0u);
}

// Covers how a path becomes the entry that the storage is asked about, and what a client gets when
// a stored value does not fit its reply field. Such a value is answered with an error instead of a
// shortened text.
TEST_F(CallsWrapperFilesFixture, EntriesAreNamedByTheirPathAndMetadataValuesNeverArriveCut) {
  const Outcome custom = Call(Wire::GetCustomMetadata, PathPayload("dir/file"));
  // 512 slots of 1152 bytes, each as large as a 128-byte name with a 1024-byte value.
  ASSERT_EQ(custom.Reply.size(), 589824u);
  // The block must be zero before the storage fills it, since it is sent whole and unused slots go
  // to the client as well.
  EXPECT_TRUE(api_.LastFileCall().Zeroed);
  // The first byte of the last slot, at 511 x 1152 = 588672. It shows that the storage was given
  // the whole block and that its end reaches the client.
  EXPECT_EQ(custom.Reply[511 * 1152], 'k');
  auto call = api_.LastFileCall();
  EXPECT_EQ(std::string(call.Entry.Name), "dir/file");
  // The request carries nothing but a path, so the type and the file id of the entry must stay
  // zero rather than hold leftover bytes.
  EXPECT_EQ(int32_t{call.Entry.EntryType}, 0);
  EXPECT_EQ(uint64_t{call.Entry.FileId}, 0u);
  ExpectSocketSession(call.Session);

  const Outcome info = Call(Wire::GetDedupedFileSystemEntryInfo, PathPayload(std::string(254, 'p')));
  ASSERT_EQ(info.Reply.size(), 68u);
  EXPECT_EQ(std::string(api_.LastFileCall().Entry.Name), std::string(254, 'p'));

  ASSERT_FALSE(Call(Wire::SetMetadataValue, MetadataPayload("dir/file", "key", "the value")).Code);
  call = api_.LastFileCall();
  EXPECT_EQ(call.Name, "key");
  EXPECT_EQ(call.Value, "the value");
  ASSERT_FALSE(Call(Wire::DeleteMetadataValue, MetadataPayload("dir/file", "key", "")).Code);
  EXPECT_EQ(api_.LastFileCall().Operation, "DeleteMetadataValue");

  struct Case {
    std::string Value;
    uint64_t Result;
  };
  // The value field has 1024 bytes with its terminator, so 1023 characters fit and 1024 do not.
  // The value with a zero in the middle is short enough but is refused as well, because a client
  // would read it as "a".
  for (const Case& c : {Case{"value", 0}, Case{std::string(1023, 'v'), 0}, Case{std::string(1024, 'v'), 8},
                        Case{std::string(2000, 'v'), 8}, Case{std::string("a\0b", 3), 8}}) {
    SCOPED_TRACE(c.Value.size());
    api_.MetadataValue = c.Value;
    const Outcome value = Call(Wire::GetMetadataValue, MetadataPayload("dir/file", "key", ""));
    EXPECT_EQ(uint64_t(value.Header.Result), c.Result);
    ASSERT_EQ(value.Reply.size(), 1168u);
    // The reply's name field stays empty even though the request named a key.
    EXPECT_EQ(std::vector<uint8_t>(value.Reply.begin(), value.Reply.begin() + 128), std::vector<uint8_t>(128, 0));
    const std::string sent(reinterpret_cast<const char*>(value.Reply.data() + 128));
    // On a refusal the value reads as empty, so a client that overlooks the result does not get
    // part of it.
    EXPECT_EQ(sent, c.Result == 0 ? c.Value : "");
    // The caller id comes from the entry part of the request, the one place where the payload
    // builder wrote it.
    EXPECT_EQ(ReadAt<QorDataStructs::Uuid>(value.Reply, 1152), kCaller);
  }
}

// These operations have no reply body, so the result in the header is all that a client learns
// from them.
TEST_F(CallsWrapperFilesFixture, DirectoriesLocksAndRenamesAnswerWithTheHeaderOfTheirOperation) {
  struct Case {
    int32_t Operation;
    std::vector<uint8_t> Payload;
    const char* Call;
  };
  const std::vector<Case> cases = {
      {Wire::CreateDirectory, PathPayload("a/b"), "CreateDirectoryA"},
      {Wire::DeleteDirectory, PathPayload("a/b"), "DeleteDirectory"},
      {Wire::LockFileSystemEntry, EntryPayload("a/f", 2), "LockFileSystemEntry"},
      {Wire::UnlockFileSystemEntry, EntryPayload("a/f", 2), "UnlockFileSystemEntry"},
      {Wire::Rename, BytesOf(Wire::RenameRequest{Entry("a/f"), Entry("a/g"), kCaller}), "Rename"},
  };
  // A failure is used for the whole table: a handler that dropped the storage's result and
  // answered with success would be caught in each case.
  api_.Result = QorDataStructs::QorInvalidParameter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Call);
    // Call checks that the reply repeats the operation code.
    const Outcome outcome = Call(c.Operation, c.Payload);
    EXPECT_EQ(int64_t{outcome.Header.Result}, 8);
    EXPECT_TRUE(outcome.Reply.empty());
    const auto call = api_.LastFileCall();
    EXPECT_EQ(call.Operation, c.Call);
    ExpectSocketSession(call.Session);
  }
  // Still the rename, the last case of the table. The entry arrives with the id the client sent,
  // unlike the metadata calls, which build theirs from a path.
  EXPECT_EQ(uint64_t{api_.LastFileCall().Entry.FileId}, 0xF11Eu);
  EXPECT_EQ(std::string(api_.LastFileCall().NewEntry.Name), "a/g");
  // Repeated because the checks look at the latest call, which was the rename. The mode follows
  // the entry and the caller id in the payload.
  Call(Wire::LockFileSystemEntry, EntryPayload("a/f", 2));
  EXPECT_EQ(api_.LastFileCall().Mode, 2);
  Call(Wire::CreateDirectory, PathPayload(std::string(4095, 'd')));
  // The longest path with a terminator must arrive uncut, far beyond the 254 characters that an
  // entry name allows.
  EXPECT_EQ(api_.LastFileCall().Path.size(), 4095u);
}

}  // namespace CallsWrapperFilesTest
