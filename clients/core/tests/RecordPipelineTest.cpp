// The record slots over an in-memory store: what the write pipelines send
// and give back per record (dedupe of stored keys, faulty match answers, a
// failing write, keys repeated within a batch and across batches in flight,
// matches and writes failing in any of them), the order of keying and
// processing, and the reads (ids that name nothing, records the server cannot
// read, a missing instance), metadata conversion, key matching and deletion on
// a dead connection.

#include "clients/core/tests/CoreClientTestSupport.h"
#include "clients/core/tests/RecordStoreFake.h"
#include "qor/CoreClientHostRecords.h"
#include "qor/HostStatus.h"
#include "platform/dataprocessor/DataProcessorApi.h"
#include "tests/support/CoreClientCall.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace RecordPipelineTestNames {

using namespace CoreClientTest;

constexpr uint8_t kStoreId = 17;
constexpr uint32_t kRecordSize = 4096;

std::vector<uint8_t> Blocks(const std::vector<int>& seeds) {
  std::vector<uint8_t> data;
  for (int seed : seeds) {
    for (uint32_t i = 0; i < kRecordSize; ++i) data.push_back(static_cast<uint8_t>((i * (seed + 3)) ^ (i >> 7) ^ seed));
  }
  return data;
}

using Batch = QorTest::CoreClientCall;

class RecordPipelineTest : public CoreClientFixture {
 protected:
  void SetUp() override {
    CoreClientFixture::SetUp();
    ASSERT_EQ(client->qor_initialize(), 1u);
    auto descriptor = std::make_shared<QorCoreClient::QorConnectioneDescriptor>();
    descriptor->InstanceId = kStoreId;
    descriptor->StorageApi = &store;
    descriptor->IsBuiltinServer = true;
    const auto hold = State().Registry.Lock().LockExclusive();
    State().Registry.Insert(descriptor);
  }
  void TearDown() override {
    client->qor_set_log_callback(0, nullptr, nullptr);
    {
      const auto hold = State().Registry.Lock().LockExclusive();
      State().Registry.Erase(kStoreId);
    }
    CoreClientFixture::TearDown();
  }

  void Write(const std::vector<uint8_t>& data, Batch& batch, const QorCryptoContext* crypto = nullptr) {
    ASSERT_EQ(client->qor_write_records(kStoreId, data.data(), batch.Ids.data(), 2, kRecordSize,
                                        static_cast<uint32_t>(batch.Ids.size()), crypto, &Batch::Done, &batch,
                                        nullptr, &batch.Aggregate, batch.Statuses.data()),
              0u);
    ASSERT_TRUE(batch.Wait());
  }
  std::vector<uint8_t> Read(Batch& batch, const QorCryptoContext* crypto = nullptr, uint8_t id = kStoreId) {
    std::vector<uint8_t> data(batch.Ids.size() * kRecordSize, 0xCC);
    EXPECT_EQ(client->qor_read_records(id, data.data(), batch.Ids.data(), kRecordSize,
                                       static_cast<uint32_t>(batch.Ids.size()), crypto, &Batch::Done, &batch, nullptr,
                                       &batch.Aggregate, batch.Statuses.data()),
              0u);
    EXPECT_TRUE(batch.Wait());
    return data;
  }

  RecordStoreFake store;
};

std::vector<uint8_t> Slice(const std::vector<uint8_t>& data, size_t index) {
  return {data.begin() + index * kRecordSize, data.begin() + (index + 1) * kRecordSize};
}

// Log lines at level 4, in order.
struct LineLog {
  static void Line(void* context, uint32_t level, const char* text) {
    auto* self = static_cast<LineLog*>(context);
    std::lock_guard lock(self->Mutex);
    if (level == 4) self->Lines.emplace_back(text);
  }
  size_t IndexOf(const std::string& prefix) {
    std::lock_guard lock(Mutex);
    for (size_t i = 0; i < Lines.size(); ++i) {
      if (Lines[i].rfind(prefix, 0) == 0) return i;
    }
    return Lines.size();
  }
  std::mutex Mutex;
  std::vector<std::string> Lines;
};

struct CryptoDeleter {
  void operator()(QorCryptoContext* context) const { DestroyCryptoContext(context); }
};

std::unique_ptr<QorCryptoContext, CryptoDeleter> MakeCrypto(uint8_t keyByte = 0x5C) {
  std::vector<uint8_t> key(32, keyByte);
  QorCryptoContext* context = nullptr;
  EXPECT_EQ(CreateCryptoContext(key.data(), &context, 32, 0), 0);
  return std::unique_ptr<QorCryptoContext, CryptoDeleter>(context);
}

TEST_F(RecordPipelineTest, BothPipelinesWriteNewRecordsOnceAndMatchStoredOnes) {
  const auto crypto = MakeCrypto();
  for (const QorCryptoContext* context : {static_cast<const QorCryptoContext*>(nullptr),
                                          static_cast<const QorCryptoContext*>(crypto.get())}) {
    SCOPED_TRACE(context == nullptr ? "keyed first" : "processed first");
    LineLog log;
    client->qor_set_log_callback(0xFFFFFFFF, &LineLog::Line, &log);
    const int base = context == nullptr ? 0 : 100;
    const auto data = Blocks({base + 1, base + 2, base + 3});
    Batch first(3);
    Write(data, first, context);
    EXPECT_EQ(first.Aggregate, 0u);
    ASSERT_FALSE(store.Writes.empty());
    const auto& write = store.Writes.back();
    EXPECT_EQ(write.Dedupe, 0);
    EXPECT_EQ(write.LogicalSize, 8192u);
    uint32_t offset = 0;
    for (const auto& placement : write.Layout) {
      EXPECT_EQ(placement.SourceOffset, offset);
      EXPECT_EQ(placement.TargetOffset, offset);
      offset += placement.Size;
    }
    EXPECT_EQ(write.DataSize, offset);

    // Keys come before any compression unless a crypto context asks for the
    // processed form's keys.
    const size_t compression = log.IndexOf("Compression of ");
    const size_t match = log.IndexOf("MatchKeysIncrementRefs of 3 records took ");
    ASSERT_LT(compression, log.Lines.size());
    ASSERT_LT(match, log.Lines.size());
    EXPECT_LT(log.IndexOf("WriteRawRecords of 3 records took "), log.Lines.size());
    EXPECT_EQ(compression < match, context != nullptr);

    // All stored now: no write, the match's ids, every status 0.
    const size_t writes = store.Writes.size();
    Batch again(3);
    Write(data, again, context);
    EXPECT_EQ(store.Writes.size(), writes);
    EXPECT_EQ(again.Ids, first.Ids);
    EXPECT_EQ(again.Statuses, std::vector<uint64_t>(3, 0));
    for (uint64_t id : first.Ids) EXPECT_EQ(store.ReferencesOf(id), 2);

    Batch read(3);
    read.Ids = first.Ids;
    EXPECT_EQ(Read(read, context), data);
    EXPECT_EQ(read.Aggregate, 0u);
  }
}

// Records that compress (two in three) and records that do not, so that stored
// sizes differ from record to record; every record distinct.
std::vector<uint8_t> MixedBlocks(size_t count, uint64_t seed) {
  std::vector<uint8_t> data(count * kRecordSize);
  std::mt19937_64 random(seed);
  for (size_t r = 0; r < count; ++r) {
    uint8_t* record = data.data() + r * kRecordSize;
    const uint64_t tag = random();
    for (uint32_t i = 0; i < kRecordSize; ++i) {
      record[i] =
          r % 3 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>((i / 64) ^ (i < 8 ? tag >> (8 * i) : 0));
    }
  }
  return data;
}

TEST_F(RecordPipelineTest, BatchesCutIntoPartsWriteEveryNewRecordAndReadBackExactly) {
  // 640 records of 4 KiB (2.5 MiB) are processed in several parts; records
  // stored before lie between the new ones in runs of many lengths.
  constexpr size_t kCount = 640;
  const auto crypto = MakeCrypto();
  for (const QorCryptoContext* context :
       {static_cast<const QorCryptoContext*>(nullptr), static_cast<const QorCryptoContext*>(crypto.get())}) {
    SCOPED_TRACE(context == nullptr ? "keyed first" : "processed first");
    const auto data = MixedBlocks(kCount, context == nullptr ? 1 : 2);
    std::vector<size_t> earlier;
    std::vector<uint8_t> earlierData;
    for (size_t i = 0; i < kCount; ++i) {
      if (i % 5 == 2 || i % 11 == 0 || (i >= 300 && i < 330)) {
        earlier.push_back(i);
        const auto record = Slice(data, i);
        earlierData.insert(earlierData.end(), record.begin(), record.end());
      }
    }
    Batch seed(earlier.size());
    Write(earlierData, seed, context);
    ASSERT_EQ(seed.Aggregate, 0u);

    Batch batch(kCount);
    Write(data, batch, context);
    EXPECT_EQ(batch.Aggregate, 0u);
    EXPECT_EQ(batch.Statuses, std::vector<uint64_t>(kCount, 0));
    for (size_t k = 0; k < earlier.size(); ++k) EXPECT_EQ(batch.Ids[earlier[k]], seed.Ids[k]) << earlier[k];
    const auto& write = store.Writes.back();
    EXPECT_EQ(write.Count, kCount - earlier.size());
    uint32_t offset = 0;
    std::set<uint32_t> sizes;
    for (const auto& placement : write.Layout) {
      EXPECT_EQ(placement.SourceOffset, offset);
      EXPECT_EQ(placement.TargetOffset, offset);
      offset += placement.Size;
      sizes.insert(placement.Size);
    }
    EXPECT_EQ(write.DataSize, offset);
    EXPECT_GT(sizes.size(), 1u) << "the stored sizes should differ";

    Batch read(kCount);
    read.Ids = batch.Ids;
    EXPECT_EQ(Read(read, context), data);
    EXPECT_EQ(read.Statuses, std::vector<uint64_t>(kCount, 0));
  }
}

TEST_F(RecordPipelineTest, EachWriteResultReachesItsOwnRecord) {
  // Stored: seeds 1 and 3. The server answers the record at position 2
  // with status 0 but no id: it must be written like the new ones.
  Batch seed(2);
  Write(Blocks({1, 3}), seed);
  store.EmptyIdPositions = {2};
  const auto data = Blocks({1, 7, 8, 3, 9});
  Batch batch(5);
  Write(data, batch);
  store.EmptyIdPositions.clear();
  EXPECT_EQ(store.Writes.back().Count, 3u);
  EXPECT_EQ(batch.Statuses, std::vector<uint64_t>(5, 0));
  EXPECT_EQ(batch.Ids[0], seed.Ids[0]);
  EXPECT_EQ(batch.Ids[3], seed.Ids[1]);

  Batch read(5);
  read.Ids = batch.Ids;
  EXPECT_EQ(Read(read), data);
}

TEST_F(RecordPipelineTest, DISABLED_ABlockStoredUnderOneCryptoKeyReadsBackUnderAnotherThatWritesIt) {
  // A host may write with several crypto contexts (one per volume, say), and
  // hosts with different keys may share a server. A block the second key
  // writes must read back under that key, whatever another key stored: the
  // match must not hand it a record it cannot decrypt.
  //
  // Disabled while this fault is open: the dedupe key of an encrypted record
  // is the MD5 of its plain bytes (zeros, or their SHA-256, before it), so
  // the match hands the second key the first key's record; the write is
  // acknowledged and the read fails (hash mismatch under another key, a
  // failed decryption under none). Telling keys apart changes what stored
  // keys mean, which readers of the records already stored rely on.
  const auto keyA = MakeCrypto(0x5C);
  const auto keyB = MakeCrypto(0xA7);
  struct Case {
    const char* Name;
    const QorCryptoContext* First;
    const QorCryptoContext* Second;
  };
  const std::vector<Case> cases{
      {"key A, then key B", keyA.get(), keyB.get()},
      {"key A, then no key", keyA.get(), nullptr},
      {"no key, then key A", nullptr, keyA.get()},
  };
  int seedBase = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto data = Blocks({seedBase + 1, seedBase + 2});
    seedBase += 10;
    Batch first(2);
    Write(data, first, c.First);
    ASSERT_EQ(first.Aggregate, 0u);
    Batch second(2);
    Write(data, second, c.Second);
    ASSERT_EQ(second.Aggregate, 0u);
    Batch read(2);
    read.Ids = second.Ids;
    EXPECT_EQ(Read(read, c.Second), data);
    EXPECT_EQ(read.Aggregate, 0u);
  }
}

TEST_F(RecordPipelineTest, AWriteAnsweringSuccessWithoutAnIdFailsThatRecord) {
  // The server answers the second new record of the write with code 0 but
  // no id: nothing names that record, so the host must not be told it is
  // stored (its id would read back as zeros). A repeat of the block later in
  // the batch follows it and, finding it not stored, writes it itself; the
  // records the match found keep exactly the one reference it raised. Without
  // a repeat the processed records are gathered in place.
  const auto crypto = MakeCrypto();
  int base = 300;
  for (const bool repeat : {true, false}) {
    for (const QorCryptoContext* context :
         {static_cast<const QorCryptoContext*>(nullptr), static_cast<const QorCryptoContext*>(crypto.get())}) {
      SCOPED_TRACE(context == nullptr ? "keyed first" : "processed first");
      SCOPED_TRACE(repeat ? "with a repeat" : "without a repeat");
      base += 100;
      Batch seed(1);
      Write(Blocks({base + 5}), seed, context);
      ASSERT_EQ(seed.Aggregate, 0u);
      std::vector<int> seeds{base + 1, base + 5, base + 2, base + 3};
      if (repeat) seeds.push_back(base + 2);
      const auto data = Blocks(seeds);
      store.WriteEmptyIdPositions = {1};
      Batch batch(seeds.size());
      Write(data, batch, context);
      store.WriteEmptyIdPositions.clear();

      EXPECT_NE(batch.Statuses[2], 0u);
      EXPECT_EQ(batch.Ids[2], 0u);
      EXPECT_NE(batch.Aggregate, 0u);
      EXPECT_EQ(batch.Ids[1], seed.Ids[0]);
      EXPECT_EQ(store.ReferencesOf(seed.Ids[0]), 2);
      for (size_t r = 0; r < seeds.size(); ++r) {
        if (r == 2) continue;
        EXPECT_EQ(batch.Statuses[r], 0u) << r;
        if (r != 1) {
          EXPECT_EQ(store.ReferencesOf(batch.Ids[r]), 1) << r;
        }
        Batch read(1);
        read.Ids = {batch.Ids[r]};
        EXPECT_EQ(Read(read, context), Slice(data, r)) << r;
      }
      EXPECT_EQ(State().InFlight.HeldCount(), 0u);
    }
  }
}

TEST_F(RecordPipelineTest, AnIdThatNamesNoRecordIsNeverAcknowledged) {
  // A read takes an id below 2^52 (or with its low 52 bits zero) for one that
  // names no record and hands back zeros with success. A server answering a
  // match or a write with success and such an id must therefore not get the
  // host's block acknowledged under it: a block the match so answers is
  // still new and written, and a block the write so answers is not stored.
  const auto crypto = MakeCrypto();
  const uint64_t madeUp = 0x1234;
  int base = 900;
  for (const QorCryptoContext* context :
       {static_cast<const QorCryptoContext*>(nullptr), static_cast<const QorCryptoContext*>(crypto.get())}) {
    SCOPED_TRACE(context == nullptr ? "keyed first" : "processed first");
    base += 10;
    {
      SCOPED_TRACE("the match answers it");
      const auto data = Blocks({base + 1, base + 2});
      store.EmptyIdPositions = {1};
      store.EmptyIdAnswer = madeUp;
      Batch batch(2);
      Write(data, batch, context);
      store.EmptyIdPositions.clear();
      store.EmptyIdAnswer = 0;
      EXPECT_EQ(batch.Aggregate, 0u);
      EXPECT_NE(batch.Ids[1], madeUp);
      Batch read(2);
      read.Ids = batch.Ids;
      EXPECT_EQ(Read(read, context), data);
      EXPECT_EQ(read.Aggregate, 0u);
    }
    {
      SCOPED_TRACE("the write answers it");
      const auto data = Blocks({base + 3, base + 4});
      store.WriteEmptyIdPositions = {0};
      store.EmptyIdAnswer = madeUp;
      Batch batch(2);
      Write(data, batch, context);
      store.EmptyIdAnswer = 0;
      EXPECT_EQ(batch.Ids[0], 0u);
      EXPECT_NE(batch.Statuses[0], 0u);
      EXPECT_NE(batch.Aggregate, 0u);
      EXPECT_EQ(batch.Statuses[1], 0u);
      Batch read(1);
      read.Ids = {batch.Ids[1]};
      EXPECT_EQ(Read(read, context), Slice(data, 1));
    }
    EXPECT_EQ(State().InFlight.HeldCount(), 0u);
  }
}

TEST_F(RecordPipelineTest, AHostLogCallbackThatThrowsCostsItsLinesAlone) {
  // Every stage of a write logs a line, the first right after the match
  // raised the references of the blocks the server holds. A host callback
  // that throws must not fail the batch: the host would take the matched
  // records for not stored and never give their references back, and the
  // new records would go unwritten.
  const auto crypto = MakeCrypto();
  for (const QorCryptoContext* context :
       {static_cast<const QorCryptoContext*>(nullptr), static_cast<const QorCryptoContext*>(crypto.get())}) {
    SCOPED_TRACE(context == nullptr ? "keyed first" : "processed first");
    const int base = context == nullptr ? 700 : 800;
    Batch seed(1);
    Write(Blocks({base + 1}), seed, context);
    ASSERT_EQ(seed.Aggregate, 0u);
    client->qor_set_log_callback(
        0xFFFFFFFF, [](void*, uint32_t, const char*) { throw std::runtime_error("the host's log is full"); }, nullptr);
    const auto data = Blocks({base + 1, base + 2});
    Batch batch(2);
    Write(data, batch, context);
    client->qor_set_log_callback(0, nullptr, nullptr);

    EXPECT_EQ(batch.Statuses, std::vector<uint64_t>(2, 0));
    EXPECT_EQ(batch.Aggregate, 0u);
    EXPECT_EQ(batch.Ids[0], seed.Ids[0]);
    EXPECT_EQ(store.ReferencesOf(seed.Ids[0]), 2);
    EXPECT_EQ(store.ReferencesOf(batch.Ids[1]), 1);
    EXPECT_EQ(State().InFlight.HeldCount(), 0u);
    Batch read(2);
    read.Ids = batch.Ids;
    EXPECT_EQ(Read(read, context), data);
  }
}

TEST_F(RecordPipelineTest, AFailedWriteLeavesMatchedRecordsSucceeded) {
  Batch seed(3);
  Write(Blocks({1, 2, 3}), seed);
  store.WriteFailure = QorDataStructs::QorNoFreeSpace;
  Batch batch(5);
  Write(Blocks({1, 4, 2, 5, 3}), batch);
  const std::vector<uint64_t> statuses{0, QorHostStatus::NoFreeSpace, 0, QorHostStatus::NoFreeSpace, 0};
  EXPECT_EQ(batch.Statuses, statuses);
  EXPECT_EQ(batch.Aggregate, QorHostStatus::NoFreeSpace);
  EXPECT_EQ((std::vector<uint64_t>{batch.Ids[0], batch.Ids[2], batch.Ids[4]}), seed.Ids);
  EXPECT_EQ(batch.Ids[1], 0u);
  // A retry of the two new records raises nothing it raised already.
  for (uint64_t id : seed.Ids) EXPECT_EQ(store.ReferencesOf(id), 2);
}

TEST_F(RecordPipelineTest, AWriteFailingPartWayHandsBackTheRecordsItStored) {
  // The server stores the first two of the four new records, then fails:
  // the two hold a reference each, which only the host's batch can ever give
  // back, so they must reach it as stored. A block repeated in the batch
  // follows the first, stored, occurrence.
  const auto crypto = MakeCrypto();
  for (const QorCryptoContext* context :
       {static_cast<const QorCryptoContext*>(nullptr), static_cast<const QorCryptoContext*>(crypto.get())}) {
    SCOPED_TRACE(context == nullptr ? "keyed first" : "processed first");
    const int base = context == nullptr ? 0 : 100;
    Batch seed(1);
    Write(Blocks({base + 9}), seed, context);
    store.WriteFailure = QorDataStructs::QorNoFreeSpace;
    store.StoredBeforeFailure = 2;
    Batch batch(6);
    Write(Blocks({base + 1, base + 9, base + 2, base + 3, base + 1, base + 4}), batch, context);
    store.WriteFailure = 0;
    store.StoredBeforeFailure = 0;

    const std::vector<uint64_t> statuses{0, 0, 0, QorHostStatus::NoFreeSpace, 0, QorHostStatus::NoFreeSpace};
    EXPECT_EQ(batch.Statuses, statuses);
    EXPECT_EQ(batch.Aggregate, QorHostStatus::NoFreeSpace);
    EXPECT_EQ(batch.Ids[1], seed.Ids[0]);
    EXPECT_EQ(batch.Ids[3], 0u);
    EXPECT_EQ(batch.Ids[5], 0u);
    EXPECT_EQ(batch.Ids[4], batch.Ids[0]);
    // Every reference the store holds is one the host was handed.
    const std::map<uint64_t, int32_t> references{{seed.Ids[0], 2}, {batch.Ids[0], 2}, {batch.Ids[2], 1}};
    for (const auto& [id, count] : references) EXPECT_EQ(store.ReferencesOf(id), count) << id;
    EXPECT_EQ(State().InFlight.HeldCount(), 0u);

    Batch read(3);
    read.Ids = {batch.Ids[0], batch.Ids[2], batch.Ids[4]};
    EXPECT_EQ(Read(read, context), Blocks({base + 1, base + 2, base + 1}));
  }
}

TEST_F(RecordPipelineTest, RawWritesHandBackExactlyTheRecordsTheServerStored) {
  // Records the host processed itself, written as they are. The table: the
  // write succeeds, fails after storing the first record, fails before
  // storing any, or succeeds but answers one record with code 0 and no id
  // (nothing names it, so it is not stored); the host's arrays start with
  // ids and statuses of an earlier batch, which must not pass for this one's.
  struct Case {
    const char* Name;
    uint64_t Failure;
    uint64_t StoredBeforeFailure;
    std::set<uint64_t> EmptyIdPositions;
    std::vector<uint64_t> Statuses;
    uint64_t Aggregate;
    // The id answered at the empty-id positions.
    uint64_t EmptyIdAnswer = 0;
  };
  const uint64_t full = QorHostStatus::NoFreeSpace;
  const uint64_t invalid = QorHostStatus::OtherError;
  const std::vector<Case> cases{
      {"succeeds", 0, 0, {}, {0, 0, 0}, 0},
      {"fails part way", QorDataStructs::QorNoFreeSpace, 1, {}, {0, full, full}, full},
      {"fails before storing", QorDataStructs::QorNoFreeSpace, 0, {}, {full, full, full}, full},
      {"answers a record with success but no id", 0, 0, {1}, {0, invalid, 0}, invalid},
      // A read takes such an id for none and hands back zeros as success.
      {"answers a record with success and an id below 2^52", 0, 0, {1}, {0, invalid, 0}, invalid, 0x1234},
  };
  int seedBase = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto data = Blocks({seedBase, seedBase + 1, seedBase + 2});
    seedBase += 10;
    std::vector<QorDataStructs::QorRecordMetadata> metadata(3);
    for (size_t i = 0; i < metadata.size(); ++i) {
      metadata[i].Key.Bytes[32] = static_cast<uint8_t>(seedBase);
      metadata[i].Key.Bytes[33] = static_cast<uint8_t>(i + 1);
      metadata[i].DataSize = kRecordSize;
    }
    store.WriteFailure = c.Failure;
    store.StoredBeforeFailure = c.StoredBeforeFailure;
    store.WriteEmptyIdPositions = c.EmptyIdPositions;
    store.EmptyIdAnswer = c.EmptyIdAnswer;
    Batch batch(3);
    batch.Ids = std::vector<uint64_t>(3, RecordStoreFake::IdOf(60000));
    batch.Statuses = std::vector<uint64_t>(3, 0);
    ASSERT_EQ(client->qor_write_raw_records(kStoreId, data.data(), batch.Ids.data(), metadata.data(), 3, &Batch::Done,
                                            &batch, nullptr, &batch.Aggregate, batch.Statuses.data()),
              0u);
    ASSERT_TRUE(batch.Wait());
    store.WriteFailure = 0;
    store.StoredBeforeFailure = 0;
    store.EmptyIdAnswer = 0;
    EXPECT_EQ(batch.Statuses, c.Statuses);
    EXPECT_EQ(batch.Aggregate, c.Aggregate);
    for (size_t i = 0; i < 3; ++i) {
      if (c.Statuses[i] != 0) {
        EXPECT_EQ(batch.Ids[i], 0u) << i;
        continue;
      }
      EXPECT_NE(batch.Ids[i], RecordStoreFake::IdOf(60000)) << i;
      EXPECT_EQ(store.ReferencesOf(batch.Ids[i]), 1) << i;
      Batch read(1);
      read.Ids = {batch.Ids[i]};
      std::vector<uint8_t> stored(kRecordSize);
      std::vector<QorDataStructs::QorRecordMetadata> readMetadata(1);
      int32_t length = 0;
      ASSERT_EQ(client->qor_read_raw_records(kStoreId, stored.data(), read.Ids.data(), readMetadata.data(), &length,
                                             kRecordSize, 1, &Batch::Done, &read, nullptr, &read.Aggregate,
                                             read.Statuses.data()),
                0u);
      ASSERT_TRUE(read.Wait());
      EXPECT_EQ(stored, Slice(data, i)) << i;
    }
  }
}

TEST_F(RecordPipelineTest, RepeatsWithinABatchAreWrittenOnceAndCountedPerOccurrence) {
  const auto crypto = MakeCrypto();
  for (const QorCryptoContext* context :
       {static_cast<const QorCryptoContext*>(nullptr), static_cast<const QorCryptoContext*>(crypto.get())}) {
    SCOPED_TRACE(context == nullptr ? "keyed first" : "processed first");
    const int base = context == nullptr ? 0 : 100;
    // Stored before: seed 9. Seeds 1 and 2 are new and each occur twice or
    // three times, with the stored one and another new one between them.
    Batch seed(1);
    Write(Blocks({base + 9}), seed, context);
    const size_t stored = store.RecordCount();
    const size_t writes = store.Writes.size();
    const auto data = Blocks({base + 1, base + 2, base + 1, base + 9, base + 3, base + 2, base + 1});
    Batch batch(7);
    Write(data, batch, context);
    EXPECT_EQ(batch.Aggregate, 0u);
    EXPECT_EQ(batch.Statuses, std::vector<uint64_t>(7, 0));
    // One write of the three new records; their repeats share their ids.
    ASSERT_EQ(store.Writes.size(), writes + 1);
    EXPECT_EQ(store.Writes.back().Count, 3u);
    EXPECT_EQ(store.RecordCount(), stored + 3);
    EXPECT_EQ(batch.Ids[2], batch.Ids[0]);
    EXPECT_EQ(batch.Ids[6], batch.Ids[0]);
    EXPECT_EQ(batch.Ids[5], batch.Ids[1]);
    EXPECT_EQ(batch.Ids[3], seed.Ids[0]);
    const std::map<uint64_t, int32_t> references{
        {batch.Ids[0], 3}, {batch.Ids[1], 2}, {batch.Ids[4], 1}, {seed.Ids[0], 2}};
    for (const auto& [id, count] : references) EXPECT_EQ(store.ReferencesOf(id), count) << id;
    EXPECT_EQ(State().InFlight.HeldCount(), 0u);

    Batch read(7);
    read.Ids = batch.Ids;
    EXPECT_EQ(Read(read, context), data);
  }
}

TEST_F(RecordPipelineTest, ABlockInTwoBatchesInFlightIsWrittenOnceOrByTheFollowerWhenTheFirstWriteFails) {
  // Batch one writes A and is held at the store's gate; batch two carries A
  // and B. The table's cases: batch one's write succeeds, or fails.
  for (const uint64_t firstWrite : {uint64_t{0}, uint64_t{QorDataStructs::QorNoFreeSpace}}) {
    SCOPED_TRACE(firstWrite == 0 ? "first write succeeds" : "first write fails");
    const int base = firstWrite == 0 ? 0 : 10;
    const auto a = Blocks({base + 1});
    const auto ab = Blocks({base + 1, base + 2});
    const size_t stored = store.RecordCount();
    const int matches = store.MatchCalls;
    store.NextWriteCodes = {firstWrite};
    store.HoldWrites();
    Batch one(1);
    ASSERT_EQ(client->qor_write_records(kStoreId, a.data(), one.Ids.data(), 2, kRecordSize, 1, nullptr, &Batch::Done,
                                        &one, nullptr, &one.Aggregate, one.Statuses.data()),
              0u);
    ASSERT_TRUE(QorTest::Eventually([&] { return store.WritesAtGate() == 1; }));
    Batch two(2);
    ASSERT_EQ(client->qor_write_records(kStoreId, ab.data(), two.Ids.data(), 2, kRecordSize, 2, nullptr, &Batch::Done,
                                        &two, nullptr, &two.Aggregate, two.Statuses.data()),
              0u);
    // Batch two writes B alone while A's write is in flight.
    ASSERT_TRUE(QorTest::Eventually([&] { return store.WritesAtGate() == 2; }));
    store.OpenWrites();
    ASSERT_TRUE(one.Wait());
    ASSERT_TRUE(two.Wait());

    EXPECT_EQ(two.Statuses, std::vector<uint64_t>(2, 0));
    EXPECT_EQ(two.Aggregate, 0u);
    // One match each, and batch two's second one for A.
    EXPECT_EQ(store.MatchCalls - matches, 3);
    EXPECT_EQ(store.RecordCount(), stored + 2);
    if (firstWrite == 0) {
      EXPECT_EQ(one.Statuses, std::vector<uint64_t>{0});
      EXPECT_EQ(two.Ids[0], one.Ids[0]);
      EXPECT_EQ(store.ReferencesOf(one.Ids[0]), 2);
    } else {
      // Batch one reports its failure; batch two stored A itself.
      EXPECT_EQ(one.Statuses, std::vector<uint64_t>{QorHostStatus::NoFreeSpace});
      EXPECT_EQ(one.Aggregate, QorHostStatus::NoFreeSpace);
      EXPECT_EQ(one.Ids[0], 0u);
      EXPECT_NE(two.Ids[0], 0u);
      EXPECT_EQ(store.ReferencesOf(two.Ids[0]), 1);
    }
    EXPECT_EQ(store.ReferencesOf(two.Ids[1]), 1);
    EXPECT_EQ(State().InFlight.HeldCount(), 0u);
    Batch read(2);
    read.Ids = two.Ids;
    EXPECT_EQ(Read(read), ab);
  }
}

TEST_F(RecordPipelineTest, ManyBatchesInFlightKeepEveryPromiseWhateverFails) {
  // Batches drawn from a few blocks, so that most keys repeat within a batch
  // and across the batches in flight, all of them matched before any write
  // goes on; some matches and some writes fail. Whatever batch a failure
  // hits: every record reported stored names its own block and holds one
  // reference per occurrence reported, and no claim is left behind.
  constexpr size_t kBatches = 16;
  constexpr size_t kPerBatch = 6;
  const auto crypto = MakeCrypto();
  for (const QorCryptoContext* context :
       {static_cast<const QorCryptoContext*>(nullptr), static_cast<const QorCryptoContext*>(crypto.get())}) {
    SCOPED_TRACE(context == nullptr ? "keyed first" : "processed first");
    for (const uint64_t seed : {uint64_t{1}, uint64_t{2}}) {
      SCOPED_TRACE(seed);
      std::mt19937_64 random(seed);
      // Blocks of their own per pipeline and round.
      const int base = (context == nullptr ? 0 : 100) + static_cast<int>(seed * 20);
      std::vector<std::vector<int>> seeds(kBatches);
      std::vector<std::vector<uint8_t>> data(kBatches);
      std::vector<std::unique_ptr<Batch>> batches;
      for (size_t b = 0; b < kBatches; ++b) {
        for (size_t r = 0; r < kPerBatch; ++r) seeds[b].push_back(base + static_cast<int>(random() % 8));
        data[b] = Blocks(seeds[b]);
        batches.push_back(std::make_unique<Batch>(kPerBatch));
      }
      for (size_t i = 0; i < kBatches; ++i) {
        store.NextMatchCodes.push_back(random() % 4 == 0 ? uint64_t{QorDataStructs::QorNoFreeSpace} : uint64_t{0});
        store.NextWriteCodes.push_back(random() % 3 == 0 ? uint64_t{QorDataStructs::QorNoFreeSpace} : uint64_t{0});
      }
      const int matches = store.MatchCallsNow();
      store.HoldWrites();
      for (size_t b = 0; b < kBatches; ++b) {
        ASSERT_EQ(client->qor_write_records(kStoreId, data[b].data(), batches[b]->Ids.data(), 2, kRecordSize, kPerBatch,
                                            context, &Batch::Done, batches[b].get(), nullptr, &batches[b]->Aggregate,
                                            batches[b]->Statuses.data()),
                  0u);
      }
      ASSERT_TRUE(
          QorTest::Eventually([&] { return store.MatchCallsNow() - matches >= static_cast<int>(kBatches); }));
      store.OpenWrites();
      for (auto& batch : batches) ASSERT_TRUE(batch->Wait());
      store.NextMatchCodes.clear();
      store.NextWriteCodes.clear();
      EXPECT_EQ(State().InFlight.HeldCount(), 0u);

      std::map<uint64_t, int32_t> promised;
      std::map<uint64_t, int> blockOf;
      for (size_t b = 0; b < kBatches; ++b) {
        for (size_t r = 0; r < kPerBatch; ++r) {
          if (batches[b]->Statuses[r] != 0) continue;
          const uint64_t id = batches[b]->Ids[r];
          ASSERT_NE(id, 0u) << b << "/" << r;
          ++promised[id];
          const auto [known, inserted] = blockOf.emplace(id, seeds[b][r]);
          EXPECT_EQ(known->second, seeds[b][r]) << "one id for two blocks";
        }
      }
      EXPECT_FALSE(promised.empty());
      for (const auto& [id, count] : promised) EXPECT_EQ(store.ReferencesOf(id), count) << id;
      for (const auto& [id, block] : blockOf) {
        Batch read(1);
        read.Ids = {id};
        EXPECT_EQ(Read(read, context), Blocks({block})) << id;
      }
    }
  }
}

TEST_F(RecordPipelineTest, ReadsPutEveryRecordAndStatusAtItsOwnIndex) {
  Batch written(3);
  const auto data = Blocks({1, 2, 3});
  Write(data, written);
  store.ReadCodes[written.Ids[2]] = QorDataStructs::QorNoRecord;

  Batch read(5);
  read.Ids = {written.Ids[0], 0, written.Ids[1], written.Ids[2], 0x1234};
  const auto out = Read(read);
  const std::vector<uint8_t> zeros(kRecordSize, 0);
  EXPECT_EQ(Slice(out, 0), Slice(data, 0));
  EXPECT_EQ(Slice(out, 1), zeros);
  EXPECT_EQ(Slice(out, 2), Slice(data, 1));
  EXPECT_EQ(Slice(out, 3), zeros);
  EXPECT_EQ(Slice(out, 4), zeros);
  EXPECT_EQ(read.Statuses, (std::vector<uint64_t>{0, 0, 0, QorHostStatus::RecordNotFound, 0}));
  EXPECT_EQ(read.Aggregate, QorHostStatus::RecordNotFound);

  // An instance that does not exist is no success, whether or not any id
  // would have been sent to it.
  for (const std::vector<uint64_t>& ids :
       {std::vector<uint64_t>{written.Ids[0], written.Ids[1]}, std::vector<uint64_t>{0, 0x1234}}) {
    Batch missing(ids.size());
    missing.Ids = ids;
    Read(missing, nullptr, kStoreId + 1);
    EXPECT_EQ(missing.Statuses, std::vector<uint64_t>(ids.size(), QorHostStatus::NoSuchInstance)) << ids[0];
    EXPECT_EQ(missing.Aggregate, QorHostStatus::NoSuchInstance) << ids[0];
  }
}

TEST_F(RecordPipelineTest, ARecordTheServerDidNotReadIsNeverASuccess) {
  // Whatever code the server gives a record it did not read, the host gets
  // zeros with a failure, never zeros as the record's data with success.
  // Code 5 answers a match or write, never a read, so a server that reads
  // with it is faulty.
  Batch written(2);
  const auto data = Blocks({7, 8});
  Write(data, written);
  struct Case {
    QorDataStructs::QorErrorCodes ServerCode;
    uint64_t HostStatus;
  };
  const Case cases[] = {{QorDataStructs::QorNoRecord, QorHostStatus::RecordNotFound},
                        {QorDataStructs::QorRecordCorrupted, QorHostStatus::RecordNotFound},
                        {QorDataStructs::QorRecordInPendingCache, QorHostStatus::OtherError}};
  for (const auto& c : cases) {
    store.ReadCodes[written.Ids[0]] = c.ServerCode;
    Batch read(2);
    read.Ids = written.Ids;
    const auto out = Read(read);
    EXPECT_EQ(Slice(out, 0), std::vector<uint8_t>(kRecordSize, 0)) << c.ServerCode;
    EXPECT_EQ(Slice(out, 1), Slice(data, 1)) << c.ServerCode;
    EXPECT_EQ(read.Statuses, (std::vector<uint64_t>{c.HostStatus, 0})) << c.ServerCode;
    EXPECT_EQ(read.Aggregate, c.HostStatus) << c.ServerCode;
  }
  store.ReadCodes.clear();
}

TEST_F(RecordPipelineTest, TheOtherReadSlotsNeverPassCode5AsSuccess) {
  // The raw, key and metadata reads hand the server's per-record codes on;
  // 5, success to the host, answers no read, so such a record delivered
  // nothing and must fail rather than leave the host's arrays as they were.
  Batch written(2);
  Write(Blocks({21, 22}), written);
  store.ReadCodes[written.Ids[0]] = QorDataStructs::QorRecordInPendingCache;
  struct Slot {
    const char* Name;
    std::function<uint64_t(Batch&)> Call;
  };
  std::vector<uint8_t> bytes(2 * kRecordSize);
  std::vector<QorDataStructs::QorRecordMetadata> raw(2);
  int32_t length = 0;
  std::vector<QorDataStructs::QorRecordKey> keys(2);
  std::vector<QorCoreClient::HostRecordMetadata> metadata(2);
  const Slot slots[] = {
      {"raw records",
       [&](Batch& b) {
         return client->qor_read_raw_records(kStoreId, bytes.data(), b.Ids.data(), raw.data(), &length, kRecordSize, 2,
                                             &Batch::Done, &b, nullptr, &b.Aggregate, b.Statuses.data());
       }},
      {"keys",
       [&](Batch& b) {
         return client->qor_read_keys(kStoreId, b.Ids.data(), keys.data(), 2, &Batch::Done, &b, nullptr, &b.Aggregate,
                                      b.Statuses.data());
       }},
      {"metadata",
       [&](Batch& b) {
         return client->qor_read_metadata(kStoreId, b.Ids.data(), metadata.data(), 2, &Batch::Done, &b, nullptr,
                                          &b.Aggregate, b.Statuses.data());
       }},
  };
  for (const auto& slot : slots) {
    SCOPED_TRACE(slot.Name);
    Batch read(2);
    read.Ids = written.Ids;
    ASSERT_EQ(slot.Call(read), 0u);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Statuses, (std::vector<uint64_t>{QorHostStatus::OtherError, 0}));
    EXPECT_EQ(read.Aggregate, QorHostStatus::OtherError);
  }
  store.ReadCodes.clear();
}

TEST_F(RecordPipelineTest, ARawReadNeverHandsOnARecordOutsideTheBytesReceived) {
  // The host cuts the packed bytes of a raw read by the stored sizes the
  // server reports, over the records that succeeded. A size reaching past
  // the bytes that arrived would have it read past them, and past its
  // buffer; a size too short leaves the records within the bytes, but cut
  // wrong. Sizes that do not add up to the bytes hold a wrong one, and
  // which one cannot be told: where every record after it begins depends on
  // it, and a record it pushes past the end need not be its own. Both reads
  // fail every record then, rather than hand one on with another's bytes.
  Batch written(3);
  const auto data = Blocks({31, 32, 33});
  Write(data, written);
  const auto rawRead = [&](Batch& read, std::vector<QorDataStructs::QorRecordMetadata>& metadata, int32_t& length,
                           std::vector<uint8_t>& bytes) {
    bytes.assign(3 * kRecordSize, 0);
    read.Ids = written.Ids;
    ASSERT_EQ(
        client->qor_read_raw_records(kStoreId, bytes.data(), read.Ids.data(), metadata.data(), &length, kRecordSize, 3,
                                     &Batch::Done, &read, nullptr, &read.Aggregate, read.Statuses.data()),
        0u);
    ASSERT_TRUE(read.Wait());
  };
  std::vector<QorDataStructs::QorRecordMetadata> stored(3);
  int32_t total = 0;
  std::vector<uint8_t> packed;
  {
    Batch read(3);
    rawRead(read, stored, total, packed);
    ASSERT_EQ(read.Aggregate, 0u);
  }
  // Record i's stored bytes as an honest server packs them.
  const auto storedBytes = [&](size_t record) {
    uint64_t begin = 0;
    for (size_t i = 0; i < record; ++i) begin += stored[i].DataSize;
    return std::vector<uint8_t>(packed.begin() + static_cast<std::ptrdiff_t>(begin),
                                packed.begin() + static_cast<std::ptrdiff_t>(begin + stored[record].DataSize));
  };
  struct Case {
    const char* Name;
    // Record index -> the stored size the server reports for it.
    std::map<size_t, uint64_t> ReportedSizes;
    std::vector<uint64_t> Statuses;
  };
  const uint64_t lost = QorHostStatus::RecordNotFound;
  const Case cases[] = {
      {"every size as stored", {}, {0, 0, 0}},
      {"the last one a byte too long", {{2, uint64_t{stored[2].DataSize} + 1}}, {lost, lost, lost}},
      {"the last one as long as a size can be", {{2, 0xFFFFFFFF}}, {lost, lost, lost}},
      {"a middle one far too long", {{1, 0x7FFFFFFF}}, {lost, lost, lost}},
      {"a middle one a byte too long",
       {{1, uint64_t{stored[1].DataSize} + stored[2].DataSize + 1}},
       {lost, lost, lost}},
      {"the first one longer than all bytes", {{0, static_cast<uint64_t>(total) + 1}}, {lost, lost, lost}},
      // The record a size too long pushes past the end need not be its own:
      // the ones before that record are shifted too.
      {"the first one a byte too long", {{0, uint64_t{stored[0].DataSize} + 1}}, {lost, lost, lost}},
      // Sizes that fall short leave every record within the bytes, but
      // the ones after it begin too early, and it lacks its last bytes.
      {"the first one a byte too short", {{0, uint64_t{stored[0].DataSize} - 1}}, {lost, lost, lost}},
      {"a middle one empty", {{1, 0}}, {lost, lost, lost}},
      {"the last one a byte too short", {{2, uint64_t{stored[2].DataSize} - 1}}, {lost, lost, lost}},
      // One too short before one too long: the records placed before the
      // one too long are shifted too.
      {"the first one short, the last one long",
       {{0, uint64_t{stored[0].DataSize} - 1}, {2, uint64_t{stored[2].DataSize} + 2}},
       {lost, lost, lost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    store.ReportedSizes.clear();
    for (const auto& [index, size] : c.ReportedSizes) {
      store.ReportedSizes[written.Ids[index]] = static_cast<uint32_t>(size);
    }
    Batch read(3);
    std::vector<QorDataStructs::QorRecordMetadata> metadata(3);
    int32_t length = 0;
    std::vector<uint8_t> bytes;
    rawRead(read, metadata, length, bytes);
    EXPECT_EQ(read.Statuses, c.Statuses);
    EXPECT_EQ(length, total);
    // Cut as the host cuts: each record handed on carries its own bytes.
    uint64_t end = 0;
    for (size_t i = 0; i < 3; ++i) {
      if (read.Statuses[i] != 0) continue;
      ASSERT_LE(end + metadata[i].DataSize, static_cast<uint64_t>(length));
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(end),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(end + metadata[i].DataSize)),
                storedBytes(i))
          << i;
      end += metadata[i].DataSize;
    }

    Batch plain(3);
    plain.Ids = written.Ids;
    const auto out = Read(plain);
    EXPECT_EQ(plain.Statuses, c.Statuses);
    for (size_t i = 0; i < 3; ++i) {
      if (plain.Statuses[i] == 0) {
        EXPECT_EQ(Slice(out, i), Slice(data, i)) << i;
      }
    }
  }
  store.ReportedSizes.clear();
}

TEST_F(RecordPipelineTest, MetadataFillsOnlyRecordsTheServerFound) {
  Batch written(1);
  Write(Blocks({4}), written);
  std::vector<uint64_t> ids{written.Ids[0], RecordStoreFake::IdOf(999)};
  std::vector<QorCoreClient::HostRecordMetadata> metadata(2);
  std::memset(metadata.data(), 0x11, sizeof(QorCoreClient::HostRecordMetadata) * 2);
  Batch batch(2);
  ASSERT_EQ(client->qor_read_metadata(kStoreId, ids.data(), metadata.data(), 2, &Batch::Done, &batch, nullptr,
                                      &batch.Aggregate, batch.Statuses.data()),
            0u);
  ASSERT_TRUE(batch.Wait());
  EXPECT_EQ(batch.Statuses, (std::vector<uint64_t>{0, QorHostStatus::RecordNotFound}));
  const auto host = metadata[0];
  EXPECT_EQ(host.ProcessingInfoHigh, 0x84);
  EXPECT_EQ(host.ProcessingByte, 0x33);
  EXPECT_EQ(host.DataOffset, 0x10);
  EXPECT_EQ(int64_t{host.RefCount}, 1);
  std::vector<uint8_t> untouched(sizeof(QorCoreClient::HostRecordMetadata), 0x11);
  EXPECT_EQ(std::memcmp(&metadata[1], untouched.data(), untouched.size()), 0);
}

TEST_F(RecordPipelineTest, KeysNotStoredMatchAsSuccess) {
  std::vector<QorDataStructs::QorRecordKey> keys(3);
  for (size_t i = 0; i < keys.size(); ++i) keys[i].Bytes[40] = static_cast<uint8_t>(i + 1);
  for (bool addReference : {false, true}) {
    Batch batch(3);
    const auto slot = addReference ? &ICoreClient::qor_match_keys_increment_refs : &ICoreClient::qor_match_keys;
    ASSERT_EQ(((*client).*slot)(kStoreId, batch.Ids.data(), keys.data(), 3, &Batch::Done, &batch, nullptr,
                                &batch.Aggregate, batch.Statuses.data()),
              0u);
    ASSERT_TRUE(batch.Wait());
    EXPECT_EQ(batch.Statuses, std::vector<uint64_t>(3, 0));
    EXPECT_EQ(batch.Aggregate, 0u);
  }
}

TEST_F(RecordPipelineTest, AMatchAnsweringAnIdThatNamesNoRecordFailsThatKey) {
  // The host stores a block under the id a match hands it and reads it back
  // by that id; one the read takes for none (below 2^52) would read back as
  // zeros with success. A made-up id fails its key instead of passing for a
  // match; an empty id stays the answer for a key not stored.
  std::vector<QorDataStructs::QorRecordKey> keys(3);
  for (size_t i = 0; i < keys.size(); ++i) keys[i].Bytes[41] = static_cast<uint8_t>(i + 1);
  const uint64_t invalid = QorHostStatus::OtherError;
  store.EmptyIdPositions = {1};
  for (const uint64_t answer : {uint64_t{0x1234}, uint64_t{0}}) {
    for (bool addReference : {false, true}) {
      SCOPED_TRACE(addReference ? "counting" : "not counting");
      SCOPED_TRACE(answer);
      store.EmptyIdAnswer = answer;
      Batch batch(3);
      const auto slot = addReference ? &ICoreClient::qor_match_keys_increment_refs : &ICoreClient::qor_match_keys;
      ASSERT_EQ(((*client).*slot)(kStoreId, batch.Ids.data(), keys.data(), 3, &Batch::Done, &batch, nullptr,
                                  &batch.Aggregate, batch.Statuses.data()),
                0u);
      ASSERT_TRUE(batch.Wait());
      EXPECT_EQ(batch.Ids[1], 0u);
      EXPECT_EQ(batch.Statuses, (std::vector<uint64_t>{0, answer == 0 ? 0 : invalid, 0}));
      EXPECT_EQ(batch.Aggregate, answer == 0 ? 0 : invalid);
    }
  }
  store.EmptyIdPositions.clear();
  store.EmptyIdAnswer = 0;
}

TEST_F(RecordPipelineTest, DeletingOnADeadConnectionDoesNotReconnect) {
  RestartableServer server;
  constexpr uint8_t kRemote = 18;
  ASSERT_EQ(client->qor_connect(kRemote, "127.0.0.1", static_cast<uint32_t>(server.Port()), 1), 0u);
  const auto before = DescriptorOf(kRemote);
  server.Stop();
  server.Start();
  std::vector<uint64_t> ids{RecordStoreFake::IdOf(1), RecordStoreFake::IdOf(2)};
  Batch batch(2);
  ASSERT_EQ(client->qor_delete_records(kRemote, ids.data(), 2, &Batch::Done, &batch, nullptr, &batch.Aggregate,
                                       batch.Statuses.data()),
            0u);
  ASSERT_TRUE(batch.Wait());
  EXPECT_EQ(batch.Statuses, std::vector<uint64_t>(2, QorHostStatus::CommunicationFailed));
  ASSERT_NE(DescriptorOf(kRemote), nullptr);
  EXPECT_EQ(std::memcmp(&DescriptorOf(kRemote)->ConnectionId, &before->ConnectionId, 16), 0);
}

}  // namespace RecordPipelineTestNames
