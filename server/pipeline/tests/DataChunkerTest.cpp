#include "server/pipeline/chunking/DataChunker.h"

#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/tests/FakeClock.h"
#include "server/pipeline/chunking/GatherBufferPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace QorPipelineChunkerTest {

using namespace QorCore;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::QorUglyRecordMetadata;

namespace {

// A batch whose record i has the given size and key tag, and data bytes that
// tell the records apart (every byte of record i is 'a' + tag).
template <typename T>
struct Batch {
  std::vector<T> records;
  std::vector<uint8_t> data;

  Batch(const std::vector<uint32_t>& sizes, std::vector<uint8_t> tags = {}) {
    if (tags.empty()) {
      tags.resize(sizes.size());
      std::iota(tags.begin(), tags.end(), uint8_t{0});
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      T record{};
      record.Key.Bytes[47] = tags[i];
      record.Key.Bytes[0] = 1;
      record.DataSize = sizes[i];
      records.push_back(record);
      data.insert(data.end(), sizes[i], static_cast<uint8_t>('a' + tags[i]));
    }
  }

  RecordDataBuffer Buffer() const { return RecordDataBuffer::Borrow(data.data(), data.size()); }
};

struct Shape {
  uint64_t records;
  uint64_t bytes;
  bool operator==(const Shape&) const = default;
};

template <typename T>
std::vector<Shape> Shapes(const std::vector<DedupedDataChunk<T>>& chunks) {
  std::vector<Shape> shapes;
  for (const auto& chunk : chunks) shapes.push_back({chunk.RecordsCount, chunk.BytesCount});
  return shapes;
}

// The bytes a chunk's records point at, record by record, must be each
// record's own data.
template <typename T>
void ExpectChunksCoverTheirRecords(const std::vector<DedupedDataChunk<T>>& chunks) {
  if (chunks.empty()) return;
  const auto& owner = *chunks.front().Owner;
  uint64_t records = 0;
  uint64_t bytes = 0;
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.Owner.get(), &owner);
    EXPECT_EQ(chunk.Records, owner.Records.data() + records);
    EXPECT_EQ(chunk.Data, owner.Buffer.Data() + bytes);
    uint64_t offset = 0;
    for (uint64_t i = 0; i < chunk.RecordsCount; ++i) {
      const DedupedRecord<T>& record = chunk.Records[i];
      const uint32_t size = record.Metadata.DataSize;
      const uint8_t expected = static_cast<uint8_t>('a' + record.Metadata.Key.Bytes[47]);
      EXPECT_TRUE(std::all_of(chunk.Data + offset, chunk.Data + offset + size, [&](uint8_t b) { return b == expected; }));
      offset += size;
    }
    EXPECT_EQ(offset, chunk.BytesCount);
    records += chunk.RecordsCount;
    bytes += chunk.BytesCount;
  }
  EXPECT_EQ(records, owner.Records.size());
  EXPECT_EQ(bytes, owner.Buffer.Size());
}

TEST(DataChunkerTest, CutsAtTheLimitBeforeEachRecord) {
  struct Case {
    std::vector<uint32_t> sizes;
    std::vector<Shape> chunks;
  };
  const std::vector<Case> cases = {
      {{60, 60, 60, 10}, {{2, 120}, {2, 70}}},
      {{150, 10}, {{1, 150}, {1, 10}}},
      {{50, 200}, {{2, 250}}},
      {{100, 1}, {{1, 100}, {1, 1}}},
      {{99, 1, 5}, {{2, 100}, {1, 5}}},
      {{30}, {{1, 30}}},
      {{}, {}},
  };
  const DataChunker chunker(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    Batch<QorRecordMetadata> batch(c.sizes);
    std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
    chunker.ChunkRecords(batch.Buffer(), batch.records, chunks);
    EXPECT_EQ(Shapes(chunks), c.chunks);
    ExpectChunksCoverTheirRecords(chunks);
    if (!chunks.empty()) {
      // Nothing repeats: the caller's bytes are used as they are.
      EXPECT_FALSE(chunks[0].Owner->Buffer.Owns());
      EXPECT_EQ(chunks[0].Owner->Buffer.Data(), batch.data.data());
    }
  }
}

TEST(DataChunkerTest, RepeatedKeysBecomeOneRecordWithAllPositions) {
  // Records 0 and 2 share a key (tag 5); record 3 repeats record 1 (tag 6).
  Batch<QorRecordMetadata> batch({40, 30, 40, 30, 20}, {5, 6, 5, 6, 7});
  std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
  DataChunker(1000).ChunkRecords(batch.Buffer(), batch.records, chunks);

  ASSERT_EQ(chunks.size(), 1u);
  const auto& data = *chunks[0].Owner;
  EXPECT_TRUE(data.Buffer.Owns());
  EXPECT_EQ(data.Buffer.Size(), 90u);
  ASSERT_EQ(data.Records.size(), 3u);
  for (const auto& record : data.Records) {
    switch (record.Metadata.Key.Bytes[47]) {
      case 5:
        EXPECT_EQ(record.Positions, (DedupedRecordPositions{0, 2}));
        EXPECT_EQ(record.Offset, 0u);
        break;
      case 6:
        EXPECT_EQ(record.Positions, (DedupedRecordPositions{1, 3}));
        EXPECT_EQ(record.Offset, 40u);
        break;
      case 7:
        EXPECT_EQ(record.Positions, (DedupedRecordPositions{4}));
        EXPECT_EQ(record.Offset, 140u);
        break;
      default:
        ADD_FAILURE() << "unexpected record";
    }
  }
  ExpectChunksCoverTheirRecords(chunks);
}

TEST(DataChunkerTest, TheFirstOccurrenceKeepsItsMetadata) {
  Batch<QorRecordMetadata> batch({10, 10}, {3, 3});
  batch.records[0].ProcessingWord = 111;
  batch.records[1].ProcessingWord = 222;
  std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
  DataChunker(100).ChunkRecords(batch.Buffer(), batch.records, chunks);
  ASSERT_EQ(Shapes(chunks), (std::vector<Shape>{{1, 10}}));
  EXPECT_EQ(uint32_t{chunks[0].Records[0].Metadata.ProcessingWord}, 111u);
  EXPECT_EQ(chunks[0].Records[0].Positions, (DedupedRecordPositions{0, 1}));
}

TEST(DataChunkerTest, KeysThatDifferOnlyInTheirFirstBytesStayApart) {
  Batch<QorRecordMetadata> batch({10, 10}, {3, 3});
  batch.records[1].Key.Bytes[0] = 2;
  std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
  DataChunker(100).ChunkRecords(batch.Buffer(), batch.records, chunks);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].RecordsCount, 2u);
  EXPECT_FALSE(chunks[0].Owner->Buffer.Owns());
}

TEST(DataChunkerTest, RecordsWithoutDataAreKeptAndReachAChunk) {
  const DataChunker chunker(100);
  std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;

  // Repeated keys without data bytes: nothing to save, every record stays.
  Batch<QorRecordMetadata> empties({0, 0, 0}, {1, 1, 1});
  chunker.ChunkRecords(empties.Buffer(), empties.records, chunks);
  EXPECT_EQ(Shapes(chunks), (std::vector<Shape>{{3, 0}}));

  // Trailing records of size 0 join the last chunk instead of being dropped.
  Batch<QorRecordMetadata> trailing({100, 0, 0});
  chunker.ChunkRecords(trailing.Buffer(), trailing.records, chunks);
  EXPECT_EQ(Shapes(chunks), (std::vector<Shape>{{1, 100}, {2, 0}}));
  ExpectChunksCoverTheirRecords(chunks);
}

TEST(DataChunkerTest, EarlierChunksAreReleasedFirst) {
  const DataChunker chunker(100);
  Batch<QorRecordMetadata> first({100, 60});
  std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
  chunker.ChunkRecords(first.Buffer(), first.records, chunks);
  ASSERT_EQ(chunks.size(), 2u);
  std::weak_ptr<DedupedData<QorRecordMetadata>> earlier = chunks[0].Owner;
  auto kept = chunks[1];

  Batch<QorRecordMetadata> second({10});
  chunker.ChunkRecords(second.Buffer(), second.records, chunks);
  EXPECT_EQ(Shapes(chunks), (std::vector<Shape>{{1, 10}}));
  EXPECT_FALSE(earlier.expired()) << "a chunk held elsewhere keeps its data";
  kept = {};
  EXPECT_TRUE(earlier.expired());

  chunker.ChunkRecords(RecordDataBuffer(), std::vector<QorRecordMetadata>(), chunks);
  EXPECT_TRUE(chunks.empty());
}

TEST(DataChunkerTest, UglyRecordsAreChunkedTheSameWay) {
  Batch<QorUglyRecordMetadata> batch({60, 60, 60, 10}, {1, 2, 1, 3});
  std::vector<DedupedDataChunk<QorUglyRecordMetadata>> chunks;
  DataChunker(100).ChunkRecords(batch.Buffer(), batch.records, chunks);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Owner->Records.size(), 3u);
  EXPECT_EQ(chunks[0].Owner->Buffer.Size(), 130u);
  ExpectChunksCoverTheirRecords(chunks);
}

TEST(DataChunkerTest, RefusesRecordsLargerThanTheBuffer) {
  Batch<QorRecordMetadata> batch({60, 60}, {1, 1});
  std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
  const RecordDataBuffer shortBuffer = RecordDataBuffer::Borrow(batch.data.data(), 100);
  try {
    DataChunker(100).ChunkRecords(shortBuffer, batch.records, chunks);
    FAIL() << "expected a refusal";
  } catch (const QorMisc::ArgumentException& e) {
    EXPECT_STREQ(e.what(), "Invalid argument 'buffer'");
  }
  EXPECT_TRUE(chunks.empty());
}

// Records given by their offsets in the caller's buffer (the new records of
// a batch whose other records were found): records that follow each other
// without repeats are not copied; scattered or repeated ones are gathered in
// one copy; offsets outside the buffer are refused before anything is read.
TEST(DataChunkerTest, RecordsGivenByOffsetAreBorrowedOrGatheredOnce) {
  // Five records of 10 bytes, tags 0..4 (bytes 'a'..'e').
  const Batch<QorRecordMetadata> whole({10, 10, 10, 10, 10});
  struct Case {
    const char* name;
    std::vector<size_t> picked;  // records of `whole` handed over, in order
    bool borrowed;
  };
  const Case cases[] = {
      {"following each other", {1, 2, 3}, true},
      {"scattered", {0, 2, 4}, false},
      {"out of order", {3, 2}, false},
      {"repeated", {1, 2, 2}, false},
  };
  const DataChunker chunker(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QorRecordMetadata> records;
    std::vector<uint64_t> offsets;
    for (size_t index : c.picked) {
      records.push_back(whole.records[index]);
      offsets.push_back(index * 10);
    }
    std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
    chunker.ChunkRecords(whole.Buffer(), records, offsets, chunks);
    ASSERT_EQ(chunks.size(), 1u);
    const auto& owner = *chunks[0].Owner;
    EXPECT_EQ(owner.Buffer.Owns(), !c.borrowed);
    if (c.borrowed) {
      EXPECT_EQ(owner.Buffer.Data(), whole.data.data() + offsets[0]);
    }
    // The chunk's bytes are its distinct records' own, back to back, and
    // every position is kept.
    std::vector<uint64_t> positions;
    const uint8_t* bytes = chunks[0].Data;
    for (const auto& record : owner.Records) {
      const uint8_t tag = record.Metadata.Key.Bytes[47];
      EXPECT_TRUE(std::all_of(bytes, bytes + 10, [tag](uint8_t b) { return b == 'a' + tag; }));
      bytes += record.Metadata.DataSize;
      positions.insert(positions.end(), record.Positions.begin(), record.Positions.end());
    }
    std::sort(positions.begin(), positions.end());
    std::vector<uint64_t> all(c.picked.size());
    std::iota(all.begin(), all.end(), uint64_t{0});
    EXPECT_EQ(positions, all);
  }

  std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
  const std::vector<QorRecordMetadata> two{whole.records[0], whole.records[1]};
  EXPECT_THROW(chunker.ChunkRecords(whole.Buffer(), two, std::vector<uint64_t>{0, 41}, chunks), QorMisc::ArgumentException);
  EXPECT_THROW(chunker.ChunkRecords(whole.Buffer(), two, std::vector<uint64_t>{0}, chunks), QorMisc::ArgumentException);
  EXPECT_TRUE(chunks.empty());
}


// A gather of a MiB or more goes into a block the chunker keeps: a batch's
// block is never handed to another batch while any chunk of it lives, and is
// reused once the batch is done.
TEST(DataChunkerTest, LargeGathersReuseAKeptBlockOnlyOnceTheirBatchIsDone) {
  constexpr uint32_t kRecord = 512 * 1024;
  const DataChunker chunker(1 << 30);
  // Tags 1..3, then 4..6: record 2 repeats record 0, so 1.5 MiB are gathered.
  const Batch<QorRecordMetadata> first({kRecord, kRecord, kRecord, kRecord}, {1, 2, 1, 3});
  const Batch<QorRecordMetadata> second({kRecord, kRecord, kRecord, kRecord}, {4, 5, 4, 6});
  std::vector<DedupedDataChunk<QorRecordMetadata>> held;
  chunker.ChunkRecords(first.Buffer(), first.records, held);
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(held[0].BytesCount, 3u * kRecord);
  const uint8_t* firstBlock = held[0].Data;

  std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
  chunker.ChunkRecords(second.Buffer(), second.records, chunks);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_NE(chunks[0].Data, firstBlock);
  ExpectChunksCoverTheirRecords(chunks);
  // The held batch still reads its own bytes.
  ExpectChunksCoverTheirRecords(held);

  const uint8_t* secondBlock = chunks[0].Data;
  held.clear();
  chunks.clear();
  EXPECT_EQ(chunker.Pool().KeptBlocks(), 2u);
  chunker.ChunkRecords(second.Buffer(), second.records, chunks);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].Data == firstBlock || chunks[0].Data == secondBlock);
  EXPECT_FALSE(chunks[0].Owner->Buffer.Owns());
  ExpectChunksCoverTheirRecords(chunks);
  EXPECT_EQ(chunker.Pool().KeptBlocks(), 1u);
}


// With a scheduler, a kept block that no batch used for a whole interval is
// freed: a quiet server gives the memory back.
TEST(DataChunkerTest, KeptBlocksIdleForAnIntervalAreFreed) {
  QorTest::FakeClock clock;
  auto scheduler = std::make_shared<QorMisc::ScheduledCall>(clock);
  const DataChunker chunker(1 << 30, scheduler);
  const Batch<QorRecordMetadata> batch({1024 * 1024, 1024 * 1024, 1024 * 1024}, {1, 2, 1});
  std::vector<DedupedDataChunk<QorRecordMetadata>> chunks;
  chunker.ChunkRecords(batch.Buffer(), batch.records, chunks);
  ASSERT_EQ(chunks.size(), 1u);
  chunks.clear();
  ASSERT_EQ(chunker.Pool().KeptBlocks(), 1u);

  const int64_t interval = DataChunker::IdleReleaseIntervalMilliseconds * QorTest::FakeClock::kMs;
  // Used in the interval that just ended: kept through the first release.
  ASSERT_TRUE(clock.AdvanceAndSettle(interval));
  EXPECT_EQ(chunker.Pool().KeptBlocks(), 1u);
  ASSERT_TRUE(clock.AdvanceAndSettle(interval));
  EXPECT_EQ(chunker.Pool().KeptBlocks(), 0u);
}

}  // namespace

}  // namespace QorPipelineChunkerTest
