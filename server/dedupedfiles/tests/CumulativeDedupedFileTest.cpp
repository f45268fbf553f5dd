// Cumulative deduped files on a real simple file service, the real data
// compressor and a fake record store that counts references: layout,
// bitmaps, unaligned writes, transactions, chains, metadata and the release
// of records on deletion and shrinking.

#include "server/datastores/validation/DataCompressor.h"
#include "server/dedupedfiles/formats/CumulativeDedupedFileHeader.h"
#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"
#include "server/dedupedfiles/formats/ReleaseJournal.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"

#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/support/SyncPoints.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <utility>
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

  ReaderWriterFactory Factory() {
    return ReaderWriterFactory(harness_.RecordServices(), harness_.Root(), &harness_.Service());
  }
  std::unique_ptr<Rw> AsCumulative(std::unique_ptr<IDedupedFileReaderWriter> file) {
    auto* cumulative = dynamic_cast<Rw*>(file.get());
    EXPECT_NE(cumulative, nullptr);
    file.release();
    return std::unique_ptr<Rw>(cumulative);
  }
  std::unique_ptr<Rw> Create(const std::string& name, uint64_t positions = 128, uint64_t fileSize = 0) {
    auto file = AsCumulative(Factory().CreateReaderWriter(
        name, DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, fileSize, positions)));
    file->Load();
    return file;
  }
  // A 4-position file whose position 1 was written, flushed and then
  // written again (not flushed): returns the record the rewrite replaced.
  QorRecordId RewriteOnce(Rw& file) {
    WriteAt(file, B, Pattern(B, 1));
    file.Flush(session_, false);
    const QorRecordId old = Ids(file, 1, 1)[0];
    WriteAt(file, B, Pattern(B, 2));
    return old;
  }
  // A flush of the writing session whose records' commit fails.
  void ExpectFailedCommit(Rw& file) { EXPECT_NE(harness_.FlushWithFailingCommit(file, session_), 0u); }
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
  void Process(const uint8_t* plain, uint64_t blocks, const std::array<uint8_t, 32>& key, std::vector<uint8_t>& data,
               std::vector<QorRecordMetadata>& metadata) {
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
        session_, request.Data.data(), request.Metadata.data(), 2, request.Metadata.size(), total, transaction, handle_,
        request.Chunks.size(), request.Chunks.data(), true, B);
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
  // A file "other" whose position 1 holds one record, flushed and closed:
  // that record (its only reference "other"'s) and its key.
  std::pair<QorRecordId, QorDataStructs::QorRecordKey> RecordHeldByOther(uint8_t seed) {
    auto other = Create("other", 4, 4 * B);
    CumulativeRequest request;
    AddChunk(request, B, Pattern(B, seed));
    EXPECT_EQ(other->WriteRawData(WriteItem(request))->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
    other->Flush(session_, true);
    const QorRecordId shared = Ids(*other, 1, 1)[0];
    EXPECT_EQ(harness_.Store().References(shared), 1);
    return {shared, request.Metadata[0].Key};
  }
  // A match of `key` at `position` (transaction 2) that finds it.
  void MatchAt(Rw& file, const QorDataStructs::QorRecordKey& key, uint64_t position,
               int32_t mode = QorCore::IDedupeDataWriter::InlineWithKeys) {
    const std::vector<QorDataStructs::QorRecordKey> keys{key};
    const DedupedFilesChunks chunks = DedupedFilesRun(position, 1);
    file.MatchKeysIncRefs(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
        session_, keys.data(), mode, keys.size(), 2, handle_, chunks.size(), chunks.data()));
  }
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
  // Own bits reach their file with the flush.
  EXPECT_EQ(SizeOf("file.ownbmp"), 8u);
  file->Flush(session_, false);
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
    // versions of blocks 0 and 3 went back at the flush.
    file->Flush(session_, false);
    for (const QorRecordId& id : Ids(*file, 0, 4)) EXPECT_EQ(harness_.Store().References(id), 1) << id.Record;
    EXPECT_EQ(harness_.Store().TotalReferences() - before, 4);
  }
}

TEST_F(CumulativeDedupedFileTest, EncryptedBlocksNeedTheKeyForUnalignedWrites) {
  auto file = Create("file");
  std::array<uint8_t, 32> key{};
  key[0] = 0x42;
  key[31] = 0x17;
  const std::vector<uint8_t> block = Pattern(B, 9);
  WriteAt(*file, 0, block, key);
  std::string message;
  CumulativeRequest request;
  AddChunk(request, 100, Pattern(8, 1));
  EXPECT_EQ(DedupedFilesCode([&] { file->WriteRawData(WriteItem(request)); }, &message),
            QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(message.rfind("Encryption key is needed for unaligned IO", 0), 0u) << message;

  const std::vector<uint8_t> patch = Pattern(8, 1);
  WriteAt(*file, 100, patch, key);
  std::vector<uint8_t> expected = block;
  std::copy(patch.begin(), patch.end(), expected.begin() + 100);
  EXPECT_EQ(ReadPlain(*file, 0, 1, key), expected);
}

// A creation whose header write fails removes its index even when the close
// before that removal fails too (its sync meets the same failing storage):
// no file of it stays behind.
TEST_F(CumulativeDedupedFileTest, AFailedCreationLeavesNoFileEvenWhenItsCloseFails) {
  harness_.Files().InjectFault({QorTest::FileFault::Write, "unmade", 0, 1});
  harness_.Files().InjectFault({QorTest::FileFault::Close, "unmade", 0, 1});
  EXPECT_NE(DedupedFilesCode([&] { Create("unmade"); }), QorDataStructs::QorNoError);
  harness_.Files().ClearFaults();
  for (const auto& entry : std::filesystem::directory_iterator(harness_.Root())) {
    EXPECT_EQ(entry.path().filename().string().find("unmade"), std::string::npos) << entry.path();
  }
}

TEST_F(CumulativeDedupedFileTest, ReadsPastTheLastPositionNeedNoIndex) {
  auto file = Create("empty");
  // Any read of the index file would fail.
  harness_.Files().InjectFault({QorTest::FileFault::Read, "empty", 0, 0});
  EXPECT_EQ(ReadPlain(*file, 50, 2), std::vector<uint8_t>(2 * B, 0));
  harness_.Files().ClearFaults();
}

TEST_F(CumulativeDedupedFileTest, MalformedRequestsAreRefusedBeforeUse) {
  auto file = Create("file");
  const std::vector<uint8_t> bytes = Pattern(2 * B, 5);
  struct Case {
    const char* what;
    std::function<void(CumulativeRequest&, QorCore::ExecutionQueueItems::DedupedFileWrite&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no chunk", [](CumulativeRequest&, auto& item) { item.ChunksCount = 0; }},
      {"another block size", [](CumulativeRequest&, auto& item) { item.RecordSizeBeforeProcessing = B / 2; }},
      {"data longer than the chunks need", [](CumulativeRequest&, auto& item) { item.DataLength += 1; }},
      {"a record too few", [](CumulativeRequest&, auto& item) { item.RecordCount -= 1; }},
      {"aligned positions that do not match the bytes",
       [](CumulativeRequest& r, auto&) { r.Chunks[0].StartIndex = 5; }},
      {"an empty chunk", [](CumulativeRequest& r, auto&) { r.Chunks[0].Length = 0; }},
      {"a chunk past the largest file",
       [](CumulativeRequest& r, auto&) { r.Chunks[0].Offset = std::numeric_limits<uint64_t>::max() - 10; }},
  };
  for (const Case& c : cases) {
    CumulativeRequest request;
    AddChunk(request, 0, bytes);
    auto item = WriteItem(request);
    c.spoil(request, *item);
    EXPECT_EQ(DedupedFilesCode([&] { file->WriteRawData(item); }), QorDataStructs::QorInvalidParameter) << c.what;
  }
  // Overlapping chunks.
  CumulativeRequest overlapping;
  AddChunk(overlapping, 10, Pattern(100, 1));
  AddChunk(overlapping, 50, Pattern(100, 2));
  EXPECT_EQ(DedupedFilesCode([&] { file->WriteRawData(WriteItem(overlapping)); }), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(file->LastUsedPosition(), -1);
  EXPECT_EQ(harness_.Store().TotalReferences(), 0);

  // A read whose buffer is not RecordCount blocks.
  std::vector<uint8_t> buffer;
  const DedupedFilesChunks chunks = DedupedFilesRun(0, 2);
  EXPECT_EQ(DedupedFilesCode([&] { file->ReadRawData(DedupedFilesRead(session_, B, 1, buffer, handle_, chunks)); }),
            QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(DedupedFilesCode([&] { file->ReadRawData(DedupedFilesRead(session_, B * 2, 2, buffer, handle_, chunks)); }),
            QorDataStructs::QorInvalidParameter);
}

TEST_F(CumulativeDedupedFileTest, TransactionsWaitForTheirWriteAndRewritesReleaseOwnedRecords) {
  auto file = Create("file");
  // Records the store knows: four whole blocks at 0..3.
  const std::vector<uint8_t> known = Pattern(4 * B, 11);
  WriteAt(*file, 0, known);
  const std::vector<QorRecordId> first = Ids(*file, 0, 4);
  file->Flush(session_, false);
  EXPECT_EQ(file->GetInfo().BlockCount, 4u);

  // Their keys, and one unknown key.
  CumulativeRequest request;
  AddChunk(request, 0, known);
  std::vector<QorDataStructs::QorRecordKey> keys;
  for (const QorRecordMetadata& entry : request.Metadata) keys.push_back(entry.Key);

  // All found: stored at once at 10..13; the file holds a second reference.
  const DedupedFilesChunks at10 = DedupedFilesRun(10, 4);
  auto all = std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
      session_, keys.data(), 2, keys.size(), 7, handle_, at10.size(), at10.data());
  file->MatchKeysIncRefs(all);
  EXPECT_EQ(Ids(*file, 10, 4), first);
  for (const QorRecordId& id : first) EXPECT_EQ(harness_.Store().References(id), 2);
  EXPECT_EQ(file->GetInfo().FileSize, 14u * B);

  // Some found: the transaction waits; flush and a second match are refused
  // and change no count.
  CumulativeRequest missing;
  AddChunk(missing, 20 * B, Pattern(B, 77));
  keys.push_back(missing.Metadata[0].Key);
  const DedupedFilesChunks at20 = DedupedFilesRun(20, 5);
  auto some = std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
      session_, keys.data(), 2, keys.size(), 8, handle_, at20.size(), at20.data());
  file->MatchKeysIncRefs(some);
  EXPECT_EQ(DedupedFilesCode([&] { file->Flush(session_, false); }), QorDataStructs::QorDedupedFileBadTxn);
  const int64_t references = harness_.Store().TotalReferences();
  const uint64_t queries = harness_.Store().KeyQueries();
  EXPECT_EQ(DedupedFilesCode([&] { file->MatchKeysIncRefs(some); }), QorDataStructs::QorDedupedFileBadTxn);
  EXPECT_EQ(harness_.Store().TotalReferences(), references);
  EXPECT_EQ(harness_.Store().KeyQueries(), queries);
  EXPECT_EQ(file->GetInfo().FileSize, 14u * B);

  // The completing write carries one record per hole; a mismatch is 88.
  CumulativeRequest twoRecords;
  AddChunk(twoRecords, 20 * B, Pattern(5 * B, 11));
  EXPECT_EQ(DedupedFilesCode([&] { file->WriteRawData(WriteItem(twoRecords, 8)); }),
            QorDataStructs::QorDedupedFileBadTxn);
  // Its aligned chunk covers every waiting position.
  auto completing = WriteItem(missing, 8);
  DedupedFilesChunks completingChunks = {{20, 5, 20 * B, 5 * B}};
  completing->Chunks = completingChunks.data();
  EXPECT_EQ(file->WriteRawData(completing)->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  const std::vector<QorRecordId> merged = Ids(*file, 20, 5);
  EXPECT_EQ(std::vector<QorRecordId>(merged.begin(), merged.begin() + 4), first);
  file->Flush(session_, false);
  EXPECT_EQ(file->GetInfo().BlockCount, 13u);
  EXPECT_EQ(file->GetInfo().FileSize, 25u * B);

  // Rewriting owned positions gives their records back, once a flush has
  // made the new ones durable.
  WriteAt(*file, 10 * B, Pattern(4 * B, 99));
  for (const QorRecordId& id : first) EXPECT_EQ(harness_.Store().References(id), 3);
  file->Flush(session_, false);
  for (const QorRecordId& id : first) EXPECT_EQ(harness_.Store().References(id), 2);
}

// The second chunk's index write fails: the first chunk stays stored with
// its references, the second chunk's records give theirs back, whether the
// ids came from a match that found everything or completed a waiting one.
TEST_F(CumulativeDedupedFileTest, AChunkThatFailsToStoreGivesItsReferencesBack) {
  for (const bool completingWrite : {false, true}) {
    SCOPED_TRACE(completingWrite ? "completing write" : "match of known keys");
    DedupedFilesHarness& h = harness_;
    auto file = Create(completingWrite ? "idxw" : "idxm");
    const std::string name = file->GetName();
    const std::vector<uint8_t> known = Pattern(4 * B, 11);
    WriteAt(*file, 0, known);
    const std::vector<QorRecordId> first = Ids(*file, 0, 4);
    CumulativeRequest request;
    AddChunk(request, 0, known);
    std::vector<QorDataStructs::QorRecordKey> keys;
    for (const QorRecordMetadata& entry : request.Metadata) keys.push_back(entry.Key);

    // Chunk A: known 0, 1 (and a new record); chunk B: known 2, 3 (and a new one).
    CumulativeRequest fresh;
    AddChunk(fresh, 10 * B, Pattern(B, 201));
    AddChunk(fresh, 20 * B, Pattern(B, 202));
    if (completingWrite) {
      keys = {keys[0], keys[1], fresh.Metadata[0].Key, keys[2], keys[3], fresh.Metadata[1].Key};
    }
    const uint64_t perChunk = keys.size() / 2;
    const DedupedFilesChunks runs = {{10, perChunk, 0, 0}, {20, perChunk, 0, 0}};
    auto match = std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
        session_, keys.data(), 2, keys.size(), 5, handle_, runs.size(), runs.data());
    // Per chunk: the index range, then the present bitmap (own bits wait
    // for the flush).
    const QorTest::FaultRule secondIndexWrite{QorTest::FileFault::Write, name, 2, 1};
    std::vector<QorRecordId> written;
    if (completingWrite) {
      file->MatchKeysIncRefs(match);
      auto write = WriteItem(fresh, 5);
      DedupedFilesChunks aligned = {{10, perChunk, 10 * B, perChunk * B}, {20, perChunk, 20 * B, perChunk * B}};
      write->Chunks = aligned.data();
      write->ChunksCount = aligned.size();
      h.Files().InjectFault(secondIndexWrite);
      EXPECT_NE(DedupedFilesCode([&] { file->WriteRawData(write); }), 0u);
      h.Files().ClearFaults();
      written = Ids(*file, 10, perChunk);
      EXPECT_EQ(h.Store().References(written[2]), 1);
      // The second new record went back: nothing holds it.
      EXPECT_EQ(h.Store().TotalReferences(), 4 + 2 + 1);
    } else {
      h.Files().InjectFault(secondIndexWrite);
      EXPECT_NE(DedupedFilesCode([&] { file->MatchKeysIncRefs(match); }), 0u);
      h.Files().ClearFaults();
      written = Ids(*file, 10, perChunk);
    }
    EXPECT_EQ(std::vector<QorRecordId>(written.begin(), written.begin() + 2),
              std::vector<QorRecordId>(first.begin(), first.begin() + 2));
    EXPECT_EQ(h.Store().References(first[0]), 2);
    EXPECT_EQ(h.Store().References(first[1]), 2);
    EXPECT_EQ(h.Store().References(first[2]), 1);
    EXPECT_EQ(h.Store().References(first[3]), 1);
    // The transaction is gone: a flush is not refused for it.
    file->Flush(session_, false);
    file->Delete(session_);
    EXPECT_EQ(h.Store().TotalReferences(), 0);
  }
}

// The dedupe cache adds a reference to each record it finds pending for the
// session while it answers; when the lookup then fails, the match stores
// nothing, so exactly those references go back and no other.
TEST_F(CumulativeDedupedFileTest, AMatchWhoseLookupFailsGivesBackWhatTheAskReferenced) {
  auto file = Create("file", 4, 4 * B);
  const DedupedFilesBatch stored = MakeDedupedFilesBatch({1, 2});
  std::vector<QorRecordId> known;
  std::vector<QorErrorCodes> errors;
  QorErrorCodes overall = QorDataStructs::QorNoError;
  harness_.Store().WriteRawRecords(session_, stored.Data.data(), stored.Metadata.data(), known, 2, overall, errors,
                                   false, true, 0);
  harness_.Store().PendingKeys = {1};
  harness_.Store().AskFailure = QorDataStructs::QorInvalidOperation;

  const DedupedFilesBatch batch = MakeDedupedFilesBatch({1, 2, 9});
  const DedupedFilesChunks chunks = DedupedFilesRun(0, 3);
  auto match = [&] {
    return file->MatchKeysIncRefs(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
        session_, batch.Keys.data(), QorCore::IDedupeDataWriter::InlineWithKeys, batch.Keys.size(), 3, handle_,
        chunks.size(), chunks.data()));
  };
  EXPECT_EQ(DedupedFilesCode([&] { match(); }), QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(harness_.Store().References(known[0]), 1) << "the pending record's reference leaked";
  EXPECT_EQ(harness_.Store().References(known[1]), 1);

  // Nothing waits under the transaction: the same match runs again.
  harness_.Store().AskFailure = QorDataStructs::QorNoError;
  EXPECT_EQ(match()->Errors[0], QorDataStructs::QorRecordInPendingCache);
  EXPECT_EQ(harness_.Store().References(known[0]), 2);
  EXPECT_EQ(harness_.Store().References(known[1]), 2);
}

TEST_F(CumulativeDedupedFileTest, AFlushOfAFileWithoutSizeTakesItFromItsContent) {
  auto file = Create("file");
  WriteAt(*file, 0, Pattern(3 * B, 1));
  file->Flush(session_, false);
  EXPECT_EQ(DiskHeader("file").Common.FileSize, 3u * B);
  EXPECT_EQ(DiskHeader("file").Common.BlockCount, 3u);
}

TEST_F(CumulativeDedupedFileTest, ChildrenStartAsCopiesAndOwnNothing) {
  auto base = Create("base");
  WriteAt(*base, 0, Pattern(3 * B, 1));
  EXPECT_EQ(DedupedFilesCode([&] { base->CreateChild("child"); }), QorDataStructs::QorDedupedFileOpenedForWrite);
  base.reset();

  auto parent = Open("base", 2);
  parent->CreateChild("child").reset();
  EXPECT_TRUE(parent->IsReadOnly());
  std::string message;
  EXPECT_EQ(DedupedFilesCode([&] { parent->CreateChild("child"); }, &message),
            QorDataStructs::QorDedupedFileChildExists);
  EXPECT_EQ(message.rfind("Child file with given name alredy exists", 0), 0u) << message;
  parent.reset();

  const std::vector<uint8_t> parentIndex = harness_.FileBytes("base");
  const std::vector<uint8_t> childIndex = harness_.FileBytes("child");
  ASSERT_EQ(childIndex.size(), parentIndex.size());
  EXPECT_TRUE(std::equal(parentIndex.begin() + 32965, parentIndex.end(), childIndex.begin() + 32965));
  EXPECT_EQ(harness_.FileBytes("child.bmp"), harness_.FileBytes("base.bmp"));
  const std::vector<uint8_t> own = harness_.FileBytes("child.ownbmp");
  EXPECT_EQ(own.size(), harness_.FileBytes("base.ownbmp").size());
  EXPECT_TRUE(std::all_of(own.begin(), own.end(), [](uint8_t b) { return b == 0; }));
  const CumulativeDedupedFileHeader child = DiskHeader("child");
  EXPECT_EQ(child.Common.IndexFileFormat, 4u);
  EXPECT_EQ(child.Parent(), "base");
  EXPECT_EQ(child.Common.BlockCount, 0u);
  EXPECT_EQ(DiskHeader("base").Children(), std::vector<std::string>{"child"});
  EXPECT_EQ(std::string(parentIndex.begin() + 320, parentIndex.begin() + 325), "child");

  // The child reads its parent's content, and owns what it rewrites: the
  // inherited record goes on without a release.
  auto opened = Open("child");
  EXPECT_EQ(ReadPlain(*opened, 0, 3), Pattern(3 * B, 1));
  const QorRecordId inherited = Ids(*opened, 1, 1)[0];
  WriteAt(*opened, B, Pattern(B, 50));
  EXPECT_EQ(harness_.Store().References(inherited), 1);
  EXPECT_TRUE(opened->IsOwned(1));
  EXPECT_FALSE(opened->IsOwned(0));
  EXPECT_EQ(CumulativeAt<uint64_t>(harness_.FileBytes("child.bmp"), 0), 0b111u);
}

TEST_F(CumulativeDedupedFileTest, AFailedChildLeavesNeitherFilesNorSlot) {
  Create("base").reset();
  struct Case {
    QorTest::FileFault fault;
    const char* path;
  };
  for (const Case& c : std::vector<Case>{{QorTest::FileFault::Write, "kid"},
                                         {QorTest::FileFault::Open, "kid.custommd"},
                                         {QorTest::FileFault::Write, "base"}}) {
    auto parent = Open("base", 2);
    harness_.Files().InjectFault({c.fault, c.path, 0, 1});
    std::string message;
    EXPECT_NE(DedupedFilesCode([&] { parent->CreateChild("kid"); }, &message), 0u) << c.path;
    harness_.Files().ClearFaults();
    EXPECT_EQ(parent->HeaderCopy().ChildCount, 0u) << c.path;
    parent.reset();
    for (const char* side : {"kid", "kid.bmp", "kid.ownbmp", "kid.custommd"}) {
      EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(side))) << c.path << " " << side;
    }
    EXPECT_EQ(DiskHeader("base").ChildCount, 0u);
  }
  // The 129th child.
  auto parent = Open("base", 2);
  for (int i = 0; i < 128; ++i) parent->CreateChild("c" + std::to_string(i)).reset();
  std::string message;
  EXPECT_EQ(DedupedFilesCode([&] { parent->CreateChild("c128"); }, &message),
            QorDataStructs::QorDedupedFileNoMoreChildren);
  EXPECT_EQ(message.rfind("Deduped file cannot have more children", 0), 0u) << message;

  // The link written but not made durable: the parent's header goes back
  // without it (a failed sync of a file fails every later one: a file of
  // its own).
  Create("lone").reset();
  parent = Open("lone", 2);
  harness_.Files().InjectFault({QorTest::FileFault::Flush, "lone", 0, 1});
  EXPECT_NE(DedupedFilesCode([&] { parent->CreateChild("kid"); }), 0u);
  harness_.Files().ClearFaults();
  EXPECT_EQ(parent->HeaderCopy().ChildCount, 0u);
  EXPECT_EQ(DiskHeader("lone").ChildCount, 0u);
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("kid")));
}

TEST_F(CumulativeDedupedFileTest, RenamesMoveFilesAndLinksOrNothing) {
  Create("a").reset();
  MakeChild("a", "b");
  MakeChild("b", "c");

  struct Case {
    const char* what;
    std::function<void()> arm;
  };
  const std::vector<Case> failures = {
      {"third file rename fails",
       [&] {
         harness_.Files().InjectFault({QorTest::FileFault::Rename, "b.ownbmp", 0, 1});
       }},
      {"a target exists", [&] { std::ofstream(harness_.PathOf("b2.custommd")) << "x"; }},
      {"a relative's header cannot be written",
       [&] {
         harness_.Files().InjectFault({QorTest::FileFault::Write, "/c", 0, 1});
       }},
      // The simple files report the move's failed sync though the file moved.
      {"the first file's move cannot be made durable",
       [&] {
         harness_.Files().InjectFault({QorTest::FileFault::SyncDirectory, "-deduped", 0, 1});
       }},
  };
  for (const Case& c : failures) {
    c.arm();
    auto b = Open("b", 2);
    EXPECT_NE(DedupedFilesCode([&] { b->Rename("b2", session_); }), 0u) << c.what;
    harness_.Files().ClearFaults();
    EXPECT_EQ(b->GetName(), "b") << c.what;
    b.reset();
    std::filesystem::remove(harness_.PathOf("b2.custommd"));
    for (const char* side : {"b", "b.bmp", "b.ownbmp", "b.custommd"}) {
      EXPECT_TRUE(std::filesystem::exists(harness_.PathOf(side))) << c.what << " " << side;
      EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(std::string("b2") + (side + 1)))) << c.what << " " << side;
    }
    EXPECT_EQ(DiskHeader("a").Children(), std::vector<std::string>{"b"}) << c.what;
    EXPECT_EQ(DiskHeader("c").Parent(), "b") << c.what;
  }

  auto b = Open("b", 2);
  b->Rename("b2", session_);
  b.reset();
  for (const char* side : {"b2", "b2.bmp", "b2.ownbmp", "b2.custommd"}) {
    EXPECT_TRUE(std::filesystem::exists(harness_.PathOf(side))) << side;
  }
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("b")));
  EXPECT_EQ(DiskHeader("a").Children(), std::vector<std::string>{"b2"});
  EXPECT_EQ(DiskHeader("c").Parent(), "b2");
  EXPECT_EQ(DiskHeader("b2").Parent(), "a");
}

// The move of a file is durable when its rename returns, and so must be the
// links its relatives keep to it: a parent or child held open by someone
// else is not synced by the rename's own close of it, and after a power
// loss it would name a file that is not there (its deletion refused).
TEST_F(CumulativeDedupedFileTest, ARenamesLinksLastAPowerLossWhileItsRelativesStayOpen) {
  Create("a").reset();
  MakeChild("a", "b");
  MakeChild("b", "c");
  const auto caller = DedupedFilesCaller(1, 9);
  harness_.Service().OpenDedupedFile("a", caller, 2);
  harness_.Service().OpenDedupedFile("c", caller, 2);
  Open("b", 2)->Rename("b2", session_);

  harness_.Files().SimulateCrash();
  harness_.StopService();
  harness_.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
  harness_.Start();
  EXPECT_EQ(DiskHeader("a").Children(), std::vector<std::string>{"b2"});
  EXPECT_EQ(DiskHeader("c").Parent(), "b2");
}

TEST_F(CumulativeDedupedFileTest, DeletionRelinksTheChain) {
  Create("a").reset();
  MakeChild("a", "b");
  MakeChild("b", "c");
  Open("b", 2)->Delete(session_);
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("b")));
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("b.ownbmp")));
  EXPECT_EQ(DiskHeader("a").Children(), std::vector<std::string>{"c"});
  EXPECT_EQ(DiskHeader("c").Parent(), "a");
  EXPECT_EQ(DiskHeader("c").Common.IndexFileFormat, 4u);

  Open("a", 2)->Delete(session_);
  const CumulativeDedupedFileHeader c = DiskHeader("c");
  EXPECT_EQ(c.Common.IndexFileFormat, 3u);
  EXPECT_TRUE(std::all_of(c.ParentName.begin(), c.ParentName.end(), [](char b) { return b == 0; }));
}

TEST_F(CumulativeDedupedFileTest, DeletionHandsSeenPositionsToChildrenAndReleasesTheRest) {
  auto base = Create("base");
  WriteAt(*base, 0, Pattern(16 * B, 1));
  const std::vector<QorRecordId> records = Ids(*base, 0, 16);
  base.reset();
  MakeChild("base", "child");
  {
    // The child rewrites position 3 and ends at position 10.
    auto child = Open("child");
    WriteAt(*child, 3 * B, Pattern(B, 200));
    child->SetSize(11 * B, session_);
    EXPECT_EQ(child->LastUsedPosition(), 10);
  }
  Open("base", 2)->Delete(session_);
  auto child = Open("child");
  for (uint64_t p = 0; p < 16; ++p) {
    const int64_t expected = p <= 10 && p != 3 ? 1 : 0;
    EXPECT_EQ(harness_.Store().References(records[p]), expected) << p;
    EXPECT_EQ(child->IsOwned(p), p <= 10) << p;
  }
  EXPECT_EQ(ReadPlain(*child, 0, 3), Pattern(3 * B, 1));

  // Two children: an owned position gains one count per child that sees it
  // without owning it; then the deleted file's count goes.
  auto two = Create("two");
  WriteAt(*two, 0, Pattern(4 * B, 60));
  const std::vector<QorRecordId> shared = Ids(*two, 0, 4);
  two.reset();
  MakeChild("two", "left");
  MakeChild("two", "right");
  WriteAt(*Open("left"), 0, Pattern(B, 90));
  Open("two", 2)->Delete(session_);
  EXPECT_EQ(harness_.Store().References(shared[0]), 1);
  for (size_t p = 1; p < 4; ++p) EXPECT_EQ(harness_.Store().References(shared[p]), 2) << p;
  auto left = Open("left");
  auto right = Open("right");
  for (uint64_t p = 0; p < 4; ++p) {
    EXPECT_TRUE(left->IsOwned(p)) << p;
    EXPECT_TRUE(right->IsOwned(p)) << p;
  }
}

TEST_F(CumulativeDedupedFileTest, ADeletionCutAtAnyStageHandsOverAndReleasesExactlyOnce) {
  using Stage = FakeRecordStore::RecordedStage;
  auto& store = harness_.Store();
  int run = 0;
  // One child: its hand-over changes no count, position 0 (which the child
  // rewrote) is released. Two children: increments for each child, then the
  // releases: three recorded changes, each cut at every stage.
  for (const int children : {1, 2}) {
    for (const Stage stage : {Stage::Begun, Stage::CountsWritten, Stage::Applied}) {
      for (int hit = 1; hit <= (children == 1 ? 1 : 3); ++hit) {
        SCOPED_TRACE(testing::Message() << children << " children, stage " << static_cast<int>(stage) << " hit "
                                        << hit);
        const std::string parent = "p" + std::to_string(run);
        const std::string first = "c" + std::to_string(run);
        const std::string second = "d" + std::to_string(run);
        ++run;
        auto base = Create(parent);
        WriteAt(*base, 0, Pattern(8 * B, static_cast<uint8_t>(run)));
        const std::vector<QorRecordId> records = Ids(*base, 0, 8);
        base.reset();
        MakeChild(parent, first);
        if (children == 2) MakeChild(parent, second);
        WriteAt(*Open(first), 0, Pattern(B, static_cast<uint8_t>(run + 100)));

        int seen = 0;
        store.OnRecordedStage = [&](Stage at, uint64_t) {
          if (at == stage && ++seen == hit) throw FakeRecordStore::FakeCrash{};
        };
        EXPECT_THROW(Open(parent, 2)->Delete(session_), FakeRecordStore::FakeCrash);
        store.OnRecordedStage = nullptr;
        QorCore::DedupedFileIo::ReleaseJournal::FinishInterrupted(harness_.Files(), harness_.Root(), store);
        Open(parent, 2)->Delete(session_);

        EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(parent)));
        EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(parent + ".release")));
        EXPECT_EQ(store.References(records[0]), children == 1 ? 0 : 1);
        for (size_t p = 1; p < 8; ++p) EXPECT_EQ(store.References(records[p]), children) << p;
        for (const std::string& child :
             children == 1 ? std::vector<std::string>{first} : std::vector<std::string>{first, second}) {
          auto opened = Open(child, 2);
          for (uint64_t p = 0; p < 8; ++p) EXPECT_TRUE(opened->IsOwned(p)) << child << " " << p;
          EXPECT_EQ(DiskHeader(child).Common.IndexFileFormat, 3u) << child;
          const std::vector<uint8_t> content = Pattern(8 * B, static_cast<uint8_t>(run));
          EXPECT_EQ(ReadPlain(*opened, 1, 7), std::vector<uint8_t>(content.begin() + B, content.end())) << child;
        }
      }
    }
  }
}

TEST_F(CumulativeDedupedFileTest, ADeletionCutAfterItsDetachingButBeforeItsEndWasRecordedGoesOn) {
  auto base = Create("p");
  WriteAt(*base, 0, Pattern(4 * B, 7));
  const std::vector<QorRecordId> records = Ids(*base, 0, 4);
  base.reset();
  MakeChild("p", "c");
  WriteAt(*Open("c"), 0, Pattern(B, 70));
  // The journal's writes: its start, the hand-over's end, then the
  // detaching's end, which fails as a crash would cut it.
  harness_.Files().InjectFault({QorTest::FileFault::Write, "p.release", 2});
  EXPECT_NE(DedupedFilesCode([&] { Open("p", 2)->Delete(session_); }), 0u);
  harness_.Files().ClearFaults();
  EXPECT_TRUE(DiskHeader("p").Children().empty());
  Open("p", 2)->Delete(session_);
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("p")));
  EXPECT_EQ(harness_.Store().References(records[0]), 0);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(harness_.Store().References(records[i]), 1) << i;
}

TEST_F(CumulativeDedupedFileTest, AShrinkRepeatedAfterACrashGivesNothingBackTwice) {
  // Another file holds every record too, so that a second release shows.
  WriteAt(*Create("other", 16, 16 * B), 0, Pattern(16 * B, 5));
  auto file = Create("shrunk", 16, 16 * B);
  WriteAt(*file, 0, Pattern(16 * B, 5));
  const std::vector<QorRecordId> records = Ids(*file, 0, 16);
  file->Flush(session_, false);
  // Cut once the positions are released, before the new size is stored.
  harness_.Store().OnPlainRelease = [] { throw FakeRecordStore::FakeCrash{}; };
  EXPECT_THROW(file->SetSize(8 * B, session_), FakeRecordStore::FakeCrash);
  harness_.Store().OnPlainRelease = nullptr;
  file.reset();
  for (size_t p = 0; p < 16; ++p) EXPECT_EQ(harness_.Store().References(records[p]), p < 8 ? 2 : 1) << p;

  // The shrink comes again: what it released is no longer this file's.
  auto again = Open("shrunk");
  EXPECT_EQ(again->HeaderCopy().Common.FileSize, 16u * B);
  again->SetSize(8 * B, session_);
  for (size_t p = 0; p < 16; ++p) EXPECT_EQ(harness_.Store().References(records[p]), p < 8 ? 2 : 1) << p;
  EXPECT_EQ(again->HeaderCopy().Common.FileSize, 8u * B);
}

// A position may name a record that was never stored: its datastore, not
// committed when the server crashed, was removed at the next start. Giving
// up such a position (a shrink or a deletion) with two children hands it over
// without a count, and goes on with every other hand-over and release.
TEST_F(CumulativeDedupedFileTest, APositionNamingARecordThatWasNeverStoredIsHandedOverWithoutACount) {
  auto& store = harness_.Store();
  for (const bool shrink : {true, false}) {
    SCOPED_TRACE(shrink ? "shrink" : "deletion");
    const std::string parent = shrink ? "shrunk" : "deleted";
    auto base = Create(parent);
    WriteAt(*base, 0, Pattern(4 * B, shrink ? 30 : 40));
    const std::vector<QorRecordId> records = Ids(*base, 0, 4);
    base.reset();
    MakeChild(parent, parent + "-left");
    MakeChild(parent, parent + "-right");
    store.FailingReleases[records[0].Record] = QorDataStructs::QorDatastoreDoesNotExist;

    if (shrink) {
      EXPECT_EQ(DedupedFilesCode([&] { Open(parent)->SetSize(0, session_); }), 0u);
      EXPECT_EQ(DiskHeader(parent).Common.FileSize, 0u);
    } else {
      EXPECT_EQ(DedupedFilesCode([&] { Open(parent, 2)->Delete(session_); }), 0u);
      EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(parent)));
      EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(parent + ".release")));
    }
    store.FailingReleases.clear();
    // One count per child, the parent's gone; the missing record is left as
    // it was.
    EXPECT_EQ(store.References(records[0]), 1);
    for (size_t p = 1; p < 4; ++p) EXPECT_EQ(store.References(records[p]), 2) << p;
    for (const std::string& child : {parent + "-left", parent + "-right"}) {
      auto opened = Open(child, 2);
      for (uint64_t p = 0; p < 4; ++p) EXPECT_TRUE(opened->IsOwned(p)) << child << " " << p;
    }
  }
}

// A shrink with two children whose hand-over cannot raise a count (an I/O
// error, not a record that is gone) fails leaving each child's view held: a
// child may not own a cut position while the other sees it with no
// reference left for it, and a repeated shrink still hands both over.
TEST_F(CumulativeDedupedFileTest, AShrinkWhoseHandOverFailsLeavesEveryChildsRecordsReferenced) {
  auto& store = harness_.Store();
  store.EraseAtZero = true;
  auto base = Create("shrunk");
  WriteAt(*base, 0, Pattern(2 * B, 60));
  const std::vector<QorRecordId> records = Ids(*base, 0, 2);
  base.reset();
  const std::vector<std::string> children{"shrunk-left", "shrunk-right"};
  for (const std::string& child : children) MakeChild("shrunk", child);

  store.FailingReleases[records[1].Record] = QorDataStructs::QorGenericError;
  EXPECT_NE(DedupedFilesCode([&] { Open("shrunk")->SetSize(0, session_); }), 0u);
  store.FailingReleases.clear();
  for (const QorRecordId& record : records) EXPECT_GE(store.References(record), 1);

  EXPECT_EQ(DedupedFilesCode([&] { Open("shrunk")->SetSize(0, session_); }), 0u);
  for (const std::string& child : children) {
    auto opened = Open(child, 2);
    for (uint64_t p = 0; p < 2; ++p) EXPECT_TRUE(opened->IsOwned(p)) << child << " " << p;
  }
  // Each child holds its own reference: deleting one leaves the other whole.
  EXPECT_EQ(DedupedFilesCode([&] { Open(children[0], 2)->Delete(session_); }), 0u);
  for (const QorRecordId& record : records) EXPECT_GE(store.References(record), 1);
  auto remaining = Open(children[1], 2);
  EXPECT_EQ(ReadPlain(*remaining, 0, 2), Pattern(2 * B, 60));
}

// Until a flush of the writing session has made the new record and the index
// naming it durable, a power loss may leave the old record at the position:
// it keeps its reference through failed flushes and the crash.
TEST_F(CumulativeDedupedFileTest, ARewriteKeepsItsOldRecordUntilAFlushMakesTheNewOneDurable) {
  auto file = Create("rewritten", 4, 4 * B);
  const QorRecordId old = RewriteOnce(*file);
  EXPECT_EQ(harness_.Store().References(old), 1);

  // The records' commit fails, then the index's sync.
  ExpectFailedCommit(*file);
  EXPECT_EQ(harness_.Store().References(old), 1);
  harness_.Files().InjectFault({QorTest::FileFault::Flush, "rewritten"});
  EXPECT_NE(DedupedFilesCode([&] { file->Flush(session_, false); }), 0u);
  EXPECT_EQ(harness_.Store().References(old), 1);
  EXPECT_EQ(file->ReplacedRecordsWaiting(), 1u);

  harness_.Files().SimulateCrash();
  file.reset();
  EXPECT_EQ(harness_.Store().References(old), 1);
  EXPECT_EQ(QorRecordId{CumulativeAt<uint64_t>(harness_.FileBytes("rewritten"), Rw::HeaderSize + 8)}, old);
}

// A close or a deletion (neither has a session) after a failed flush of the
// writing session commits that session's records before it makes the index
// naming them durable. While they cannot be committed it makes nothing
// durable and fails, the file still open: a power loss then finds the old
// record at the position, still referenced.
TEST_F(CumulativeDedupedFileTest, ACloseOrDeletionAfterAFailedFlushMakesNoIndexDurableBeforeTheWritersRecords) {
  const std::vector<std::string> names{"closed", "deleted"};
  std::vector<std::unique_ptr<Rw>> files;
  std::vector<QorRecordId> old;
  for (const std::string& name : names) {
    files.push_back(Create(name, 4, 4 * B));
    old.push_back(RewriteOnce(*files.back()));
    ExpectFailedCommit(*files.back());
  }
  // The files' writes share their content: both hold the old record.
  const int64_t held = harness_.Store().References(old[0]);
  harness_.Store().OnFlush = [](const QorRemoteCommon::WriteSession&) {
    throw QorMisc::InvalidOperationException("commit failed");
  };
  EXPECT_NE(DedupedFilesCode([&] { files[0]->Close(); }), 0u);
  EXPECT_NE(DedupedFilesCode([&] { files[1]->Delete(QorRemoteCommon::WriteSession::None()); }), 0u);
  harness_.Store().OnFlush = nullptr;
  harness_.Files().SimulateCrash();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(files[i]->IsOpen());
    EXPECT_EQ(harness_.Store().References(old[i]), held);
    EXPECT_EQ(QorRecordId{CumulativeAt<uint64_t>(harness_.FileBytes(names[i]), Rw::HeaderSize + 8)}, old[i])
        << "the index naming a record never committed was made durable";
  }
  files.clear();
}

// Once the commit goes through, the close or deletion is the flush the
// rewrite waited for: the old record goes back (the deletion releases the new
// one as well).
TEST_F(CumulativeDedupedFileTest, ACloseOrDeletionAfterAFailedFlushCommitsTheWritersRecordsFirst) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "delete");
    const std::string name = close ? "closed" : "deleted";
    auto file = Create(name, 4, 4 * B);
    const QorRecordId old = RewriteOnce(*file);
    const QorRecordId rewritten = Ids(*file, 1, 1)[0];
    ExpectFailedCommit(*file);
    const size_t flushesBefore = harness_.Store().Flushes().size();
    // The earlier rounds' files may share the records.
    const int64_t oldHeld = harness_.Store().References(old);
    const int64_t rewrittenHeld = harness_.Store().References(rewritten);
    if (close) {
      file->Close();
    } else {
      file->Delete(QorRemoteCommon::WriteSession::None());
    }
    const auto flushes = harness_.Store().Flushes();
    ASSERT_GT(flushes.size(), flushesBefore) << "the writing session's records were never committed";
    EXPECT_EQ(flushes[flushesBefore].first, session_.Id);
    EXPECT_EQ(harness_.Store().References(old), oldHeld - 1);
    EXPECT_EQ(harness_.Store().References(rewritten), close ? rewrittenHeld : rewrittenHeld - 1);
    if (close) {
      EXPECT_EQ(QorRecordId{CumulativeAt<uint64_t>(harness_.FileBytes(name), Rw::HeaderSize + 8)}, rewritten);
    }
  }
}

// What a write may leave on disk before its session's flush, when the
// system writes some of its pages back early and then the power goes.
enum class EarlyWriteBack {
  MatchIntoAFreePosition,    // index and bitmaps written back
  MatchOverAnOwnedPosition,  // index and bitmaps written back
  ChildsFirstWrite,          // the own bitmap written back, the index not
  // The index written back; after the power loss the child's parent is
  // deleted first, handing its positions over.
  ChildsMatchThenItsParentsDeletion,
};

class CumulativePowerLossTest : public CumulativeDedupedFileTest,
                                public ::testing::WithParamInterface<EarlyWriteBack> {};

// The own bitmap on disk names only positions whose records and index
// entries were durable: the system may write any page of the index or the
// bitmaps back before the session's flush makes a matched record's raised
// count durable, and deleting the file after a power loss then must give
// back no reference it did not hold.
TEST_P(CumulativePowerLossTest, APageWrittenBackBeforeTheFlushCostsNoOtherFileItsReference) {
  const auto [shared, key] = RecordHeldByOther(7);

  std::unique_ptr<Rw> file;
  std::string writtenBack = "/written";
  switch (GetParam()) {
    case EarlyWriteBack::MatchIntoAFreePosition:
      file = Create("written", 4, 4 * B);
      MatchAt(*file, key, 1);
      ASSERT_EQ(harness_.Store().References(shared), 2);
      break;
    case EarlyWriteBack::MatchOverAnOwnedPosition:
      file = Create("written", 4, 4 * B);
      WriteAt(*file, 0, Pattern(4 * B, 1));
      file->Flush(session_, false);
      MatchAt(*file, key, 1);
      ASSERT_EQ(harness_.Store().References(shared), 2);
      break;
    case EarlyWriteBack::ChildsFirstWrite:
      // The child sees `shared` at position 1 through its parent until it
      // writes there.
      MakeChild("other", "written");
      file = Open("written");
      WriteAt(*file, B, Pattern(B, 9));
      writtenBack = "written.ownbmp";
      break;
    case EarlyWriteBack::ChildsMatchThenItsParentsDeletion: {
      auto parent = Create("parent", 4, 4 * B);
      WriteAt(*parent, 0, Pattern(4 * B, 3));
      parent->Flush(session_, true);
      parent.reset();
      MakeChild("parent", "written");
      file = Open("written");
      MatchAt(*file, key, 1);
      ASSERT_EQ(harness_.Store().References(shared), 2);
      break;
    }
  }
  harness_.Files().WriteBack(writtenBack);

  // The power goes before the session's flush: a raise is lost with it.
  harness_.Files().SimulateCrash();
  harness_.Store().RestoreCounts(shared.GetDatastoreId(), {{shared.GetRecordIndex(), 1}}, {});
  file.reset();
  harness_.StopService();
  harness_.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
  harness_.Start();
  if (GetParam() == EarlyWriteBack::ChildsMatchThenItsParentsDeletion) Open("parent", 2)->Delete(session_);
  Open("written")->Delete(session_);
  EXPECT_EQ(harness_.Store().References(shared), 1) << "the other file lost its reference";
}

INSTANTIATE_TEST_SUITE_P(Writes, CumulativePowerLossTest,
                         ::testing::Values(EarlyWriteBack::MatchIntoAFreePosition,
                                           EarlyWriteBack::MatchOverAnOwnedPosition, EarlyWriteBack::ChildsFirstWrite,
                                           EarlyWriteBack::ChildsMatchThenItsParentsDeletion),
                         [](const ::testing::TestParamInfo<EarlyWriteBack>& info) {
                           switch (info.param) {
                             case EarlyWriteBack::MatchIntoAFreePosition:
                               return "MatchIntoAFreePosition";
                             case EarlyWriteBack::MatchOverAnOwnedPosition:
                               return "MatchOverAnOwnedPosition";
                             case EarlyWriteBack::ChildsFirstWrite:
                               return "ChildsFirstWrite";
                             case EarlyWriteBack::ChildsMatchThenItsParentsDeletion:
                               break;
                           }
                           return "ChildsMatchThenItsParentsDeletion";
                         });

// A child's flush makes its content durable, which it sees through its
// parent: the parent's link to it must be durable by then, or a power loss
// leaves a parent that knows no child and whose deletion releases what the
// child still reads.
TEST_F(CumulativeDedupedFileTest, AChildWhoseFlushReturnedKeepsItsParentsRecordsAfterAPowerLoss) {
  auto base = Create("parent", 4, 4 * B);
  WriteAt(*base, 0, Pattern(4 * B, 3));
  base->Flush(session_, true);
  const std::vector<QorRecordId> records = Ids(*base, 0, 4);
  base.reset();
  // The parent stays open, read-only, while its child is written.
  auto parent = Open("parent", 2);
  auto child = AsCumulative(parent->CreateChild("child"));
  WriteAt(*child, 0, Pattern(B, 90));
  child->Flush(session_, true);

  harness_.Files().SimulateCrash();
  child.reset();
  parent.reset();
  harness_.StopService();
  harness_.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
  harness_.Start();
  EXPECT_EQ(DiskHeader("parent").Children(), std::vector<std::string>{"child"});
  Open("parent", 2)->Delete(session_);
  EXPECT_EQ(harness_.Store().References(records[0]), 0);
  for (size_t p = 1; p < 4; ++p) EXPECT_EQ(harness_.Store().References(records[p]), 1) << p;
  const std::vector<uint8_t> written = Pattern(4 * B, 3);
  EXPECT_EQ(ReadPlain(*Open("child"), 1, 3), std::vector<uint8_t>(written.begin() + B, written.end()));
}

// A rewrite gives up the own bits on disk of the positions around it until
// the flush: that flush owns them all again, durably.
TEST_F(CumulativeDedupedFileTest, AFlushAfterARewriteOwnsEveryPositionAgainOnDisk) {
  auto file = Create("rewritten", 4, 4 * B);
  WriteAt(*file, 0, Pattern(4 * B, 1));
  file->Flush(session_, false);
  const std::vector<QorRecordId> kept = Ids(*file, 0, 4);
  WriteAt(*file, B, Pattern(B, 2));
  EXPECT_EQ(CumulativeAt<uint64_t>(harness_.FileBytes("rewritten.ownbmp"), 0), 0u);
  file->Flush(session_, false);
  const QorRecordId rewritten = Ids(*file, 1, 1)[0];

  harness_.Files().SimulateCrash();
  file.reset();
  harness_.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
  Open("rewritten")->Delete(session_);
  for (const QorRecordId& id : {kept[0], kept[1], kept[2], kept[3], rewritten}) {
    EXPECT_EQ(harness_.Store().References(id), 0) << id.Record;
  }
}

// A failed flush does not let the old record go; the next flush of the
// writing session does.
TEST_F(CumulativeDedupedFileTest, ARewriteGivesItsOldRecordBackAtTheWritingSessionsNextSuccessfulFlush) {
  auto file = Create("rewritten", 4, 4 * B);
  const QorRecordId old = RewriteOnce(*file);
  ExpectFailedCommit(*file);
  EXPECT_EQ(harness_.Store().References(old), 1);
  file->Flush(session_, false);
  EXPECT_EQ(harness_.Store().References(old), 0);
  EXPECT_EQ(file->ReplacedRecordsWaiting(), 0u);
}

// An owned position matched in log mode holds its reference in the session's
// ref-count log: the rewrite's flush applies that log before it gives the
// record back, so that another file's record never drops to 0 meanwhile.
TEST_F(CumulativeDedupedFileTest, ARewrittenPositionMatchedInLogModeGoesBackOnlyAfterTheSessionsLogs) {
  harness_.Store().EraseAtZero = true;
  harness_.Logs().OnFlush = [&](const boost::uuids::uuid&) { harness_.Store().ApplyLogged(); };
  const auto [shared, key] = RecordHeldByOther(1);

  auto file = Create("rewritten", 4, 4 * B);
  MatchAt(*file, key, 1, QorCore::IDedupeDataWriter::RefCountLogs);
  ASSERT_EQ(Ids(*file, 1, 1)[0], shared);
  WriteAt(*file, B, Pattern(B, 2));
  file->Flush(session_, true);

  harness_.Store().ApplyLogged();
  EXPECT_EQ(harness_.Store().References(shared), 1) << "the other file's record lost its reference";
}

// Ids matched in log mode that cannot be stored (the match's own index
// write, or that of the write completing its transaction) go back only after
// the session's logs are applied, as with formats 1 and 2: released before,
// the other file's record would drop to 0 while the log still raises it.
TEST_F(CumulativeDedupedFileTest, UnstoredIdsMatchedInLogModeGoBackOnlyAfterTheSessionsLogs) {
  harness_.Store().EraseAtZero = true;
  harness_.Logs().OnFlush = [&](const boost::uuids::uuid&) { harness_.Store().ApplyLogged(); };
  for (const bool completingWrite : {false, true}) {
    SCOPED_TRACE(completingWrite ? "completing write" : "match of known keys");
    // A record of its own per case, whose one reference another owner holds.
    const DedupedFilesBatch other = MakeDedupedFilesBatch({completingWrite ? 2u : 1u});
    std::vector<QorRecordId> stored;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes overall = QorDataStructs::QorNoError;
    harness_.Store().WriteRawRecords(session_, other.Data.data(), other.Metadata.data(), stored, 1, overall, errors,
                                     false, true, 0);
    const QorRecordId shared = stored.at(0);
    auto file = Create(completingWrite ? "written" : "matched", 4, 4 * B);
    CumulativeRequest fresh;
    AddChunk(fresh, 2 * B, Pattern(B, 7));
    std::vector<QorDataStructs::QorRecordKey> keys{other.Keys[0]};
    if (completingWrite) keys.push_back(fresh.Metadata[0].Key);
    const DedupedFilesChunks runs = DedupedFilesRun(1, keys.size());
    const QorTest::FaultRule indexWrite{QorTest::FileFault::Write, file->GetName()};
    auto match = [&] {
      file->MatchKeysIncRefs(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
          session_, keys.data(), QorCore::IDedupeDataWriter::RefCountLogs, keys.size(), 2, handle_, runs.size(),
          runs.data()));
    };
    if (completingWrite) {
      match();
      auto write = WriteItem(fresh, 2);
      const DedupedFilesChunks aligned = {{1, 2, B, 2 * B}};
      write->Chunks = aligned.data();
      write->ChunksCount = aligned.size();
      harness_.Files().InjectFault(indexWrite);
      EXPECT_NE(DedupedFilesCode([&] { file->WriteRawData(write); }), 0u);
    } else {
      harness_.Files().InjectFault(indexWrite);
      EXPECT_NE(DedupedFilesCode(match), 0u);
    }
    harness_.Files().ClearFaults();
    harness_.Store().ApplyLogged();
    EXPECT_EQ(harness_.Store().References(shared), 1) << "the other file's record lost its reference";
  }
}

// An index write that fails after some of its bytes landed may leave the new
// ids in positions the file owns. The old content goes back durably before
// the new references do; when it cannot, the references stay and the
// positions are no longer owned (a leak): never may the deletion give back a
// record whose reference already went back.
TEST_F(CumulativeDedupedFileTest, ATornIndexWriteGivesNoReferenceBackTwice) {
  harness_.Store().EraseAtZero = true;
  for (const bool restoreFails : {false, true}) {
    SCOPED_TRACE(restoreFails ? "the old content cannot be written back" : "the old content is written back");
    // Plain names, not a structured binding: the match below captures the
    // key, which clang before 16 refuses for a binding.
    const auto held = RecordHeldByOther(restoreFails ? 2 : 1);
    const QorRecordId shared = held.first;
    const QorDataStructs::QorRecordKey& key = held.second;
    auto file = Create("torn", 4, 4 * B);
    // Owned, its own bit not on disk yet: the match writes the index only.
    WriteAt(*file, B, Pattern(B, restoreFails ? 4 : 3));
    const QorRecordId old = Ids(*file, 1, 1)[0];
    QorTest::FaultRule torn{QorTest::FileFault::Write, "torn"};
    torn.tornBytes = sizeof(QorRecordId);
    torn.times = restoreFails ? 2 : 1;
    harness_.Files().InjectFault(torn);
    EXPECT_NE(DedupedFilesCode([&] { MatchAt(*file, key, 1); }), 0u);
    harness_.Files().ClearFaults();
    file->Flush(session_, true);
    file->Delete(session_);
    file.reset();
    if (restoreFails) {
      EXPECT_GE(harness_.Store().References(shared), 1) << "the other file's record lost its reference";
    } else {
      EXPECT_EQ(harness_.Store().References(shared), 1);
      EXPECT_EQ(harness_.Store().References(old), 0) << "the owned record leaked";
    }
    Open("other", 2)->Delete(session_);
  }
}

TEST_F(CumulativeDedupedFileTest, SizeChangesResizeIndexAndBitmaps) {
  auto file = Create("file", 128, 128 * B);
  WriteAt(*file, 0, Pattern(100 * B, 3));
  const std::vector<QorRecordId> records = Ids(*file, 0, 100);
  file->SetSize(200 * B, session_);
  EXPECT_EQ(SizeOf("file.ownbmp"), 32u);
  EXPECT_EQ(SizeOf("file.bmp"), 16u);
  EXPECT_EQ(SizeOf("file"), 32965u + 8 * 200);

  file->SetSize(10 * B + 1, session_);
  EXPECT_EQ(SizeOf("file"), 32965u + 8 * 11);
  EXPECT_EQ(SizeOf("file.ownbmp"), 8u);
  EXPECT_EQ(SizeOf("file.bmp"), 8u);
  for (size_t p = 0; p < 100; ++p) EXPECT_EQ(harness_.Store().References(records[p]), p < 11 ? 1 : 0) << p;
  EXPECT_EQ(DiskHeader("file").Common.FileSize, 10u * B + 1);
  file.reset();

  EXPECT_EQ(DedupedFilesCode([&] { Open("file", 2)->SetSize(B, session_); }), QorDataStructs::QorDedupedFileReadOnly);
}

TEST_F(CumulativeDedupedFileTest, CustomMetadataKeepsKeysAndValues) {
  auto file = Create("file");
  EXPECT_EQ(DedupedFilesCode([&] { file->GetMetadataValue("none"); }), QorDataStructs::QorDedupedFileNoMetadata);
  const std::vector<uint8_t> written = harness_.FileBytes("file.custommd");
  ASSERT_EQ(written.size(), 589824u);
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](uint8_t b) { return b == 0; }));

  const std::string key(127, 'k');
  const std::string value(1023, 'v');
  file->SetMetadataValue(key, value);
  EXPECT_EQ(file->GetMetadataValue(key), value);
  file->SetMetadataValue(key, "again");
  EXPECT_EQ(file->GetMetadataValue(key), "again");
  file->DeleteMetadataValue(key);
  EXPECT_EQ(DedupedFilesCode([&] { file->GetMetadataValue(key); }), QorDataStructs::QorDedupedFileNoMetadata);

  struct Case {
    std::string key;
    std::string value;
    uint64_t code;
  };
  for (const Case& c : std::vector<Case>{{"", "v", QorDataStructs::QorDedupedFileBadMetadataKey},
                                         {std::string(128, 'k'), "v", QorDataStructs::QorDedupedFileBadMetadataKey},
                                         {"k", std::string(1024, 'v'), QorDataStructs::QorInvalidParameter}}) {
    EXPECT_EQ(DedupedFilesCode([&] { file->SetMetadataValue(c.key, c.value); }), c.code) << c.key.size();
  }
  for (int i = 0; i < 512; ++i) file->SetMetadataValue("key" + std::to_string(i), "value");
  std::string message;
  EXPECT_EQ(DedupedFilesCode([&] { file->SetMetadataValue("one more", "value"); }, &message),
            QorDataStructs::QorDedupedFileNoMoreMetadata);
  EXPECT_EQ(message.rfind("No more metadata entries cannot be stored", 0), 0u) << message;

  const int64_t changed = file->GetInfo().LastMetadataChangeTime;
  file->DeleteMetadataValue("unknown");
  EXPECT_EQ(file->GetInfo().LastMetadataChangeTime, changed);

  // Changes reach storage with the flush.
  file->Flush(session_, false);
  file.reset();
  auto reopened = Open("file");
  EXPECT_EQ(reopened->GetMetadataValue("key511"), "value");
  auto whole = std::make_unique<CustomMetadataBlock>();
  reopened->GetCustomMetadata(*whole);
  EXPECT_STREQ(whole->Entries[0].Key.data(), "key0");
}

TEST_F(CumulativeDedupedFileTest, AMetadataBlockThatFailedToLoadIsNeverFlushed) {
  auto file = Create("file");
  file->SetMetadataValue("kept", "yes");
  file->Flush(session_, false);
  file.reset();
  auto reopened = Open("file");
  harness_.Files().InjectFault({QorTest::FileFault::Read, "file.custommd", 0, 1});
  EXPECT_NE(DedupedFilesCode([&] { reopened->GetMetadataValue("kept"); }), 0u);
  harness_.Files().ClearFaults();
  reopened->Flush(session_, false);
  reopened.reset();
  EXPECT_EQ(Open("file")->GetMetadataValue("kept"), "yes");
}

TEST_F(CumulativeDedupedFileTest, ThroughTheServiceChildrenResizeAndAbandonedTransactionsGiveReferencesBack) {
  QorCore::DedupedFileService& service = harness_.Service();
  const auto caller = DedupedFilesCaller(1, 9);
  const auto base =
      service.CreateDedupedFile("base", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, 0, 64), caller);
  CumulativeRequest request;
  AddChunk(request, 0, Pattern(2 * B, 1));
  auto item = WriteItem(request);
  item->File = base;
  service.WriteRawData(item);
  service.CloseDedupedFile(base, session_);

  const auto info = service.OpenDedupedFile("base", caller, 2);
  const DedupedFileHandle readOnly{static_cast<uint64_t>(info.Handle), info.Mode};
  const auto child = service.CreateDedupedFileChild(readOnly, "child", caller);
  service.SetDedupedFileSize(child, 8 * B, session_);

  // A transaction left waiting when the connection ends gives its
  // references back.
  std::vector<QorDataStructs::QorRecordKey> keys{request.Metadata[0].Key, QorDataStructs::QorRecordKey{}};
  keys[1].Bytes[0] = 0x99;
  const DedupedFilesChunks chunks = DedupedFilesRun(4, 2);
  const int64_t before = harness_.Store().TotalReferences();
  service.MatchKeysIncRefs(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
      session_, keys.data(), 2, keys.size(), 5, child, chunks.size(), chunks.data()));
  EXPECT_EQ(harness_.Store().TotalReferences(), before + 1);
  service.HandleConnectionFinished(caller.SessionId);
  EXPECT_EQ(harness_.Store().TotalReferences(), before);
  EXPECT_EQ(DiskHeader("child").Common.FileSize, 8u * B);
  EXPECT_EQ(DiskHeader("base").Children(), std::vector<std::string>{"child"});
}

// A child's creation copies its parent's index and syncs five files: other
// clients' calls go on meanwhile instead of waiting for the service; the
// name and the parent stay taken until the child is handed out.
TEST_F(CumulativeDedupedFileTest, AChildBeingCreatedLetsOtherCallsGoOn) {
  QorCore::DedupedFileService& service = harness_.Service();
  const auto caller = DedupedFilesCaller(1, 9);
  const auto other = DedupedFilesCaller(2, 8);
  const QorRemoteCommon::WriteSession otherSession = DedupedFilesSession(2);
  for (const std::string name : {"base", "unrelated"}) {
    const auto made =
        service.CreateDedupedFile(name, DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, 0, 64), caller);
    CumulativeRequest request;
    AddChunk(request, 0, Pattern(2 * B, 4));
    auto item = WriteItem(request);
    item->File = made;
    service.WriteRawData(item);
    service.CloseDedupedFile(made, session_);
  }
  const auto info = service.OpenDedupedFile("base", caller, 2);
  const DedupedFileHandle readOnly{static_cast<uint64_t>(info.Handle), info.Mode};

  QorTest::SyncPoints points;
  points.Hold("DedupedFileReaderWriterCumulativeBase::CreateChildSyncs");
  DedupedFileHandle child{};
  std::exception_ptr failure;
  std::thread creating([&] {
    try {
      child = service.CreateDedupedFileChild(readOnly, "child", caller);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(points.WaitUntilReached("DedupedFileReaderWriterCumulativeBase::CreateChildSyncs"));
  // Another client opens and closes a file of its own, and the parent,
  // while the child's files wait for their syncs.
  std::future<void> elsewhere = std::async(std::launch::async, [&] {
    const auto opened = service.OpenDedupedFile("unrelated", other, 2);
    service.CloseDedupedFile(DedupedFileHandle{static_cast<uint64_t>(opened.Handle), opened.Mode}, otherSession);
    const auto parent = service.OpenDedupedFile("base", other, 2);
    service.CloseDedupedFile(DedupedFileHandle{static_cast<uint64_t>(parent.Handle), parent.Mode}, otherSession);
  });
  const bool wentOn = elsewhere.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(wentOn) << "another client's open waited for the child's creation";
  if (wentOn) {
    elsewhere.get();
    // The name is taken while the child is made.
    EXPECT_EQ(DedupedFilesCode([&] { service.OpenDedupedFile("child", other, 2); }),
              QorDataStructs::QorDedupedFileOpenedForWrite);
  }
  points.Release("DedupedFileReaderWriterCumulativeBase::CreateChildSyncs");
  creating.join();
  if (!wentOn) elsewhere.get();
  ASSERT_FALSE(failure);
  EXPECT_EQ(DiskHeader("base").Children(), std::vector<std::string>{"child"});
  service.CloseDedupedFile(child, session_);
  service.CloseDedupedFile(readOnly, session_);
  EXPECT_EQ(service.OpenFileCount(), 0u);
}

// A base's deletion lets the relatives lock go before its releases, still
// holding its child open: a child moved or deleted meanwhile is let go under
// the name it has by then, and a deleted one goes to the deletion queue with
// that last hold, as with any other.
TEST_F(CumulativeDedupedFileTest, AChildMovedOrDeletedWhileItsParentsDeletionReleasesIsLetGo) {
  QorCore::DedupedFileService& service = harness_.Service();
  const auto caller = DedupedFilesCaller(1, 9);
  auto entry = [](const std::string& name) {
    return QorDataStructs::DedupedFileSystemEntry::Named(name, QorDataStructs::DfsetFile);
  };
  for (const bool deleteChild : {false, true}) {
    SCOPED_TRACE(deleteChild);
    const std::string base = deleteChild ? "deleted" : "moved";
    const std::string child = base + "child";
    const auto made =
        service.CreateDedupedFile(base, DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, 0, 64), caller);
    CumulativeRequest request;
    AddChunk(request, 0, Pattern(2 * B, deleteChild ? 1 : 2));
    auto item = WriteItem(request);
    item->File = made;
    service.WriteRawData(item);
    service.CloseDedupedFile(made, session_);
    const auto info = service.OpenDedupedFile(base, caller, 2);
    const DedupedFileHandle readOnly{static_cast<uint64_t>(info.Handle), info.Mode};
    const DedupedFileHandle childFile = service.CreateDedupedFileChild(readOnly, child, caller);
    // The child rewrites position 0: the deletion releases the base's record
    // there once it has let the relatives lock go.
    CumulativeRequest rewrite;
    AddChunk(rewrite, 0, Pattern(B, deleteChild ? 50 : 60));
    auto rewriting = WriteItem(rewrite);
    rewriting->File = childFile;
    const QorRecordId childRecord = service.WriteRawData(rewriting)->RecordIds.at(0);
    service.CloseDedupedFile(childFile, session_);
    service.CloseDedupedFile(readOnly, session_);

    bool acted = false;
    harness_.Store().OnRecordedStage = [&](FakeRecordStore::RecordedStage stage, uint64_t) {
      if (acted || stage != FakeRecordStore::RecordedStage::Begun) return;
      acted = true;
      if (deleteChild) {
        QorDataStructs::DedupedFileName slot{};
        std::copy(child.begin(), child.end(), slot.begin());
        const auto result = service.DeleteDedupedFiles(
            std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(std::vector{slot}, session_));
        EXPECT_EQ(result->Errors.at(0), QorDataStructs::QorNoError);
      } else {
        service.Rename(entry(child), entry(child + "2"), session_);
      }
    };
    QorDataStructs::DedupedFileName slot{};
    std::copy(base.begin(), base.end(), slot.begin());
    service.DeleteDedupedFiles(
        std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(std::vector{slot}, session_));
    service.ForceDeletion();
    service.ForceDeletion();
    harness_.Store().OnRecordedStage = nullptr;
    EXPECT_TRUE(acted);

    EXPECT_EQ(service.OpenFileCount(), 0u);
    if (deleteChild) {
      EXPECT_EQ(harness_.Store().References(childRecord), 0);
    } else {
      EXPECT_EQ(harness_.Store().References(childRecord), 1);
      EXPECT_EQ(
          DedupedFilesCode([&] {
            const auto opened = service.OpenDedupedFile(child + "2", caller, 2);
            service.CloseDedupedFile(DedupedFileHandle{static_cast<uint64_t>(opened.Handle), opened.Mode}, session_);
          }),
          0u);
    }
  }
}

// The relatives lock is let go before a deletion gives its holds back: a
// child renamed just as they go back is still the file that was held, and
// its hold goes, whatever name it has by then.
TEST_F(CumulativeDedupedFileTest, AChildRenamedAsItsParentsDeletionLetsItGoIsLetGo) {
  QorCore::DedupedFileService& service = harness_.Service();
  const auto caller = DedupedFilesCaller(1, 9);
  auto entry = [](const std::string& name) {
    return QorDataStructs::DedupedFileSystemEntry::Named(name, QorDataStructs::DfsetFile);
  };
  const auto made =
      service.CreateDedupedFile("base", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, 0, 64), caller);
  service.CloseDedupedFile(made, session_);
  const auto info = service.OpenDedupedFile("base", caller, 2);
  const DedupedFileHandle readOnly{static_cast<uint64_t>(info.Handle), info.Mode};
  service.CloseDedupedFile(service.CreateDedupedFileChild(readOnly, "child", caller), session_);
  service.CloseDedupedFile(readOnly, session_);
  QorDataStructs::DedupedFileName slot{};
  const std::string base = "base";
  std::copy(base.begin(), base.end(), slot.begin());
  service.DeleteDedupedFiles(
      std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(std::vector{slot}, session_));

  QorTest::SyncPoints points;
  bool renamed = false;
  points.SetCallback("DedupedFileReaderWriterCumulativeBase::RelativesLetGo", [&] {
    if (std::exchange(renamed, true)) return;
    service.Rename(entry("child"), entry("child3"), session_);
  });
  service.ForceDeletion();
  points.SetCallback("DedupedFileReaderWriterCumulativeBase::RelativesLetGo", nullptr);
  EXPECT_TRUE(renamed);

  EXPECT_EQ(service.OpenFileCount(), 0u);
  EXPECT_EQ(DedupedFilesCode([&] {
              const auto opened = service.OpenDedupedFile("child3", caller, 1);
              service.CloseDedupedFile(DedupedFileHandle{static_cast<uint64_t>(opened.Handle), opened.Mode}, session_);
            }),
            0u);
}

// A rename holds its file without reading it and lets the service go before
// it moves the file. A parent's deletion that reaches the child meanwhile
// finds that hold: it must see the child as stored (its header, what it owns
// and how far it reaches), or it hands the child nothing, releases what the
// child still reads through it, and relinks the child's header from a blank
// one.
TEST_F(CumulativeDedupedFileTest, AParentsDeletionThatFindsItsChildHeldByARenameSeesTheChildAsStored) {
  QorCore::DedupedFileService& service = harness_.Service();
  const auto caller = DedupedFilesCaller(1, 9);
  auto entry = [](const std::string& name) {
    return QorDataStructs::DedupedFileSystemEntry::Named(name, QorDataStructs::DfsetFile);
  };
  const auto made =
      service.CreateDedupedFile("base", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, 0, 64), caller);
  CumulativeRequest request;
  AddChunk(request, 0, Pattern(2 * B, 7));
  auto item = WriteItem(request);
  item->File = made;
  const std::vector<QorRecordId> records = service.WriteRawData(item)->RecordIds;
  ASSERT_EQ(records.size(), 2u);
  service.CloseDedupedFile(made, session_);
  const auto info = service.OpenDedupedFile("base", caller, 2);
  const DedupedFileHandle readOnly{static_cast<uint64_t>(info.Handle), info.Mode};
  service.CloseDedupedFile(service.CreateDedupedFileChild(readOnly, "child", caller), session_);
  service.CloseDedupedFile(readOnly, session_);

  QorTest::SyncPoints points;
  points.Hold("DedupedFileService::RenameFileTakesMoves");
  std::string renameFailure;
  std::thread renaming([&] {
    try {
      service.Rename(entry("child"), entry("child2"), session_);
    } catch (const std::exception& e) {
      renameFailure = e.what();
    }
  });
  ASSERT_TRUE(points.WaitUntilReached("DedupedFileService::RenameFileTakesMoves"));
  // The base is deleted while the rename holds the child.
  QorDataStructs::DedupedFileName slot{};
  const std::string base = "base";
  std::copy(base.begin(), base.end(), slot.begin());
  service.DeleteDedupedFiles(
      std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(std::vector{slot}, session_));
  service.ForceDeletion();
  points.Release("DedupedFileService::RenameFileTakesMoves");
  renaming.join();
  EXPECT_EQ(renameFailure, "");

  EXPECT_TRUE(QorTest::Eventually([&] { return service.OpenFileCount() == 0; }));
  EXPECT_EQ(DiskHeader("child2").Parent(), "");
  for (const QorRecordId& id : records) EXPECT_EQ(harness_.Store().References(id), 1) << id.Record;
  auto child = Open("child2");
  EXPECT_TRUE(child->IsOwned(0));
  EXPECT_TRUE(child->IsOwned(1));
  EXPECT_EQ(ReadPlain(*child, 0, 2), Pattern(2 * B, 7));
}

// In log mode the match's references sit in the session's ref-count logs: a
// release before they are applied would take the stored record to 0.
// Parents and children name each other by path: a directory rename that
// carried a family member along would leave its relatives naming a file no
// longer there, and neither could then be deleted nor give its records back.
// Such a rename is refused before anything moves; a cumulative file without
// relatives moves as any other.
TEST_F(CumulativeDedupedFileTest, ADirectoryRenameNeverCarriesAFamilyMemberAwayFromItsLinks) {
  QorCore::DedupedFileService& service = harness_.Service();
  const auto caller = DedupedFilesCaller(1, 9);
  auto directory = [](const std::string& name) {
    return QorDataStructs::DedupedFileSystemEntry::Named(name, QorDataStructs::DfsetDirectory);
  };
  struct Case {
    const char* what;
    std::string from, to, base, child;  // an empty child: the base has none
  };
  const Case cases[] = {
      {"child below, base outside", "d1", "e1", "b1", "d1\\kid"},
      {"base below, child outside", "d2", "e2", "d2\\pb", "k2"},
      {"both below", "d3", "e3", "d3\\pb", "d3\\kid"},
      {"a base without children below", "d4", "e4", "d4\\pb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = harness_.Store().TotalReferences();
    service.CreateDirectory(directory(c.from), session_);
    const auto made =
        service.CreateDedupedFile(c.base, DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, 0, 64), caller);
    CumulativeRequest request;
    AddChunk(request, 0, Pattern(2 * B, 3));
    auto item = WriteItem(request);
    item->File = made;
    service.WriteRawData(item);
    service.CloseDedupedFile(made, session_);
    if (!c.child.empty()) {
      const auto info = service.OpenDedupedFile(c.base, caller, 2);
      const DedupedFileHandle readOnly{static_cast<uint64_t>(info.Handle), info.Mode};
      service.CloseDedupedFile(service.CreateDedupedFileChild(readOnly, c.child, caller), session_);
      service.CloseDedupedFile(readOnly, session_);
    }
    ASSERT_GT(harness_.Store().TotalReferences(), before);

    std::string message;
    const uint64_t code =
        DedupedFilesCode([&] { service.Rename(directory(c.from), directory(c.to), session_); }, &message);
    const bool family = !c.child.empty();
    const uint64_t refused = QorDataStructs::QorDedupedFileDoesNotSupportFunctionality;
    EXPECT_EQ(code, family ? refused : 0u) << message;
    if (family) {
      EXPECT_NE(message.find(c.from), std::string::npos) << message;
    }
    // Where the files are now: the directory moved, or nothing did.
    const auto now = [&](const std::string& name) {
      return !family && name.starts_with(c.from + "\\") ? c.to + name.substr(c.from.size()) : name;
    };
    EXPECT_TRUE(std::filesystem::is_directory(harness_.PathOf(family ? c.from : c.to)));
    EXPECT_FALSE(std::filesystem::exists(harness_.PathOf(family ? c.to : c.from)));
    if (family) {
      EXPECT_EQ(DiskHeader(now(c.base)).Children(), std::vector<std::string>{now(c.child)});
      EXPECT_EQ(DiskHeader(now(c.child)).Parent(), now(c.base));
    }

    // The family can still be deleted, and gives back every record.
    for (const std::string& name : {c.child, c.base}) {
      if (name.empty()) continue;
      const std::string moved = now(name);
      QorDataStructs::DedupedFileName slot{};
      std::copy(moved.begin(), moved.end(), slot.begin());
      const auto result = service.DeleteDedupedFiles(
          std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(std::vector{slot}, session_));
      EXPECT_EQ(result->Errors.at(0), 0u) << moved;
    }
    service.ForceDeletion();
    EXPECT_EQ(service.OpenFileCount(), 0u);
    EXPECT_EQ(harness_.Store().TotalReferences(), before);
  }
}

TEST_F(CumulativeDedupedFileTest, AbandonedReferencesMatchedInLogModeGoBackOnlyAfterTheirLogs) {
  QorTest::FakeRefCountLogService* logs = &harness_.Logs();
  harness_.Store().EraseAtZero = true;
  logs->OnFlush = [&](const boost::uuids::uuid&) { harness_.Store().ApplyLogged(); };
  QorCore::DedupedFileService& service = harness_.Service();
  const auto caller = DedupedFilesCaller(1, 9);
  const auto base =
      service.CreateDedupedFile("base", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, B, 0, 64), caller);
  CumulativeRequest request;
  AddChunk(request, 0, Pattern(B, 1));
  auto item = WriteItem(request);
  item->File = base;
  service.WriteRawData(item);
  ASSERT_EQ(harness_.Store().TotalReferences(), 1);

  std::vector<QorDataStructs::QorRecordKey> keys{request.Metadata[0].Key, QorDataStructs::QorRecordKey{}};
  keys[1].Bytes[0] = 0x99;
  const DedupedFilesChunks chunks = DedupedFilesRun(4, 2);
  service.MatchKeysIncRefs(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
      session_, keys.data(), QorCore::IDedupeDataWriter::RefCountLogs, keys.size(), 5, base, chunks.size(),
      chunks.data()));
  service.HandleConnectionFinished(caller.SessionId);

  EXPECT_EQ(logs->Steps().Calls(),
            std::vector<std::string>{"flush " + boost::uuids::to_string(QorMisc::ToBoostUuid(session_.Id))});
  harness_.Store().ApplyLogged();
  EXPECT_EQ(harness_.Store().TotalReferences(), 1);
}

}  // namespace CumulativeDedupedFileTestNames
