/*
 * Tests the C entry points and checks them against the pipeline class: both must give the same
 * keys, and records written by one must read back through the other. The helpers at the top wrap
 * the C handles in smart pointers and pack a write into the same Written form that the class
 * helpers use, so results can be compared directly. Other tests cover status codes, the marking of
 * refused batches and the MD5 function. Output variables often start with a wrong value, so that a
 * call which writes nothing fails the test.
 */
#include "platform/dataprocessor/DataProcessorApi.h"
#include "platform/dataprocessor/PipelineErrors.h"
#include "platform/dataprocessor/RecordProcessingPipeline.h"
#include "platform/dataprocessor/tests/TestRecords.h"

#include <gtest/gtest.h>

#include <memory>

using namespace DataProcessorTest;
using namespace DataProcessor;
using Compression::AlgorithmDescription;

namespace {

// Lets unique_ptr give the handle back through the C interface, as a client would, instead of
// deleting a type it does not know.
struct ProcessorDeleter {
  void operator()(QorDataProcessor* p) const { DestroyDataProcessor(p); }
};
struct CryptoDeleter {
  void operator()(QorCryptoContext* c) const { DestroyCryptoContext(c); }
};
using Processor = std::unique_ptr<QorDataProcessor, ProcessorDeleter>;
using Crypto = std::unique_ptr<QorCryptoContext, CryptoDeleter>;

// EXPECT rather than ASSERT, because the ASSERT macros work only in functions returning void. If
// creation fails, the returned pointer is null and later batch calls are refused.
Processor MakeProcessor(const AlgorithmDescription& algorithm) {
  QorDataProcessor* handle = nullptr;
  EXPECT_EQ(CreateDataProcessor(8, 1, &algorithm, &handle), dpsSuccess);
  return Processor(handle);
}

Crypto MakeCrypto(const std::array<uint8_t, 32>& key) {
  QorCryptoContext* context = nullptr;
  // The context copies the key, so the array passed in need not outlive it.
  EXPECT_EQ(CreateCryptoContext(key.data(), &context, 32, 0), dpsSuccess);
  return Crypto(context);
}

// Writes through the C entry point, as the core client's full pipeline does.
Written WriteThroughApi(const QorDataProcessor* processor, const QorCryptoContext* crypto, const Bytes& plain,
                        uint32_t recordSize, uint8_t compress = 1, uint8_t sha256 = 0) {
  // Whole records only: the division drops a partial record at the end of plain.
  const uint32_t count = static_cast<uint32_t>(plain.size() / recordSize);
  Written w;
  // Sized for the worst case, every record stored at full size; the real length is known only
  // after the call.
  w.processed.assign(plain.size(), 0);
  w.metadata.assign(size_t{count} * sizeof(RecordMetadata), 0);
  w.errors.assign(count, 0);
  EXPECT_EQ(DataProcessorProcessRecordsForWrite(compress, crypto, plain.data(), w.processed.data(), w.metadata.data(),
                                                w.errors.data(), count, recordSize, 1, sha256, processor),
            dpsSuccess);
  // Records lie back to back, so the sum of their DataSize values is the used length. Three
  // records stored as 100, 4,096 and 2,100 bytes would leave 6,296 of 12,288.
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += w.Meta(i).DataSize;
  w.processed.resize(total);
  return w;
}

}  // namespace

TEST(DataProcessorApi, DefaultSettingAndProcessorCreation) {
  // Both fields start away from the expected default, so the comparison below shows that each was
  // overwritten.
  AlgorithmDescription algorithm{Compression::caNone, 9};
  EXPECT_EQ(GetDefaultCompressionAlgorithm(&algorithm), dpsSuccess);
  EXPECT_EQ(algorithm, (AlgorithmDescription{Compression::caLzo, 0}));
  EXPECT_EQ(GetDefaultCompressionAlgorithm(nullptr), dpsInvalidArgument);

  // A non-null pointer that is never followed. Finding null afterwards proves that the failed call
  // cleared it.
  QorDataProcessor* handle = reinterpret_cast<QorDataProcessor*>(&algorithm);
  const AlgorithmDescription unknown{3, 0};
  EXPECT_EQ(CreateDataProcessor(4, 1, &unknown, &handle), dpsUnknownAlgorithm);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(CreateDataProcessor(4, 1, nullptr, &handle), dpsInvalidArgument);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(CreateDataProcessor(4, 1, &algorithm, nullptr), dpsInvalidArgument);
  // Both destroy functions accept null. There is nothing to compare; the test passes by getting
  // past these lines.
  DestroyDataProcessor(nullptr);
  DestroyCryptoContext(nullptr);
}

TEST(DataProcessorApi, SameRecordGivesSameKeyThroughClassAndFunction) {
  const uint32_t recordSize = 4096;
  const Bytes plain = Concat({MakeRecord(Kind::Text, recordSize, 1), MakeRecord(Kind::Random, recordSize, 2),
                              MakeRecord(Kind::Zeros, recordSize, 3)});
  const AlgorithmDescription zstd{Compression::caZStd, 3};
  const auto processor = MakeProcessor(zstd);
  RecordProcessingPipeline pipeline(nullptr, nullptr, 0, &zstd);

  // Different fill bytes on the two sides: bytes left unwritten by both calls would make the
  // comparison of the keys fail.
  Bytes keysApi(3 * sizeof(RecordKey), 0xEE), keysClass(3 * sizeof(RecordKey), 0x11);
  std::vector<uint64_t> errorsApi(3, 7), errorsClass(3, 7);
  EXPECT_EQ(DataProcessorCalculateDedupeKeys(plain.data(), keysApi.data(), errorsApi.data(), 3, recordSize,
                                             processor.get()),
            dpsSuccess);
  pipeline.CalculateDedupeKeys(plain.data(), keysClass.data(), errorsClass.data(), 3, recordSize);
  EXPECT_EQ(errorsApi, std::vector<uint64_t>(3, 0));
  EXPECT_EQ(errorsClass, std::vector<uint64_t>(3, 0));
  // Compares all 48 bytes of each key, including bytes 0-31, which must be zero because this call
  // computes no SHA-256.
  EXPECT_EQ(keysApi, keysClass);

  // The keys a write puts into the metadata agree as well, SHA-256 included.
  const Written api = WriteThroughApi(processor.get(), nullptr, plain, recordSize, 1, 1);
  const Written cls = Write(pipeline, plain, recordSize, true, true);
  for (uint32_t i = 0; i < 3; ++i) {
    const RecordMetadata m = api.Meta(i);
    EXPECT_EQ(m.Key, cls.Meta(i).Key);
    EXPECT_TRUE(m.Key.HasSha256());
    // Only the MD5 part is compared, as the written key also holds a SHA-256 where the dedupe key
    // has zeros. For record 1 the range is bytes 80 to 95: 1 x 48 + 32 up to 1 x 48 + 48.
    EXPECT_EQ(Bytes(m.Key.Md5, m.Key.Md5 + 16),
              Bytes(keysApi.begin() + i * 48 + 32, keysApi.begin() + i * 48 + 48));
  }
}

// Runs three client codecs, each with and without encryption, and in each of the six passes sends
// records both ways between the C functions and the class.
TEST(DataProcessorApi, RecordsWrittenByAClientReadBackInTheServerAndBack) {
  const uint32_t recordSize = 4096;
  const Bytes plain = Concat({MakeRecord(Kind::Text, recordSize, 5), MakeRecord(Kind::Random, recordSize, 6),
                              MakeRecord(Kind::HalfRandom, recordSize, 7)});
  const auto key = TestKey(12);
  const auto crypto = MakeCrypto(key);
  // The server side is configured differently on purpose: records carry their codec.
  const AlgorithmDescription serverSetting{Compression::caLzo, 0};
  for (const auto& clientSetting : {AlgorithmDescription{Compression::caLzo, 0},
                                    AlgorithmDescription{Compression::caZStd, 5},
                                    AlgorithmDescription{Compression::caNone, 0}}) {
    const auto processor = MakeProcessor(clientSetting);
    for (const bool encrypted : {false, true}) {
      SCOPED_TRACE(std::to_string(clientSetting.algorithm) + (encrypted ? " encrypted" : " plain"));
      // The server gets the key only in the encrypted passes, matching clientCrypto below; both
      // sides must agree on it, while their codecs may differ.
      RecordProcessingPipeline server(encrypted ? key.data() : nullptr, nullptr, 0, &serverSetting);

      const QorCryptoContext* clientCrypto = encrypted ? crypto.get() : nullptr;
      const Written fromClient = WriteThroughApi(processor.get(), clientCrypto, plain, recordSize);
      EXPECT_EQ(fromClient.errors, std::vector<uint64_t>(3, 0));
      std::vector<uint64_t> errors;
      EXPECT_EQ(Read(server, fromClient, recordSize, errors), plain);
      EXPECT_EQ(errors, std::vector<uint64_t>(3, 0));
      // Validation works on the stored bytes alone, so it needs no output buffer for records.
      server.ValidateChecksums(fromClient.processed.data(), fromClient.metadata.data(), errors.data(), 3, recordSize);
      EXPECT_EQ(errors, std::vector<uint64_t>(3, 0));

      // The way back: the server writes with its own caLzo setting, so in the caZStd and caNone
      // passes the client's processor has to read records of a codec it is not set to.
      const Written fromServer = Write(server, plain, recordSize);
      // The output starts as 0xAA and the results as 9, so matching data and zero results must
      // come from the call.
      Bytes out(plain.size(), 0xAA);
      std::vector<uint64_t> results(3, 9);
      EXPECT_EQ(DataProcessorProcessRecordsForRead(clientCrypto, fromServer.processed.data(),
                                                   out.data(), fromServer.metadata.data(), results.data(), 3,
                                                   recordSize, processor.get()),
                dpsSuccess);
      EXPECT_EQ(out, plain);
      EXPECT_EQ(results, std::vector<uint64_t>(3, 0));
    }
  }
}

TEST(DataProcessorApi, CompressByteZeroStoresEveryRecordRaw) {
  const uint32_t recordSize = 1024;
  const Bytes plain = Concat({MakeRecord(Kind::Zeros, recordSize, 1), MakeRecord(Kind::Text, recordSize, 2)});
  const auto processor = MakeProcessor({Compression::caLzo, 0});
  // The same processor is used for both writes; only the compress byte differs, so it alone
  // explains the different codecs.
  const Written raw = WriteThroughApi(processor.get(), nullptr, plain, recordSize, 0);
  const Written compressed = WriteThroughApi(processor.get(), nullptr, plain, recordSize, 1);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(+raw.Meta(i).Codec(), Compression::caNone);
    // The unary plus hands EXPECT_EQ a promoted copy of the value instead of the metadata field
    // itself, as the macro takes its arguments by reference.
    EXPECT_EQ(+raw.Meta(i).DataSize, recordSize);
    EXPECT_EQ(compressed.Meta(i).Codec(), Compression::caLzo);
    // Holds because zeros and text both shrink. A record that did not shrink would be no use in
    // this check.
    EXPECT_LT(+compressed.Meta(i).DataSize, recordSize);
  }
  // With no codec and no key, each record is stored as it came and at full size, so the
  // back-to-back layout equals the input.
  EXPECT_EQ(raw.processed, plain);
}

// Three batches are refused for three different reasons, and each must return dpsInvalidArgument
// and also put peBatchRefused in both result words.
TEST(DataProcessorApi, RefusedBatchMarksEveryRecord) {
  const uint32_t recordSize = 256;
  // One block of 512 bytes, passed below as two records of 256.
  const Bytes plain = MakeRecord(Kind::Text, 2 * recordSize, 1);
  const auto processor = MakeProcessor({Compression::caZStd, 1});
  Bytes out(plain.size()), metadata(2 * sizeof(RecordMetadata));
  std::vector<uint64_t> results(2, 0);
  const std::vector<uint64_t> refused(2, peBatchRefused);

  // Refused for the null processor, before any buffer is checked. out stands in as the key buffer
  // here; two keys would take 96 of its 512 bytes.
  EXPECT_EQ(DataProcessorCalculateDedupeKeys(plain.data(), out.data(), results.data(), 2, recordSize, nullptr),
            dpsInvalidArgument);
  EXPECT_EQ(results, refused);

  // Cleared before each call, so marks left by the previous refusal cannot pass for new ones.
  results.assign(2, 0);
  // Refused for the record size: after the count of 2 comes a recordSize of 0, then computeKey 1
  // and calculateSha256 0.
  EXPECT_EQ(DataProcessorProcessRecordsForWrite(1, nullptr, plain.data(), out.data(), metadata.data(), results.data(),
                                                2, 0, 1, 0, processor.get()),
            dpsInvalidArgument);
  EXPECT_EQ(results, refused);

  results.assign(2, 0);
  // The first null is the crypto context, which is allowed and means no encryption. The second,
  // the processed buffer, is what gets the batch refused.
  EXPECT_EQ(DataProcessorProcessRecordsForRead(nullptr, nullptr, out.data(), metadata.data(), results.data(), 2,
                                               recordSize, processor.get()),
            dpsInvalidArgument);
  EXPECT_EQ(results, refused);
}

// Each call departs from a valid one in a single argument, so each refusal has one cause: key
// length, zero key, options, null key or null output pointer.
TEST(DataProcessorApi, CryptoContextTakesOnlyAFullNonZeroKey) {
  const auto key = TestKey(1);
  const std::array<uint8_t, 32> zero{};
  // A made-up non-null address, never followed; the first refused call must replace it with null.
  QorCryptoContext* context = reinterpret_cast<QorCryptoContext*>(0x1);
  EXPECT_EQ(CreateCryptoContext(key.data(), &context, 16, 0), dpsInvalidArgument);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(CreateCryptoContext(zero.data(), &context, 32, 0), dpsInvalidArgument);
  EXPECT_EQ(CreateCryptoContext(key.data(), &context, 32, 1), dpsInvalidArgument);
  EXPECT_EQ(CreateCryptoContext(nullptr, &context, 32, 0), dpsInvalidArgument);
  EXPECT_EQ(CreateCryptoContext(key.data(), nullptr, 32, 0), dpsInvalidArgument);
  EXPECT_EQ(context, nullptr);
}

TEST(DataProcessorApi, LargeMd5IsTheStandardDigest) {
  uint8_t digest[16] = {};
  // Null data is valid when the size is 0, and the result is the well-known MD5 of the empty
  // message.
  EXPECT_EQ(CalculateLargeMD5Digest(nullptr, 0, digest), dpsSuccess);
  EXPECT_EQ(Bytes(digest, digest + 16), (Bytes{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98,
                                               0xec, 0xf8, 0x42, 0x7e}));
  const char* abc = "abc";
  EXPECT_EQ(CalculateLargeMD5Digest(abc, 3, digest), dpsSuccess);
  EXPECT_EQ(Bytes(digest, digest + 16), (Bytes{0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d,
                                               0x28, 0xe1, 0x7f, 0x72}));

  // 5 << 20 is 5,242,880 bytes, below the 1 GiB slice, so the whole buffer goes to the digest in
  // one update. The expected value comes from the test helper, not from a constant.
  const Bytes big = MakeRecord(Kind::HalfRandom, 5 << 20, 99);
  EXPECT_EQ(CalculateLargeMD5Digest(big.data(), big.size(), digest), dpsSuccess);
  EXPECT_EQ(Bytes(digest, digest + 16), Digest(EVP_md5(), big));

  EXPECT_EQ(CalculateLargeMD5Digest(abc, 3, nullptr), dpsInvalidArgument);
  // The same null data that was accepted with size 0 is refused once the size says there are bytes
  // to read.
  EXPECT_EQ(CalculateLargeMD5Digest(nullptr, 3, digest), dpsInvalidArgument);
}
