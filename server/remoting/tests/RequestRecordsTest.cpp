// The fixed request and reply records of the simple-file, deduped-file,
// directory and custom-metadata operations travel as their bytes: what a
// default-constructed record holds, and where a sender's fields land.

#include "server/remoting/wire/CreateDedupedFileChildRequest.h"
#include "server/remoting/wire/CreateDedupedFileRequest.h"
#include "server/remoting/wire/CreateSimpleFileRequest.h"
#include "server/remoting/wire/DedupedFileIoHeader.h"
#include "server/remoting/wire/DedupedFileIoReply.h"
#include "server/remoting/wire/DedupedFileNamesRequest.h"
#include "server/remoting/wire/DedupedFileRequest.h"
#include "server/remoting/wire/FileSystemEntryRequest.h"
#include "server/remoting/wire/ListDedupeFilesReplyHeader.h"
#include "server/remoting/wire/ListDedupeFilesRequest.h"
#include "server/remoting/wire/MetadataValueRequest.h"
#include "server/remoting/wire/RenameRequest.h"
#include "server/remoting/wire/SimpleFileIoRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace RequestRecordsTestNames {

using namespace QorRemoteCommon::OverNetworkStructures;

// Returns the object representation exactly as it lies in memory, padding included, so T has to be
// trivially copyable and an offset into the result is an offset into the record.
template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Copies instead of casting the pointer because fields sit at unaligned offsets such as 255 and
// 263. Nothing checks the range: offset + sizeof(T) must not exceed bytes.size(). The value is
// read in the byte order of the host.
template <typename T>
T ValueAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Sixteen distinct, non-zero bytes, 0xC0 to 0xCF: an id that lands even one byte off fails
// ClientAt, and each byte outside its expected place is counted by NonZeroBytesOutside.
QorDataStructs::Uuid Client() {
  QorDataStructs::Uuid id;
  for (uint8_t i = 0; i < 16; ++i) id.Bytes[i] = static_cast<uint8_t>(0xC0 + i);
  return id;
}

// The caller guarantees that 16 bytes exist from offset on.
bool ClientAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return std::memcmp(bytes.data() + offset, Client().Bytes.data(), 16) == 0;
}

// The bytes of a record that are not zero, outside the `except` ranges.
size_t NonZeroBytesOutside(const std::vector<uint8_t>& bytes, std::vector<std::pair<size_t, size_t>> except) {
  size_t count = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    bool skipped = false;
    // Each pair is a start and a length, end excluded: {255, 8} skips bytes 255 to 262. Ranges may
    // overlap, since one match is enough.
    for (const auto& [first, length] : except) skipped |= i >= first && i < first + length;
    count += !skipped && bytes[i] != 0;
  }
  return count;
}

TEST(RequestRecordsTest, AFileNamedByNoHandleCarriesAllOnesAndZero) {
  // A default handle is eight 0xFF bytes followed by a four-byte zero; the last check holds
  // everything else in the record, name and caller included, to zero.
  const auto bytes = BytesOf(DedupedFileRequest{});
  EXPECT_EQ(ValueAt<uint64_t>(bytes, 255), ~uint64_t{0});
  EXPECT_EQ(ValueAt<uint32_t>(bytes, 263), 0u);
  EXPECT_EQ(NonZeroBytesOutside(bytes, {{255, 8}}), 0u);

  CreateDedupedFileChildRequest child;
  // The handle takes 8 + 4 bytes from 255, which puts the caller at 267 and, 16 bytes later, the
  // child path at 283.
  child.Parent.Handle = {0x1122334455667788ull, 2};
  child.Parent.CallerId = Client();
  std::strcpy(child.ChildPath, "dir/child");
  const auto childBytes = BytesOf(child);
  EXPECT_EQ(ValueAt<uint64_t>(childBytes, 255), 0x1122334455667788ull);
  EXPECT_EQ(ValueAt<uint32_t>(childBytes, 263), 2u);
  EXPECT_TRUE(ClientAt(childBytes, 267));
  // Reads up to the terminator that strcpy copied along with the path.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(childBytes.data()) + 283), "dir/child");
}

TEST(RequestRecordsTest, ACreationRequestSendsFormatBlockCountFileSizeAndBlockSizeInThatOrder) {
  CreateDedupedFileRequest request;
  // The arguments are not in wire order: 4096 is passed first but lands last, at 275, while 256
  // moves ahead to 259. All values differ, so two swapped fields cannot pass. They also agree with
  // each other: 256 * 4096 = 1 << 20.
  request.SetInfo(QorDataStructs::DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 4096, 1u << 20, 256));
  request.CallerId = Client();
  const auto bytes = BytesOf(request);
  EXPECT_EQ(ValueAt<uint32_t>(bytes, 255), 1u);
  EXPECT_EQ(ValueAt<uint64_t>(bytes, 259), 256u);
  EXPECT_EQ(ValueAt<uint64_t>(bytes, 267), 1u << 20);
  EXPECT_EQ(ValueAt<uint32_t>(bytes, 275), 4096u);
  EXPECT_TRUE(ClientAt(bytes, 279));
}

TEST(RequestRecordsTest, RecordRequestsInsideADedupedFileEmbedTheIoHeaderAfterTheirOwnFields) {
  DedupedFileIoHeader header;
  header.Handle = {7, 1};
  header.ChunksCount = 3;
  header.RequestTag = 0xABCD;
  header.Io.RecordsCount = 5;
  header.Io.WriteSessionId = Client();
  header.Io.Reserved = 1;
  const auto bytes = BytesOf(header);
  // The fields follow each other without padding: the handle fills bytes 0 to 11, so the 64-bit
  // chunk count starts at 12, the tag at 20 and the embedded header's record count at 28.
  EXPECT_EQ(ValueAt<uint64_t>(bytes, 0), 7u);
  EXPECT_EQ(ValueAt<uint64_t>(bytes, 12), 3u);
  EXPECT_EQ(ValueAt<uint64_t>(bytes, 20), 0xABCDu);
  EXPECT_EQ(ValueAt<int32_t>(bytes, 28), 5);
  EXPECT_TRUE(ClientAt(bytes, 72));
  // Reserved lies 61 bytes after the record count, 28 + 61 = 89.
  EXPECT_EQ(bytes[89], 1);

  DedupedFileIoReply reply;
  reply.RequestTag = 0xABCD;
  reply.Io = IoRequestHeader::ForReply(5, 0);
  const auto replyBytes = BytesOf(reply);
  EXPECT_EQ(ValueAt<uint64_t>(replyBytes, 8), 0xABCDu);
  EXPECT_EQ(ValueAt<int32_t>(replyBytes, 16), 5);
  // The reply's record count is at 16, so this byte is 60 past it, just before the place of
  // Reserved; ForReply(5, 0) sets it to 1.
  EXPECT_EQ(replyBytes[76], 1);
}

TEST(RequestRecordsTest, EveryRecordPutsTheCallerWhereTheServerReadsIt) {
  // Name only labels a failing case, as all of them run through the same loop.
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    size_t CallerOffset;
  };
  SimpleFileIoRequest io;
  io.File.CallerId = Client();
  CreateSimpleFileRequest create;
  create.CallerId = Client();
  DedupedFileNamesRequest names;
  names.CallerId = Client();
  ListDedupeFilesRequest list;
  list.CallerId = Client();
  MetadataValueRequest metadata;
  metadata.Entry.CallerId = Client();
  FileSystemEntryRequest entry;
  entry.CallerId = Client();
  RenameRequest rename;
  rename.CallerId = Client();
  const std::vector<Case> cases = {
      {"SimpleFileIoRequest", BytesOf(io), 8},          {"CreateSimpleFileRequest", BytesOf(create), 8},
      {"DedupedFileNamesRequest", BytesOf(names), 0},   {"ListDedupeFilesRequest", BytesOf(list), 4115},
      {"MetadataValueRequest", BytesOf(metadata), 4096}, {"FileSystemEntryRequest", BytesOf(entry), 291},
      {"RenameRequest", BytesOf(rename), 582},
  };
  for (const auto& testCase : cases) {
    EXPECT_TRUE(ClientAt(testCase.Bytes, testCase.CallerOffset)) << testCase.Name;
    // Apart from the caller, these records must be all zero by default, so a new field with a
    // non-zero default fails here.
    EXPECT_EQ(NonZeroBytesOutside(testCase.Bytes, {{testCase.CallerOffset, 16}}), 0u) << testCase.Name;
  }
}

TEST(RequestRecordsTest, ListingRepliesAndRangesKeepTheirCounts) {
  ListDedupeFilesReplyHeader reply;
  reply.Cursor = 40;
  reply.FilesListed = 2;
  const auto replyBytes = BytesOf(reply);
  EXPECT_EQ(ValueAt<uint64_t>(replyBytes, 0), 40u);
  EXPECT_EQ(ValueAt<uint64_t>(replyBytes, 8), 2u);

  SimpleFileIoRequest range;
  range.File.SimpleFileId = 9;
  // Needs more than 32 bits, so an offset cut to 32 bits would read back as 0.
  range.Offset = 1ull << 40;
  range.Size = 4096;
  range.ChunksCount = 3;
  const auto rangeBytes = BytesOf(range);
  EXPECT_EQ(ValueAt<uint64_t>(rangeBytes, 0), 9u);
  EXPECT_EQ(ValueAt<uint64_t>(rangeBytes, 24), 1ull << 40);
  EXPECT_EQ(ValueAt<uint32_t>(rangeBytes, 32), 4096u);
  EXPECT_EQ(ValueAt<uint32_t>(rangeBytes, 36), 3u);
}

}  // namespace RequestRecordsTestNames
