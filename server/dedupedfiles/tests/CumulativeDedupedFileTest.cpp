// Cumulative deduped files on a real simple file service, the real data
// compressor and a fake record store that counts references: layout,
// bitmaps, unaligned writes, transactions, chains, metadata and the release
// of records on deletion and shrinking.

#include "server/datastores/validation/DataCompressor.h"
#include "server/dedupedfiles/formats/CumulativeDedupedFileHeader.h"
#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace CumulativeDedupedFileTestNames {

using namespace QorDedupedFilesTest;
using QorCore::DedupedFileIo::CumulativeDedupedFileHeader;
using QorCore::DedupedFileIo::CustomMetadataBlock;
using QorCore::DedupedFileIo::DedupedFileReaderWriterCumulativeBase;
using QorCore::DedupedFileIo::IDedupedFileReaderWriter;
using QorCore::DedupedFileIo::ReaderWriterFactory;
using QorDataStructs::ChunkDescriptor;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;
using QorDataStructs::QorRecordMetadata;
using Rw = DedupedFileReaderWriterCumulativeBase;

template <typename T>
T CumulativeAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// A write request as a client builds it: plain bytes at byte offsets, whole
// blocks processed, partial blocks' bytes plain.
struct CumulativeRequest {
  std::vector<uint8_t> Data;
  std::vector<QorRecordMetadata> Metadata;
  std::vector<ChunkDescriptor> Chunks;
  std::array<uint8_t, 32> Key{};
};

class CumulativeDedupedFileTest : public ::testing::Test {
 protected:
  static constexpr uint32_t B = 4096;

  CumulativeDedupedFileTest() {
    harness_.Services().DataCompressor = std::make_shared<QorCore::DataCompressor>(&settings_);
    harness_.Start();
  }

  ReaderWriterFactory Factory() { return ReaderWriterFactory(&harness_.Services(), harness_.Root(), &harness_.Service()); }
  std::unique_ptr<Rw> AsCumulative(std::unique_ptr<IDedupedFileReaderWriter> file) {
    auto* cumulative = dynamic_cast<Rw*>(file.get());
    EXPECT_NE(cumulative, nullptr);
    file.release();
    return std::unique_ptr<Rw>(cumulative);
  }
  std::unique_ptr<Rw> Create(const std::string& name, uint64_t positions = 128, uint64_t fileSize = 0) {
    auto file = AsCumulative(
        Factory().CreateReaderWriter(name, DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, fileSize,
                                                                    positions)));
    file->Load();
    return file;
  }
  std::unique_ptr<Rw> Open(const std::string& name, int32_t mode = 1) {
    auto file = AsCumulative(Factory().OpenReaderWriter(name, DedupedFilesCaller(1), mode));
    file->Load();
    return file;
  }
  // A base with `parent`'s content and a child `child` of it: both closed.
  void MakeChild(const std::string& parent, const std::string& child) {
    auto opened = Open(parent, 2);
    opened->CreateChild(child).reset();
  }

  uint32_t Flags() const {
    return (settings_.algorithm == Compression::caLzo ? 2u : settings_.algorithm == Compression::caZStd ? 8u : 0u);
  }
  // Blocks of plain bytes processed as the client would.
  void Process(const uint8_t* plain, uint64_t blocks, const std::array<uint8_t, 32>& key,
               std::vector<uint8_t>& data, std::vector<QorRecordMetadata>& metadata) {
    std::vector<uint8_t> processed;
    std::vector<QorRecordMetadata> entries;
    std::vector<QorErrorCodes> codes;
    const bool hasKey = key != std::array<uint8_t, 32>{};
    harness_.Services().DataCompressor->ProcessRecordsForWrite(plain, blocks, B, Flags() | (hasKey ? 5u : 1u),
                                                               key.data(), processed, entries, codes);
    ASSERT_EQ(codes, std::vector<QorErrorCodes>(blocks, QorDataStructs::QorNoError));
    data.insert(data.end(), processed.begin(), processed.end());
    metadata.insert(metadata.end(), entries.begin(), entries.end());
  }
  // `bytes` at byte `offset` as one chunk.
  void AddChunk(CumulativeRequest& request, uint64_t offset, const std::vector<uint8_t>& bytes) {
    const uint64_t end = offset + bytes.size();
    const uint64_t first = offset / B;
    const uint64_t last = (end - 1) / B;
    request.Chunks.push_back({first, last - first + 1, offset, bytes.size()});
    uint64_t cursor = 0;
    if (first == last && bytes.size() != B) {
      request.Data.insert(request.Data.end(), bytes.begin(), bytes.end());
      return;
    }
    const uint64_t head = offset % B != 0 ? B - offset % B : 0;
    const uint64_t tail = end % B;
    request.Data.insert(request.Data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
    cursor = head;
    const uint64_t whole = (bytes.size() - head - tail) / B;
    Process(bytes.data() + cursor, whole, request.Key, request.Data, request.Metadata);
    cursor += whole * B;
    request.Data.insert(request.Data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(cursor), bytes.end());
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWrite> WriteItem(const CumulativeRequest& request,
                                                                            uint64_t transaction = 1) {
    uint64_t total = 0;
    for (const QorRecordMetadata& entry : request.Metadata) total += entry.DataSize;
    auto item = std::make_shared<QorCore::ExecutionQueueItems::DedupedFileWrite>(
        session_, request.Data.data(), request.Metadata.data(), 2, request.Metadata.size(), total, transaction,
        handle_, request.Chunks.size(), request.Chunks.data(), true, B);
    item->DataLength = request.Data.size();
    item->EncryptionKey = request.Key;
    return item;
  }
  // Writes `bytes` at `offset`; the result's codes are all 0.
  void WriteAt(IDedupedFileReaderWriter& file, uint64_t offset, const std::vector<uint8_t>& bytes,
               const std::array<uint8_t, 32>& key = {}) {
    CumulativeRequest request;
    request.Key = key;
    AddChunk(request, offset, bytes);
    const auto result = file.WriteRawData(WriteItem(request));
    for (const QorErrorCodes code : result->Errors) EXPECT_EQ(code, QorDataStructs::QorNoError);
  }
  // The plain content of `count` positions from `start`.
  std::vector<uint8_t> ReadPlain(IDedupedFileReaderWriter& file, uint64_t start, uint64_t count,
                                 const std::array<uint8_t, 32>& key = {}) {
    std::vector<uint8_t> buffer;
    const DedupedFilesChunks chunks = DedupedFilesRun(start, count);
    const auto result = file.ReadRawData(DedupedFilesRead(session_, B, count, buffer, handle_, chunks));
    EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(count, QorDataStructs::QorNoError));
    std::vector<QorRecordMetadata> copy;
    std::vector<uint8_t> plain;
    std::vector<QorErrorCodes> codes;
    harness_.Services().DataCompressor->ProcessRecordsForRead(buffer.data(), result->Metadata, copy, count, B,
                                                              key.data(), plain, codes);
    EXPECT_EQ(codes, std::vector<QorErrorCodes>(count, QorDataStructs::QorNoError));
    return plain;
  }
  static std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return bytes;
  }
  std::vector<QorRecordId> Ids(Rw& file, uint64_t start, uint64_t count) { return file.ReadIndexRange(start, count); }
  uint64_t SizeOf(const std::string& name) { return std::filesystem::file_size(harness_.PathOf(name)); }
  CumulativeDedupedFileHeader DiskHeader(const std::string& name) {
    CumulativeDedupedFileHeader header;
    header.Decode(harness_.FileBytes(name).data());
    return header;
  }

  Compression::AlgorithmDescription settings_{Compression::caNone, 0};
  DedupedFilesHarness harness_;
  const QorRemoteCommon::WriteSession session_ = DedupedFilesSession(1);
  const DedupedFileHandle handle_{1, 1};
};

TEST_F(CumulativeDedupedFileTest, NewFilesHaveTheirLayout) {
  // As created: the three times are one.
  Factory().CreateReaderWriter("file", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, 0, 128)).reset();
  const std::vector<uint8_t> bytes = harness_.FileBytes("file");
  ASSERT_EQ(bytes.size(), 33989u);
  EXPECT_EQ(SizeOf("file.bmp"), 16u);
  EXPECT_EQ(SizeOf("file.ownbmp"), 16u);
  EXPECT_EQ(SizeOf("file.custommd"), 0u);
  EXPECT_EQ(CumulativeAt<uint32_t>(bytes, 8), 3u);
  EXPECT_TRUE(std::all_of(bytes.begin() + 65, bytes.begin() + 320, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(CumulativeAt<uint32_t>(bytes, 32960), 0u);
  struct stat status {};
  ASSERT_EQ(::stat(harness_.PathOf("file").c_str(), &status), 0);
  EXPECT_EQ(CumulativeAt<uint64_t>(bytes, 36), static_cast<uint64_t>(status.st_ino));
  const auto access = CumulativeAt<int64_t>(bytes, 12);
  EXPECT_NE(access, 0);
  EXPECT_EQ(CumulativeAt<int64_t>(bytes, 20), access);
  EXPECT_EQ(CumulativeAt<int64_t>(bytes, 28), access);

  // Bitmap files are whole words whatever the position count, so every
  // file loads again.
  struct Case {
    uint64_t positions;
    uint64_t index;
    uint64_t bitmap;
  };
  for (const Case& c : std::vector<Case>{{0, 32965, 0}, {100, 32965 + 800, 16}, {65, 32965 + 520, 16}}) {
    const std::string name = "p" + std::to_string(c.positions);
    Create(name, c.positions).reset();
    EXPECT_EQ(SizeOf(name), c.index);
    EXPECT_EQ(SizeOf(name + ".bmp"), c.bitmap);
    EXPECT_EQ(SizeOf(name + ".ownbmp"), c.bitmap);
    auto reopened = Open(name);
    EXPECT_EQ(reopened->LastUsedPosition(), -1);
  }
}

TEST_F(CumulativeDedupedFileTest, BitmapsGrowByWordsAndRefuseTornFiles) {
  auto file = Create("file", 64);
  file->MarkPositionsWritten(70, 1);
  EXPECT_EQ(file->LastOwnedPosition(), 70);
  EXPECT_EQ(file->OwnedPositionCount(), 1u);
  const std::vector<uint8_t> own = harness_.FileBytes("file.ownbmp");
  ASSERT_EQ(own.size(), 16u);
  EXPECT_EQ(CumulativeAt<uint64_t>(own, 8), uint64_t{1} << 6);
  EXPECT_EQ(CumulativeAt<uint64_t>(harness_.FileBytes("file.bmp"), 8), uint64_t{1} << 6);
  file.reset();

  std::filesystem::resize_file(harness_.PathOf("file.ownbmp"), 12);
  auto torn = AsCumulative(Factory().OpenReaderWriter("file", DedupedFilesCaller(1), 1));
  std::string message;
  EXPECT_EQ(DedupedFilesCode([&] { torn->Load(); }, &message), QorDataStructs::QorAssertionFailed);
  EXPECT_NE(message.find("(size % sizeof(TBitmap::block_type)) == 0"), std::string::npos) << message;
}

TEST_F(CumulativeDedupedFileTest, UnalignedWritesPatchTheirBlocksWithEveryAlgorithm) {
  for (const uint32_t algorithm : {Compression::caNone, Compression::caLzo, Compression::caZStd}) {
    SCOPED_TRACE(algorithm);
    settings_.algorithm = algorithm;
    harness_.Services().DataCompressor = std::make_shared<QorCore::DataCompressor>(&settings_);
    const std::string name = "file" + std::to_string(algorithm);
    auto file = Create(name);
    const int64_t before = harness_.Store().TotalReferences();
    std::vector<uint8_t> expected(5 * B, 0);
    // Contents of their own per algorithm: the store dedupes by key.
    const auto seed = static_cast<uint8_t>(16 * algorithm);

    // Ten bytes inside an unwritten block: zeros around them.
    const std::vector<uint8_t> ten = Pattern(10, seed + 1);
    WriteAt(*file, 5, ten);
    std::copy(ten.begin(), ten.end(), expected.begin() + 5);
    EXPECT_EQ(file->OwnedPositionCount(), 1u);
    EXPECT_EQ(ReadPlain(*file, 0, 1), std::vector<uint8_t>(expected.begin(), expected.begin() + B));

    // Two partial blocks around a whole one; the first keeps its earlier
    // bytes.
    const std::vector<uint8_t> span = Pattern(B + 4, seed + 2);
    WriteAt(*file, B - 2, span);
    std::copy(span.begin(), span.end(), expected.begin() + B - 2);
    EXPECT_EQ(file->LastOwnedPosition(), 2);

    // Two chunks of one request meeting in block 3.
    CumulativeRequest request;
    const std::vector<uint8_t> left = Pattern(100, seed + 3);
    const std::vector<uint8_t> right = Pattern(50, seed + 4);
    AddChunk(request, 3 * B + 10, left);
    AddChunk(request, 3 * B + 200, right);
    file->WriteRawData(WriteItem(request));
    std::copy(left.begin(), left.end(), expected.begin() + 3 * B + 10);
    std::copy(right.begin(), right.end(), expected.begin() + 3 * B + 200);

    // Position 4 was never written: its zero record reads back as zeros.
    EXPECT_EQ(ReadPlain(*file, 0, 5), expected);
    EXPECT_EQ(file->GetInfo().FileSize, 3 * B + 250);
    // Every record the file holds is referenced once: the replaced
    // versions of blocks 0 and 3 went back.
    for (const QorRecordId& id : Ids(*file, 0, 4)) EXPECT_EQ(harness_.Store().References(id), 1) << id.Record;
    EXPECT_EQ(harness_.Store().TotalReferences() - before, 4);
  }
}

}  // namespace CumulativeDedupedFileTestNames
