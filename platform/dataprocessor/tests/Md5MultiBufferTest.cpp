// MD5 in SIMD lanes: every instruction set this CPU has gives, in every lane,
// the digest OpenSSL gives for that lane's message, over the lengths where
// MD5's padding changes shape (one or two final blocks), lengths of many
// blocks, every count of busy lanes and starts at any byte. The dedupe keys
// of runs of records (lanes in groups, the rest one by one), and the keys a
// write puts into the metadata (plain or encrypted, the MD5 being the
// cipher's counter block), match OpenSSL's for every count around the lane
// widths.

#include "platform/dataprocessor/DataProcessorApi.h"
#include "platform/dataprocessor/RecordKey.h"
#include "platform/dataprocessor/RecordMetadata.h"
#include "platform/dataprocessor/detail/Md5MultiBuffer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Md5MultiBufferTestNames {

using DataProcessorDetail::Md5MultiBuffer;
using Digest = std::array<uint8_t, 16>;

Digest OpenSslMd5(const uint8_t* data, size_t size) {
  Digest digest{};
  unsigned length = 0;
  EXPECT_EQ(EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr), 1);
  return digest;
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

const char* Name(Md5MultiBuffer::Isa isa) {
  switch (isa) {
    case Md5MultiBuffer::Isa::kAvx512:
      return "AVX-512";
    case Md5MultiBuffer::Isa::kAvx2:
      return "AVX2";
    default:
      return "none";
  }
}

// The vector paths this CPU can run; empty on a CPU with neither.
std::vector<Md5MultiBuffer::Isa> VectorPaths() {
  std::vector<Md5MultiBuffer::Isa> paths;
  for (auto isa : {Md5MultiBuffer::Isa::kAvx2, Md5MultiBuffer::Isa::kAvx512}) {
    if (Md5MultiBuffer::CpuHas(isa)) paths.push_back(isa);
  }
  return paths;
}

// Hashes `count` messages of `size` bytes, message i starting (i * 7 + shift)
// % 64 bytes into its own random buffer, and checks each against OpenSSL.
void ExpectEveryLaneMatches(const Md5MultiBuffer& md5, size_t count, size_t size, size_t shift, uint32_t seed) {
  std::vector<std::vector<uint8_t>> buffers;
  const uint8_t* messages[Md5MultiBuffer::kMaxLanes] = {};
  for (size_t i = 0; i < count; ++i) {
    const size_t start = (i * 7 + shift) % 64;
    buffers.push_back(RandomBytes(start + size, seed * 131 + static_cast<uint32_t>(i)));
    // Stop exactly at the message's end so that a read past it is caught.
    buffers.back().shrink_to_fit();
    messages[i] = buffers.back().data() + start;
  }
  uint8_t digests[Md5MultiBuffer::kMaxLanes][16] = {};
  md5.Hash(messages, count, size, digests);
  for (size_t i = 0; i < count; ++i) {
    Digest got{};
    std::copy(std::begin(digests[i]), std::end(digests[i]), got.begin());
    EXPECT_EQ(got, OpenSslMd5(messages[i], size))
        << Name(md5.Selected()) << ": lane " << i << " of " << count << ", " << size << " bytes";
  }
}

TEST(Md5MultiBufferTest, EveryLaneIsTheStandardDigestForEveryPaddingShape) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "this CPU has neither AVX2 nor AVX-512";
  // Around the two-block tail (56), the block edge (64) and both at the
  // second block, a length that is not a multiple of the transposed width,
  // a record-sized one and a few drawn at random.
  std::vector<size_t> sizes = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 4097, 65536};
  std::mt19937 random(46);
  for (int i = 0; i < 4; ++i) sizes.push_back(random() % 9000);
  for (const auto isa : paths) {
    const Md5MultiBuffer md5(isa);
    ASSERT_EQ(md5.Selected(), isa);
    for (const size_t size : sizes) {
      ExpectEveryLaneMatches(md5, md5.Lanes(), size, size % 64, static_cast<uint32_t>(size));
    }
  }
}

TEST(Md5MultiBufferTest, PartlyFilledLanesAndAnyStartAddressMatch) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "this CPU has neither AVX2 nor AVX-512";
  for (const auto isa : paths) {
    const Md5MultiBuffer md5(isa);
    for (size_t count = 1; count <= md5.Lanes(); ++count) {
      for (const size_t size : {size_t{0}, size_t{61}, size_t{200}, size_t{4096}}) {
        for (size_t shift = 0; shift < 64; shift += 13) {
          ExpectEveryLaneMatches(md5, count, size, shift, static_cast<uint32_t>(count * 1000 + size + shift));
        }
      }
    }
  }
}

TEST(Md5MultiBufferTest, RepeatedMessagesAndAnEmptyNullMessage) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "this CPU has neither AVX2 nor AVX-512";
  const std::vector<uint8_t> bytes = RandomBytes(1000, 5);
  for (const auto isa : paths) {
    const Md5MultiBuffer md5(isa);
    const uint8_t* messages[Md5MultiBuffer::kMaxLanes];
    for (auto& m : messages) m = bytes.data();
    uint8_t digests[Md5MultiBuffer::kMaxLanes][16];
    md5.Hash(messages, md5.Lanes(), bytes.size(), digests);
    for (size_t i = 0; i < md5.Lanes(); ++i) {
      EXPECT_EQ(Digest(std::to_array(digests[i])), OpenSslMd5(bytes.data(), bytes.size())) << Name(isa);
    }
    const uint8_t* none[1] = {nullptr};
    md5.Hash(none, 1, 0, digests);
    // d41d8cd98f00b204e9800998ecf8427e, the digest of nothing.
    EXPECT_EQ(Digest(std::to_array(digests[0])),
              (Digest{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}))
        << Name(isa);
  }
}

TEST(Md5MultiBufferTest, OnlyWhatTheCpuHasIsSelected) {
  EXPECT_TRUE(Md5MultiBuffer::CpuHas(Md5MultiBuffer::Isa::kNone));
  const Md5MultiBuffer none(Md5MultiBuffer::Isa::kNone);
  EXPECT_EQ(none.Lanes(), 0u);
  EXPECT_EQ(none.MinimumMessages(), 0u);
  for (const auto isa : {Md5MultiBuffer::Isa::kAvx2, Md5MultiBuffer::Isa::kAvx512}) {
    const Md5MultiBuffer md5(isa);
    EXPECT_EQ(md5.Selected(), Md5MultiBuffer::CpuHas(isa) ? isa : Md5MultiBuffer::Isa::kNone) << Name(isa);
    EXPECT_LE(md5.MinimumMessages(), md5.Lanes());
  }
  const Md5MultiBuffer best;
  EXPECT_EQ(best.Selected(), Md5MultiBuffer::Best());
  EXPECT_TRUE(Md5MultiBuffer::CpuHas(Md5MultiBuffer::Best()));
  if (Md5MultiBuffer::CpuHas(Md5MultiBuffer::Isa::kAvx512)) {
    EXPECT_EQ(best.Selected(), Md5MultiBuffer::Isa::kAvx512);
  }
}

// The library's key computation takes the records in groups of lanes and
// the rest one by one; every count around the lane widths (a full group,
// a group and a few, fewer than are worth a pass) gives OpenSSL's MD5 in
// every key, and nothing but the MD5.
TEST(Md5MultiBufferTest, DedupeKeysOfEveryRunLengthAreTheStandardDigests) {
  QorDataProcessor* processor = nullptr;
  const Compression::AlgorithmDescription none{Compression::caNone, 0};
  ASSERT_EQ(CreateDataProcessor(1, 1, &none, &processor), dpsSuccess);
  for (const uint32_t recordSize : {1u, 56u, 4097u, 65536u}) {
    const uint32_t maxCount = recordSize > 10000 ? 35 : 70;
    // One odd start address for the whole run: records then start anywhere
    // within a word.
    const std::vector<uint8_t> buffer = RandomBytes(size_t{maxCount} * recordSize + 3, recordSize);
    const uint8_t* records = buffer.data() + 3;
    for (uint32_t count = 1; count <= maxCount; ++count) {
      std::vector<DataProcessor::RecordKey> keys(count);
      std::vector<uint64_t> results(count, 99);
      ASSERT_EQ(DataProcessorCalculateDedupeKeys(records, keys.data(), results.data(), count, recordSize, processor),
                dpsSuccess);
      for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(results[i], 0u);
        EXPECT_EQ(Digest(std::to_array(keys[i].Md5)), OpenSslMd5(records + size_t{i} * recordSize, recordSize))
            << "record " << i << " of " << count << ", " << recordSize << " bytes";
        EXPECT_FALSE(keys[i].HasSha256());
      }
    }
  }
  DestroyDataProcessor(processor);
}

TEST(Md5MultiBufferTest, WrittenRecordsOfEveryRunLengthCarryTheStandardDigests) {
  QorDataProcessor* processor = nullptr;
  const Compression::AlgorithmDescription zstd{Compression::caZStd, 1};
  ASSERT_EQ(CreateDataProcessor(1, 1, &zstd, &processor), dpsSuccess);
  QorCryptoContext* crypto = nullptr;
  const std::vector<uint8_t> secret = RandomBytes(32, 7);
  ASSERT_EQ(CreateCryptoContext(secret.data(), &crypto, 32, 0), dpsSuccess);
  const uint32_t recordSize = 4100;
  const std::vector<uint8_t> plain = RandomBytes(size_t{40} * recordSize, 11);
  for (const QorCryptoContext* key :
       {static_cast<const QorCryptoContext*>(nullptr), static_cast<const QorCryptoContext*>(crypto)}) {
    for (const uint32_t count : {1u, 2u, 3u, 8u, 9u, 16u, 19u, 33u, 40u}) {
      std::vector<uint8_t> processed(size_t{count} * recordSize);
      std::vector<uint8_t> metadata(size_t{count} * sizeof(DataProcessor::RecordMetadata));
      std::vector<uint64_t> results(count, 99);
      // computeKey 0: an encrypted record needs its MD5 all the same.
      const uint8_t computeKey = key != nullptr ? 0 : 1;
      ASSERT_EQ(DataProcessorProcessRecordsForWrite(1, key, plain.data(), processed.data(), metadata.data(),
                                                    results.data(), count, recordSize, computeKey, 0, processor),
                dpsSuccess);
      for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(results[i], 0u);
        const auto entry =
            DataProcessor::RecordMetadata::Load(metadata.data() + i * sizeof(DataProcessor::RecordMetadata));
        EXPECT_EQ(Digest(std::to_array(entry.Key.Md5)), OpenSslMd5(plain.data() + size_t{i} * recordSize, recordSize))
            << "record " << i << " of " << count << (key != nullptr ? ", encrypted" : "");
      }
      // Reading back checks each record against the MD5 in its key.
      std::vector<uint8_t> restored(size_t{count} * recordSize);
      ASSERT_EQ(DataProcessorProcessRecordsForRead(key, processed.data(), restored.data(), metadata.data(),
                                                   results.data(), count, recordSize, processor),
                dpsSuccess);
      EXPECT_EQ(results, std::vector<uint64_t>(count, 0));
      EXPECT_TRUE(std::equal(restored.begin(), restored.end(), plain.begin()));
    }
  }
  DestroyCryptoContext(crypto);
  DestroyDataProcessor(processor);
}

}  // namespace Md5MultiBufferTestNames
