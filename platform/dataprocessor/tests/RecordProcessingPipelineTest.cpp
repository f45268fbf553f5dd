#include "platform/dataprocessor/PipelineErrors.h"
#include "platform/dataprocessor/PipelineException.h"
#include "platform/dataprocessor/RecordProcessingPipeline.h"
#include "platform/dataprocessor/tests/TestRecords.h"
#include "tests/support/LargestAllocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

using namespace DataProcessorTest;
using namespace DataProcessor;
using Compression::AlgorithmDescription;

namespace {

const AlgorithmDescription kNone{Compression::caNone, 0};
const AlgorithmDescription kLzo{Compression::caLzo, 0};
const AlgorithmDescription kZstd{Compression::caZStd, 3};

std::string Name(const AlgorithmDescription& a) {
  return std::to_string(a.algorithm) + "/" + std::to_string(a.level);
}

// Records of every kind, so a batch mixes compressible and incompressible data.
std::vector<Bytes> MixedRecords(uint32_t size, uint64_t seed) {
  return {MakeRecord(Kind::Text, size, seed), MakeRecord(Kind::Random, size, seed + 1),
          MakeRecord(Kind::Zeros, size, seed + 2), MakeRecord(Kind::HalfRandom, size, seed + 3),
          MakeRecord(Kind::Random, size, seed + 4), MakeRecord(Kind::Text, size, seed + 5)};
}

}  // namespace

TEST(RecordProcessingPipeline, RoundTripsEveryCodecWithAndWithoutKey) {
  const auto key = TestKey(1);
  // zstd levels as configuration may give them, the extremes included.
  const AlgorithmDescription algorithms[] = {kNone,
                                             kLzo,
                                             kZstd,
                                             {Compression::caZStd, 0},
                                             {Compression::caZStd, -5},
                                             {Compression::caZStd, 19},
                                             {Compression::caZStd, INT32_MIN},
                                             {Compression::caZStd, INT32_MAX}};
  for (const uint32_t recordSize : {4096u, 1u, 1021u}) {
    const std::vector<Bytes> records = MixedRecords(recordSize, recordSize);
    const Bytes plain = Concat(records);
    const uint32_t count = static_cast<uint32_t>(records.size());
    for (const auto& algorithm : algorithms) {
      for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(Name(algorithm) + (encrypted ? " key" : " no key") + " size " + std::to_string(recordSize));
        RecordProcessingPipeline pipeline(encrypted ? key.data() : nullptr, nullptr, 0, &algorithm);
        const Written w = Write(pipeline, plain, recordSize, true, true);
        ASSERT_EQ(w.errors, std::vector<uint64_t>(count, 0));
        EXPECT_LE(w.processed.size(), size_t{count} * recordSize);

        for (uint32_t i = 0; i < count; ++i) {
          const RecordMetadata m = w.Meta(i);
          EXPECT_EQ(m.UnprocessedSize(), recordSize);
          EXPECT_EQ(m.IsEncrypted(), encrypted);
          EXPECT_EQ(m.Checksum(), Crc32c(w.Stored(i)));
          EXPECT_EQ(Bytes(m.Key.Md5, m.Key.Md5 + 16), Digest(EVP_md5(), records[i]));
          EXPECT_EQ(Bytes(m.Key.Sha256, m.Key.Sha256 + 32), Digest(EVP_sha256(), records[i]));
          EXPECT_LE(+m.DataSize, recordSize);
          // A record is either stored raw at full size or compressed smaller.
          if (m.Codec() == Compression::caNone) {
            EXPECT_EQ(+m.DataSize, recordSize);
          } else {
            EXPECT_EQ(m.Codec(), algorithm.algorithm);
            EXPECT_LT(+m.DataSize, recordSize);
          }
          if (encrypted && m.Codec() == Compression::caNone && recordSize > 16) {
            EXPECT_NE(w.Stored(i), records[i]);
          }
        }
        if (recordSize == 4096) {
          // Random data never compresses; text does with every codec at any
          // level but zstd's very fastest, which may give up on it.
          EXPECT_EQ(w.Meta(1).Codec(), Compression::caNone);
          EXPECT_EQ(w.Meta(4).Codec(), Compression::caNone);
          if (algorithm.level != INT32_MIN) {
            EXPECT_EQ(w.Meta(0).Codec(), algorithm.algorithm);
          }
        }

        std::vector<uint64_t> errors;
        EXPECT_EQ(Read(pipeline, w, recordSize, errors), plain);
        EXPECT_EQ(errors, std::vector<uint64_t>(count, 0));
        pipeline.ValidateChecksums(w.processed.data(), w.metadata.data(), errors.data(), count, recordSize);
        EXPECT_EQ(errors, std::vector<uint64_t>(count, 0));
      }
    }
  }
}

TEST(RecordProcessingPipeline, ReadsEachRecordWithTheCodecItWasWrittenWith) {
  const uint32_t recordSize = 8192;
  const Bytes plain = Concat(MixedRecords(recordSize, 7));
  const auto key = TestKey(2);
  for (const auto& writer : {kZstd, kLzo, kNone}) {
    RecordProcessingPipeline writing(key.data(), nullptr, 0, &writer);
    const Written w = Write(writing, plain, recordSize);
    for (const auto& reader : {kLzo, kZstd, kNone}) {
      SCOPED_TRACE("written " + Name(writer) + " read " + Name(reader));
      RecordProcessingPipeline reading(key.data(), nullptr, 0, &reader);
      std::vector<uint64_t> errors;
      EXPECT_EQ(Read(reading, w, recordSize, errors), plain);
      EXPECT_EQ(errors, std::vector<uint64_t>(w.Count(), 0));
    }
  }
}

TEST(RecordProcessingPipeline, KeyPartsFollowTheRequest) {
  const uint32_t recordSize = 512;
  const Bytes record = MakeRecord(Kind::Text, recordSize, 3);
  const auto key = TestKey(3);
  struct Case {
    bool encrypted, computeKey, sha256, md5Expected;
  };
  const Case cases[] = {
      {false, false, false, false},
      {false, true, false, true},
      {false, false, true, false},
      // An encrypted record's counter block is its MD5, so it is always kept.
      {true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.encrypted) + std::to_string(c.computeKey) + std::to_string(c.sha256));
    RecordProcessingPipeline pipeline(c.encrypted ? key.data() : nullptr, nullptr, 0, &kLzo);
    const Written w = Write(pipeline, record, recordSize, c.computeKey, c.sha256);
    ASSERT_EQ(w.errors[0], 0u);
    EXPECT_EQ(w.Meta(0).Key.HasMd5(), c.md5Expected);
    EXPECT_EQ(w.Meta(0).Key.HasSha256(), c.sha256);
    std::vector<uint64_t> errors;
    EXPECT_EQ(Read(pipeline, w, recordSize, errors), record);
    EXPECT_EQ(errors[0], 0u);
  }

  // The dedupe keys are the MD5 part alone, the same as a write computes.
  RecordProcessingPipeline pipeline(nullptr, nullptr, 0, &kZstd);
  const Bytes records = Concat({record, MakeRecord(Kind::Random, recordSize, 4)});
  Bytes keys(2 * sizeof(RecordKey), 0xEE);
  std::vector<uint64_t> errors(2, ~uint64_t{0});
  pipeline.CalculateDedupeKeys(records.data(), keys.data(), errors.data(), 2, recordSize);
  EXPECT_EQ(errors, std::vector<uint64_t>(2, 0));
  const Written w = Write(pipeline, records, recordSize, true, false);
  EXPECT_EQ(Bytes(keys.begin(), keys.begin() + 48), Bytes(w.metadata.begin(), w.metadata.begin() + 48));
  EXPECT_EQ(Bytes(keys.begin() + 48, keys.begin() + 80), Bytes(32, 0));
}

TEST(RecordProcessingPipeline, EncryptionIsAesCtrWithTheMd5AsCounterBlock) {
  const uint32_t recordSize = 4096;
  const Bytes random = MakeRecord(Kind::Random, recordSize, 11);
  const Bytes text = MakeRecord(Kind::Text, recordSize, 11);
  const auto key = TestKey(4);
  RecordProcessingPipeline pipeline(key.data(), nullptr, 0, &kZstd);
  const Written w = Write(pipeline, Concat({random, text, random}), recordSize);
  ASSERT_EQ(w.errors, std::vector<uint64_t>(3, 0));

  // The raw record's stored bytes are exactly what any AES-256-CTR gives.
  const RecordMetadata raw = w.Meta(0);
  ASSERT_EQ(raw.Codec(), Compression::caNone);
  EXPECT_EQ(w.Stored(0), AesCtr(key, raw.Key.Md5, random));
  // Equal records give equal stored bytes, so they still deduplicate.
  EXPECT_EQ(w.Stored(0), w.Stored(2));
  // Record 2 follows one whose stored size ends inside a keystream block:
  // nothing of that block carries over into the next record.
  EXPECT_NE(w.Meta(1).DataSize % 16, 0u);
  EXPECT_EQ(w.Stored(2), AesCtr(key, w.Meta(2).Key.Md5, random));
  // The compressed record decrypts to a zstd frame of the plain record.
  ASSERT_EQ(w.Meta(1).Codec(), Compression::caZStd);
  const Bytes frame = AesCtr(key, w.Meta(1).Key.Md5, w.Stored(1));
  EXPECT_EQ(frame[0], 0x28);  // zstd magic, little-endian 0xFD2FB528
  EXPECT_EQ(frame[3], 0xFD);

  // Another key gives other bytes.
  const auto otherKey = TestKey(5);
  RecordProcessingPipeline other(otherKey.data(), nullptr, 0, &kZstd);
  EXPECT_NE(Write(other, random, recordSize).Stored(0), w.Stored(0));

  // 32 zero bytes mean no key.
  const std::array<uint8_t, 32> zero{};
  RecordProcessingPipeline unkeyed(zero.data(), nullptr, 0, &kZstd);
  const Written plainWritten = Write(unkeyed, random, recordSize);
  EXPECT_FALSE(plainWritten.Meta(0).IsEncrypted());
  EXPECT_EQ(plainWritten.Stored(0), random);
}

TEST(RecordProcessingPipeline, ValidateChecksumsFlagsOnlyTheRecordWithAFlippedByte) {
  const uint32_t recordSize = 2048;
  const Bytes plain = Concat(MixedRecords(recordSize, 21));
  const auto key = TestKey(6);
  struct Case {
    const char* name;
    bool writeEncrypted;
    bool validateWithKey;
  };
  const Case cases[] = {{"plain", false, false}, {"encrypted, key given", true, true},
                        {"encrypted, no key: checksum only", true, false}};
  for (const auto& c : cases) {
    RecordProcessingPipeline writer(c.writeEncrypted ? key.data() : nullptr, nullptr, 0, &kZstd);
    const Written good = Write(writer, plain, recordSize);
    RecordProcessingPipeline validator(c.validateWithKey ? key.data() : nullptr, nullptr, 0, &kLzo);
    for (uint32_t bad = 0; bad < good.Count(); ++bad) {
      for (const bool lastByte : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " record " + std::to_string(bad) + (lastByte ? " last" : " first"));
        Written w = good;
        const size_t at = w.Offset(bad) + (lastByte ? w.Meta(bad).DataSize - 1 : 0);
        w.processed[at] ^= 0x01;
        std::vector<uint64_t> errors(w.Count(), ~uint64_t{0});
        validator.ValidateChecksums(w.processed.data(), w.metadata.data(), errors.data(), w.Count(), recordSize);
        std::vector<uint64_t> expected(w.Count(), 0);
        expected[bad] = peChecksumMismatch;
        EXPECT_EQ(errors, expected);

        if (c.writeEncrypted && !c.validateWithKey) continue;
        // A read reports the same, zero-fills that slot and keeps the others.
        const Bytes out = Read(validator, w, recordSize, errors);
        EXPECT_EQ(errors, expected);
        for (uint32_t i = 0; i < w.Count(); ++i) {
          const Bytes slot(out.begin() + size_t{i} * recordSize, out.begin() + size_t{i + 1} * recordSize);
          EXPECT_EQ(slot, i == bad ? Bytes(recordSize, 0) : Bytes(plain.begin() + size_t{i} * recordSize,
                                                                  plain.begin() + size_t{i + 1} * recordSize));
        }
      }
    }
  }
}

namespace {

// One record written alone with `algorithm` (no key unless given).
std::pair<RecordMetadata, Bytes> WriteOne(const AlgorithmDescription& algorithm, const Bytes& record,
                                          const uint8_t* key = nullptr) {
  RecordProcessingPipeline pipeline(key, nullptr, 0, &algorithm);
  const Written w = Write(pipeline, record, static_cast<uint32_t>(record.size()));
  EXPECT_EQ(w.errors[0], 0u);
  return {w.Meta(0), w.Stored(0)};
}

// Replaces the stored bytes and makes the checksum match them again, as a
// record damaged before it was checksummed (or forged by a client) would be.
std::pair<RecordMetadata, Bytes> Forged(std::pair<RecordMetadata, Bytes> record, Bytes stored) {
  record.second = std::move(stored);
  record.first.DataSize = static_cast<uint32_t>(record.second.size());
  record.first.ProcessingWord = Crc32c(record.second);
  return record;
}

}  // namespace

TEST(RecordProcessingPipeline, CorruptRecordsFailAloneWithoutTouchingMemoryOutsideTheirSlot) {
  const uint32_t recordSize = 4096;
  const Bytes text = MakeRecord(Kind::Text, recordSize, 31);
  const Bytes random = MakeRecord(Kind::Random, recordSize, 32);
  const Bytes zeros2x = MakeRecord(Kind::Zeros, 2 * recordSize, 0);
  const auto key = TestKey(7);
  const auto zstd = WriteOne(kZstd, text);
  const auto lzo = WriteOne(kLzo, text);
  const auto raw = WriteOne(kNone, random);
  ASSERT_EQ(zstd.first.Codec(), Compression::caZStd);
  ASSERT_EQ(lzo.first.Codec(), Compression::caLzo);

  auto garbled = [](Bytes bytes) {
    for (size_t i = bytes.size() / 3; i < bytes.size(); i += 3) bytes[i] ^= 0x5A;
    return bytes;
  };
  auto truncated = [](Bytes bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
  };
  // A stream that is valid but decompresses to twice the record size.
  auto fromLargerRecord = [&](const AlgorithmDescription& a) {
    auto big = WriteOne(a, zeros2x);
    auto relabelled = zstd;
    relabelled.first.ProcessingByte = big.first.ProcessingByte;
    return Forged(relabelled, big.second);
  };
  auto withMeta = [](std::pair<RecordMetadata, Bytes> record, auto change) {
    change(record.first);
    return record;
  };

  struct Case {
    const char* name;
    std::pair<RecordMetadata, Bytes> record;
    uint64_t expected;
  };
  const Case cases[] = {
      {"zstd garbled", Forged(zstd, garbled(zstd.second)), peCompressionFailed},
      {"zstd truncated", Forged(zstd, truncated(zstd.second)), peCompressionFailed},
      {"zstd of a larger record", fromLargerRecord(kZstd), peCompressionFailed},
      {"lzo garbled", Forged(lzo, garbled(lzo.second)), peCompressionFailed},
      {"lzo truncated", Forged(lzo, truncated(lzo.second)), peCompressionFailed},
      {"lzo of a larger record", fromLargerRecord(kLzo), peCompressionFailed},
      {"random bytes as zstd", Forged(zstd, Bytes(random.begin(), random.begin() + 100)), peCompressionFailed},
      {"raw record cut short", Forged(raw, truncated(raw.second)), peLayout},
      {"checksum disagrees",
       withMeta(zstd, [](RecordMetadata& m) { m.ProcessingWord ^= 1; }), peChecksumMismatch},
      {"stored size above record size",
       withMeta(zstd, [](RecordMetadata& m) { m.DataSize = recordSize + 1; }), peLayout},
      {"other record size", withMeta(zstd, [](RecordMetadata& m) { m.ProcessingInfo -= 1; }), peLayout},
      {"all-zero metadata", withMeta(zstd, [](RecordMetadata& m) { m = RecordMetadata{}; }), peUnknownFormat},
      {"unknown codec", withMeta(zstd, [](RecordMetadata& m) { m.ProcessingByte = 0x17; }), peUnknownFormat},
      {"reserved mode bit", withMeta(zstd, [](RecordMetadata& m) { m.ProcessingInfo |= 0x01000000; }),
       peUnknownFormat},
      {"encrypted, no key", WriteOne(kZstd, text, key.data()), peAes256Failed},
      {"plain data whose key says otherwise",
       withMeta(raw, [](RecordMetadata& m) { m.Key.Md5[0] ^= 1; }), peHashMismatch},
      {"sha-256 mismatch", withMeta(lzo, [](RecordMetadata& m) { m.Key.Sha256[5] = 9; }), peHashMismatch},
  };

  RecordProcessingPipeline reader(nullptr, nullptr, 0, &kLzo);
  for (const auto& c : cases) {
    // The damaged record sits between good ones (the record after it must
    // still be found) and at the end (a write past its slot would leave the
    // output buffer); every buffer is exactly sized for AddressSanitizer.
    for (const size_t badAt : {size_t{1}, size_t{2}}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(badAt));
      std::vector<std::pair<RecordMetadata, Bytes>> records = {zstd, raw};
      std::vector<Bytes> expectedOut = {text, random};
      records.insert(records.begin() + badAt, c.record);
      expectedOut.insert(expectedOut.begin() + badAt, Bytes(recordSize, 0));
      std::vector<uint64_t> expected(3, 0);
      expected[badAt] = c.expected;

      const Written w = Assemble(records);
      std::vector<uint64_t> errors;
      EXPECT_EQ(Read(reader, w, recordSize, errors), Concat(expectedOut));
      EXPECT_EQ(errors, expected);
      if (c.expected != peAes256Failed) {
        reader.ValidateChecksums(w.processed.data(), w.metadata.data(), errors.data(), 3, recordSize);
        EXPECT_EQ(errors, expected);
      }
    }
  }
}

TEST(RecordProcessingPipeline, NoDamagedByteOfAStoredRecordReadsBackAsData) {
  // Every byte of a small record's stored bytes and of its metadata, damaged
  // in turn: the read gives the record exactly or an error and a zero-filled
  // slot, never other bytes, and the good record after it is never taken for
  // anything else either.
  const uint32_t recordSize = 96;
  const Bytes text = MakeRecord(Kind::Text, recordSize, 41);
  const Bytes random = MakeRecord(Kind::Random, recordSize, 42);
  const auto key = TestKey(12);
  struct Case {
    AlgorithmDescription algorithm;
    bool encrypted;
    bool computeKey;
    bool sha256;
  };
  const Case cases[] = {
      {kNone, false, false, false}, {kLzo, false, false, false}, {kZstd, false, false, false},
      {kLzo, false, true, false},   {kZstd, false, false, true}, {kNone, true, false, false},
      {kLzo, true, false, false},   {kZstd, true, true, true},
  };
  for (const auto& c : cases) {
    RecordProcessingPipeline pipeline(c.encrypted ? key.data() : nullptr, nullptr, 0, &c.algorithm);
    for (const Bytes* record : {&text, &random}) {
      const Written good = Write(pipeline, Concat({*record, text}), recordSize, c.computeKey, c.sha256);
      ASSERT_EQ(good.errors, std::vector<uint64_t>(2, 0));
      const Bytes plain = Concat({*record, text});
      const size_t storedSize = good.Meta(0).DataSize;
      const size_t metadataSize = sizeof(RecordMetadata);
      for (size_t at = 0; at < storedSize + metadataSize; ++at) {
        for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
          SCOPED_TRACE(Name(c.algorithm) + (c.encrypted ? " key" : " no key") + (c.computeKey ? " md5" : "") +
                       (c.sha256 ? " sha" : "") + (record == &text ? " text" : " random") + " byte " +
                       std::to_string(at) + " mask " + std::to_string(mask));
          Written w = good;
          if (at < storedSize) {
            w.processed[at] ^= mask;
          } else {
            w.metadata[at - storedSize] ^= mask;
          }
          // A damaged stored size moves where the reader looks; the room it
          // may look in is the whole batch's.
          w.processed.resize(2 * recordSize, 0);
          std::vector<uint64_t> errors(2, ~uint64_t{0});
          Bytes out(2 * recordSize, 0xAA);
          pipeline.ProcessRecordsForRead(w.processed.data(), out.data(), w.metadata.data(), errors.data(), 2,
                                         recordSize);
          EXPECT_NE(errors[0], 0u);
          for (uint32_t i = 0; i < 2; ++i) {
            const Bytes slot(out.begin() + size_t{i} * recordSize, out.begin() + size_t{i + 1} * recordSize);
            const Bytes expected(plain.begin() + size_t{i} * recordSize, plain.begin() + size_t{i + 1} * recordSize);
            EXPECT_EQ(slot, errors[i] == 0 ? expected : Bytes(recordSize, 0)) << "record " << i;
          }
          std::vector<uint64_t> validated(2, ~uint64_t{0});
          pipeline.ValidateChecksums(w.processed.data(), w.metadata.data(), validated.data(), 2, recordSize);
          EXPECT_EQ(validated, errors);
        }
      }
    }
  }
}

TEST(RecordProcessingPipeline, WrongKeyNeverPassesForTheRecord) {
  const uint32_t recordSize = 4096;
  const auto key = TestKey(8);
  const auto wrong = TestKey(9);
  RecordProcessingPipeline writer(key.data(), nullptr, 0, &kZstd);
  const Bytes plain = Concat({MakeRecord(Kind::Random, recordSize, 1), MakeRecord(Kind::Text, recordSize, 2)});
  const Written w = Write(writer, plain, recordSize);
  RecordProcessingPipeline reader(wrong.data(), nullptr, 0, &kZstd);
  std::vector<uint64_t> errors;
  const Bytes out = Read(reader, w, recordSize, errors);
  EXPECT_EQ(errors[0], peHashMismatch);
  EXPECT_TRUE(errors[1] == peCompressionFailed || errors[1] == peHashMismatch) << errors[1];
  EXPECT_EQ(out, Bytes(out.size(), 0));
}

TEST(RecordProcessingPipeline, EncryptedRecordWithoutItsCounterBlockIsNeverRestored) {
  // The MD5 in the key is an encrypted record's counter block, and every
  // encrypted record is written with it. Without it (a key part zeroed by
  // damage) the stored bytes cannot be decrypted; "decrypting" them with a
  // zero counter block gives other bytes, which a raw record would hand out as
  // the record when no hash is left to catch them.
  const uint32_t recordSize = 4096;
  const auto key = TestKey(10);
  const Bytes random = MakeRecord(Kind::Random, recordSize, 11);
  const Bytes text = MakeRecord(Kind::Text, recordSize, 12);
  RecordProcessingPipeline writer(key.data(), nullptr, 0, &kZstd);
  const Written rawWritten = Write(writer, random, recordSize, true, true);
  const Written zstdWritten = Write(writer, text, recordSize, true, true);
  ASSERT_EQ(rawWritten.Meta(0).Codec(), Compression::caNone);
  ASSERT_EQ(zstdWritten.Meta(0).Codec(), Compression::caZStd);
  const std::pair<RecordMetadata, Bytes> raw{rawWritten.Meta(0), rawWritten.Stored(0)};
  const std::pair<RecordMetadata, Bytes> zstd{zstdWritten.Meta(0), zstdWritten.Stored(0)};

  struct Case {
    const char* name;
    std::pair<RecordMetadata, Bytes> record;
    bool keepSha256;
  };
  const Case cases[] = {
      {"raw, whole key zeroed", raw, false},
      {"zstd, whole key zeroed", zstd, false},
      {"raw, MD5 zeroed, SHA-256 kept", raw, true},
  };
  RecordProcessingPipeline keyed(key.data(), nullptr, 0, &kZstd);
  RecordProcessingPipeline unkeyed(nullptr, nullptr, 0, &kZstd);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto damaged = c.record;
    std::fill(std::begin(damaged.first.Key.Md5), std::end(damaged.first.Key.Md5), uint8_t{0});
    if (!c.keepSha256) std::fill(std::begin(damaged.first.Key.Sha256), std::end(damaged.first.Key.Sha256), uint8_t{0});
    // A good record after it must still be found and restored.
    const Written w = Assemble({damaged, zstd});
    const std::vector<uint64_t> expected = {peUnknownFormat, peNone};

    std::vector<uint64_t> errors;
    EXPECT_EQ(Read(keyed, w, recordSize, errors), Concat({Bytes(recordSize, 0), text}));
    EXPECT_EQ(errors, expected);
    for (const RecordProcessingPipeline* validator : {&keyed, &unkeyed}) {
      errors.assign(2, ~uint64_t{0});
      validator->ValidateChecksums(w.processed.data(), w.metadata.data(), errors.data(), 2, recordSize);
      EXPECT_EQ(errors, expected) << (validator == &keyed ? "with the key" : "without the key");
    }
  }
}

TEST(RecordProcessingPipeline, RecordsThatRunPastTheBatchAreRefused) {
  // A stored size above the record size pushes the records after it past
  // count x recordSize, where the caller's buffer ends: they are not read.
  const uint32_t recordSize = 1024;
  const auto raw = WriteOne(kNone, MakeRecord(Kind::Random, recordSize, 3));
  auto oversized = raw;
  oversized.first.DataSize = 3 * recordSize;
  Written w = Assemble({oversized, raw});
  w.processed.resize(2 * recordSize);
  RecordProcessingPipeline reader(nullptr, nullptr, 0, &kNone);
  std::vector<uint64_t> errors;
  Read(reader, w, recordSize, errors);
  EXPECT_EQ(errors, (std::vector<uint64_t>{peLayout, peLayout}));
}

TEST(RecordProcessingPipeline, WholeBatchErrorsThrowAndEmptyBatchesDoNothing) {
  uint8_t buffer[64] = {};
  uint64_t errors[1] = {};
  RecordProcessingPipeline pipeline(nullptr, nullptr, 0, &kZstd);

  EXPECT_THROW(pipeline.ProcessRecordsForWrite(nullptr, buffer, buffer, errors, 1, 8, true, true),
               Exceptions::PipelineException);
  EXPECT_THROW(pipeline.ProcessRecordsForRead(buffer, buffer, nullptr, errors, 1, 8), Exceptions::PipelineException);
  EXPECT_THROW(pipeline.ValidateChecksums(buffer, buffer, nullptr, 1, 8), Exceptions::PipelineException);
  EXPECT_THROW(pipeline.CalculateDedupeKeys(buffer, buffer, errors, 1, 0), Exceptions::PipelineException);
  EXPECT_THROW(pipeline.CalculateDedupeKeys(buffer, buffer, errors, 1, RecordMetadata::kMaxRecordSize + 1),
               Exceptions::PipelineException);
  EXPECT_NO_THROW(pipeline.ProcessRecordsForWrite(nullptr, nullptr, nullptr, nullptr, 0, 0, true, true));
  EXPECT_NO_THROW(pipeline.ProcessRecordsForRead(nullptr, nullptr, nullptr, nullptr, 0, 4096));

  const AlgorithmDescription unknown{7, 0};
  EXPECT_THROW(RecordProcessingPipeline(nullptr, nullptr, 0, &unknown), Exceptions::PipelineException);
  EXPECT_THROW(RecordProcessingPipeline(nullptr, nullptr, 0, nullptr), Exceptions::PipelineException);
  EXPECT_THROW(RecordProcessingPipeline(nullptr, buffer, 4, &kZstd), Exceptions::PipelineException);

  // Kept beyond the catch block, the exception is still the library's own.
  std::exception_ptr kept;
  std::string text;
  try {
    RecordProcessingPipeline(nullptr, nullptr, 0, &unknown);
  } catch (const std::exception& e) {
    kept = std::current_exception();
    text = e.what();
    EXPECT_NE(text.find("7"), std::string::npos);
  }
  ASSERT_NE(kept, nullptr);
  try {
    std::rethrow_exception(kept);
  } catch (const Exceptions::PipelineException& e) {
    EXPECT_EQ(e.what(), text);
  } catch (...) {
    ADD_FAILURE() << "no PipelineException";
  }
}

TEST(RecordProcessingPipeline, OnePipelineServesSeveralThreadsAtOnce) {
  const uint32_t recordSize = 4096;
  const auto key = TestKey(10);
  const RecordProcessingPipeline pipeline(key.data(), nullptr, 0, &kZstd);
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t round = 0; round < 10; ++round) {
        const Bytes plain = Concat(MixedRecords(recordSize, t * 100 + round));
        const Written w = Write(pipeline, plain, recordSize);
        std::vector<uint64_t> errors;
        if (Read(pipeline, w, recordSize, errors) != plain ||
            std::any_of(errors.begin(), errors.end(), [](uint64_t e) { return e != 0; })) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(RecordProcessingPipeline, EncryptionAllocatesNothingPerRecord) {
  // The cipher context is set up with the key once per batch; each record
  // only restarts its counter. A batch of many encrypted records costs no
  // more allocations over its unencrypted twin than a batch of a few does.
  if (!QorTest::LargestAllocation::Supported()) GTEST_SKIP() << "allocations are watched in the sanitized build";
  const uint32_t recordSize = 4096;
  const auto key = TestKey(13);
  for (const auto& algorithm : {kNone, kLzo, kZstd}) {
    SCOPED_TRACE(Name(algorithm));
    // Allocations of writing, reading and validating `count` records.
    const auto allocations = [&](bool encrypted, uint32_t count) {
      const RecordProcessingPipeline pipeline(encrypted ? key.data() : nullptr, nullptr, 0, &algorithm);
      std::vector<Bytes> records;
      for (uint32_t i = 0; i < count; ++i) records.push_back(MixedRecords(recordSize, i)[i % 6]);
      const Bytes plain = Concat(records);
      Bytes processed(plain.size());
      Bytes metadata(size_t{count} * sizeof(RecordMetadata));
      Bytes restored(plain.size());
      std::vector<uint64_t> errors(count, ~uint64_t{0});
      EXPECT_TRUE(QorTest::LargestAllocation::Start());
      pipeline.ProcessRecordsForWrite(plain.data(), processed.data(), metadata.data(), errors.data(), count, recordSize,
                                      true, true);
      pipeline.ProcessRecordsForRead(processed.data(), restored.data(), metadata.data(), errors.data(), count,
                                     recordSize);
      pipeline.ValidateChecksums(processed.data(), metadata.data(), errors.data(), count, recordSize);
      QorTest::LargestAllocation::Stop();
      EXPECT_EQ(restored, plain);
      EXPECT_EQ(errors, std::vector<uint64_t>(count, 0));
      return static_cast<int64_t>(QorTest::LargestAllocation::Count());
    };
    // The first batches of the thread make what lives for the thread.
    allocations(false, 6);
    allocations(true, 6);
    const int64_t plainGrowth = allocations(false, 60) - allocations(false, 6);
    const int64_t encryptedGrowth = allocations(true, 60) - allocations(true, 6);
    EXPECT_EQ(encryptedGrowth, plainGrowth);
  }
}

TEST(RecordProcessingPipeline, RecordsOfTheLargestSizeRoundTrip) {
  // The largest record the metadata can describe: an odd size, two MD5
  // padding blocks, and a zstd frame and LZO stream of 16 MiB.
  const uint32_t recordSize = RecordMetadata::kMaxRecordSize;
  const auto key = TestKey(14);
  const Bytes plain = Concat({MakeRecord(Kind::Text, recordSize, 51), MakeRecord(Kind::Random, recordSize, 52),
                              MakeRecord(Kind::HalfRandom, recordSize, 53)});
  for (const auto& algorithm : {kNone, kLzo, kZstd}) {
    for (const bool encrypted : {false, true}) {
      SCOPED_TRACE(Name(algorithm) + (encrypted ? " key" : " no key"));
      RecordProcessingPipeline pipeline(encrypted ? key.data() : nullptr, nullptr, 0, &algorithm);
      const Written w = Write(pipeline, plain, recordSize, true, true);
      ASSERT_EQ(w.errors, std::vector<uint64_t>(3, 0));
      for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(w.Meta(i).UnprocessedSize(), recordSize);
        EXPECT_EQ(w.Meta(i).Codec(), i == 1 ? Compression::caNone : algorithm.algorithm);
      }
      std::vector<uint64_t> errors;
      EXPECT_TRUE(Read(pipeline, w, recordSize, errors) == plain);
      EXPECT_EQ(errors, std::vector<uint64_t>(3, 0));
    }
  }
}

namespace {

// AES-256-CTR built from the bare block cipher: keystream block j is the
// encryption of the 128-bit big-endian number `counterBlock + j`. It shares
// nothing with a CTR context that could carry state from one record into
// the next, so it stands for what every writer of encrypted records stored.
Bytes CtrFromBlockCipher(const std::array<uint8_t, 32>& key, const uint8_t (&counterBlock)[16], const Bytes& data) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(context, 0);
  uint8_t counter[16];
  std::memcpy(counter, counterBlock, sizeof counter);
  Bytes out(data.size());
  for (size_t at = 0; at < data.size(); at += 16) {
    uint8_t keystream[16];
    int length = 0;
    EXPECT_EQ(EVP_EncryptUpdate(context, keystream, &length, counter, 16), 1);
    for (size_t i = 0; i < 16 && at + i < data.size(); ++i) out[at + i] = data[at + i] ^ keystream[i];
    for (int i = 15; i >= 0 && ++counter[i] == 0; --i) {
    }
  }
  EVP_CIPHER_CTX_free(context);
  return out;
}

}  // namespace

TEST(RecordProcessingPipeline, EncryptedBatchesMatchAesCtrBuiltFromTheBlockCipher) {
  // Records of a size that is no multiple of the block, so that raw and
  // compressed ones alike end inside a keystream block, each followed by
  // another record of the batch. Writes must give, and reads and validation
  // must take, exactly the bytes of a record encrypted on its own.
  const uint32_t recordSize = 1000;
  const auto key = TestKey(15);
  std::vector<Bytes> records = MixedRecords(recordSize, 61);
  const std::vector<Bytes> more = MixedRecords(recordSize, 71);
  records.insert(records.end(), more.begin(), more.end());
  records.push_back(records[1]);
  const Bytes plain = Concat(records);
  const auto count = static_cast<uint32_t>(records.size());
  for (const auto& algorithm : {kNone, kLzo, kZstd}) {
    SCOPED_TRACE(Name(algorithm));
    // The same batch unencrypted: codec and stored bytes before encryption.
    const Written clear = Write(RecordProcessingPipeline(nullptr, nullptr, 0, &algorithm), plain, recordSize);
    ASSERT_EQ(clear.errors, std::vector<uint64_t>(count, 0));
    std::vector<std::pair<RecordMetadata, Bytes>> golden;
    size_t endingInsideABlock = 0;
    for (uint32_t i = 0; i < count; ++i) {
      RecordMetadata m = clear.Meta(i);
      const Bytes stored = CtrFromBlockCipher(key, m.Key.Md5, clear.Stored(i));
      m.SetStored(recordSize, true, m.Codec(), Crc32c(stored), m.DataSize);
      golden.emplace_back(m, stored);
      if (m.DataSize % 16 != 0) ++endingInsideABlock;
    }
    EXPECT_GE(endingInsideABlock, count / 2);

    const RecordProcessingPipeline keyed(key.data(), nullptr, 0, &algorithm);
    const Written w = Write(keyed, plain, recordSize);
    ASSERT_EQ(w.errors, std::vector<uint64_t>(count, 0));
    for (uint32_t i = 0; i < count; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      EXPECT_EQ(w.Stored(i), golden[i].second);
      EXPECT_EQ(
          std::memcmp(w.metadata.data() + size_t{i} * sizeof(RecordMetadata), &golden[i].first, sizeof(RecordMetadata)),
          0);
    }

    // A record that fails after its decryption (bytes garbled before their
    // checksum was taken) sits in the middle: the records after it still
    // decrypt with their own counter blocks.
    std::vector<std::pair<RecordMetadata, Bytes>> stored = golden;
    const uint32_t bad = 3;
    for (size_t i = 0; i < stored[bad].second.size(); i += 7) stored[bad].second[i] ^= 0xA5;
    stored[bad].first.ProcessingWord = Crc32c(stored[bad].second);
    const Written batch = Assemble(stored);
    std::vector<uint64_t> expected(count, 0);
    std::vector<Bytes> expectedOut = records;
    std::vector<uint64_t> errors;
    // Whatever codec the reader is set to: the metadata name the codec.
    const RecordProcessingPipeline reader(key.data(), nullptr, 0, &kLzo);
    EXPECT_EQ(Read(reader, Assemble(golden), recordSize, errors), plain);
    EXPECT_EQ(errors, expected);
    expectedOut[bad] = Bytes(recordSize, 0);
    EXPECT_EQ(Read(reader, batch, recordSize, errors), Concat(expectedOut));
    EXPECT_TRUE(errors[bad] == peHashMismatch || errors[bad] == peCompressionFailed) << errors[bad];
    expected[bad] = errors[bad];
    EXPECT_EQ(errors, expected);
    errors.assign(count, ~uint64_t{0});
    reader.ValidateChecksums(batch.processed.data(), batch.metadata.data(), errors.data(), count, recordSize);
    EXPECT_EQ(errors, expected);
  }
}
