/*
 * Exercises a batch compressor end to end: plain records go through a write that yields packed
 * bytes plus one metadata entry and one error code per record, and those outputs are then fed to
 * the read and checksum calls. The metadata ties the two halves together, since its DataSize
 * values locate each record in the packed bytes and it names the codec used. Damage to a record is
 * expected as a code in that record's error slot, while an unusable batch is expected as an
 * exception. The last test holds the forms that write into caller memory to the same results as
 * the vector forms.
 */
#include "server/datastores/validation/DataCompressor.h"

#include "platform/dataprocessor/PipelineException.h"
#include "platform/dataprocessor/RecordMetadata.h"
#include "server/foundation/errors/Assert.h"
#include "server/pipeline/tests/RecordBatches.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace QorPipelineCompressorTest {

using namespace QorCore;
using namespace QorPipelineTest;
using Compression::AlgorithmDescription;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordKey;
using QorDataStructs::QorRecordMetadata;

namespace {

using Errors = std::vector<QorErrorCodes>;
using Metadata = std::vector<QorRecordMetadata>;

// Lets a test ask a stored entry for Codec() and IsEncrypted(), which describe how that record was
// written, whatever the settings of the compressor at hand.
DataProcessor::RecordMetadata View(const QorRecordMetadata& metadata) {
  return DataProcessor::RecordMetadata::Load(&metadata);
}

// Stored records lie back to back without padding, so this sum must equal the size of the written
// data: entries of 100, 200 and 50 bytes mean 350 bytes in all.
uint64_t StoredBytes(const Metadata& metadata) {
  uint64_t sum = 0;
  for (const auto& m : metadata) sum += m.DataSize;
  return sum;
}

// The outputs of one write. Entry i of metadata and of errors belongs to record i, but data has no
// fixed stride: the start of record i is the sum of the DataSize values before it.
struct Written {
  Bytes data;
  Metadata metadata;
  Errors errors;
};

// The record count comes from the buffer, so 8192 bytes at a record size of 4096 make two records.
// recordSize must not be zero, and a tail shorter than a record would be left out by the division.
Written Write(const DataCompressor& compressor, const Bytes& plain, uint32_t recordSize, uint32_t flags,
              const std::array<uint8_t, 32>& key) {
  Written w;
  compressor.ProcessRecordsForWrite(plain.data(), plain.size() / recordSize, recordSize, flags, key.data(), w.data,
                                    w.metadata, w.errors);
  return w;
}

TEST(DataCompressorTest, PipelineWordsMapToErrorCodesByExactValue) {
  const AlgorithmDescription settings{Compression::caLzo, 0};
  const DataCompressor compressor(&settings);
  // The lookup is by whole value and not by bit. 0x6 shows this best: 0x2 and 0x4 each map to the
  // generic error, yet together they are unknown. Likewise 0x30 joins the alignment and checksum
  // bits and is reported as neither.
  const std::vector<std::pair<uint64_t, QorErrorCodes>> table = {
      {0, QorDataStructs::QorNoError},
      {0x2, QorDataStructs::QorGenericError},
      {0x4, QorDataStructs::QorGenericError},
      {0x8, QorDataStructs::QorStdError},
      {0x10, QorDataStructs::QorPipelineBlockNotAligned},
      {0x20, QorDataStructs::QorPipelineChecksumMismatch},
      {0x40, QorDataStructs::QorPipelineHashMismatch},
      {0x80, QorDataStructs::QorPipelineMd5Failed},
      {0x100, QorDataStructs::QorPipelineSha256Failed},
      {0x200, QorDataStructs::QorPipelineCompressionFailed},
      {0x400, QorDataStructs::QorPipelineAes256Failed},
      // Anything else, several bits at once included.
      {0x1, QorDataStructs::QorPipelineUnknownError},
      {0x30, QorDataStructs::QorPipelineUnknownError},
      {0x6, QorDataStructs::QorPipelineUnknownError},
      {0x800, QorDataStructs::QorPipelineUnknownError},
      {~0ull, QorDataStructs::QorPipelineUnknownError},
  };
  // MapErrorCodes pairs words and codes by index, so the table is split into two vectors of the
  // same order.
  std::vector<uint64_t> words;
  Errors expected;
  for (const auto& [word, code] : table) {
    words.push_back(word);
    expected.push_back(code);
  }
  // The caller sizes the output; the mapping fills the slots it is given.
  Errors mapped(words.size());
  compressor.MapErrorCodes(words, mapped);
  EXPECT_EQ(mapped, expected);

  // Sixteen words against a single slot: a size mismatch trips an assertion and does not shorten
  // the result.
  Errors tooShort(1);
  EXPECT_THROW(compressor.MapErrorCodes(words, tooShort), AssertionFailedException);
}

TEST(DataCompressorTest, FlagsChooseTheCodecAtTheConfiguredLevel) {
  // The configured algorithm is none, so a codec in the results below can only have come from the
  // flags, while the 7 can only have come from the settings.
  const AlgorithmDescription settings{Compression::caNone, 7};
  const DataCompressor compressor(&settings);
  EXPECT_EQ(compressor.AlgorithmForFlags(0x2), (AlgorithmDescription{Compression::caLzo, 7}));
  EXPECT_EQ(compressor.AlgorithmForFlags(0x8), (AlgorithmDescription{Compression::caZStd, 7}));
  // 0xA is 0x2 and 0x8 together, and LZO wins over Zstandard when both are set.
  EXPECT_EQ(compressor.AlgorithmForFlags(0xA), (AlgorithmDescription{Compression::caLzo, 7}));
  // Without a codec the level drops to 0 and the configured 7 is ignored. 0x4 on the next line
  // selects no codec either, so it gives the same answer.
  EXPECT_EQ(compressor.AlgorithmForFlags(0x0), (AlgorithmDescription{Compression::caNone, 0}));
  EXPECT_EQ(compressor.AlgorithmForFlags(0x4), (AlgorithmDescription{Compression::caNone, 0}));
  EXPECT_EQ(*compressor.GetPipelineSettings(), settings);

  // The stored records say which codec wrote them.
  const Bytes plain = TextRecords(2, 4096);
  for (const auto& [flags, codec] : std::vector<std::pair<uint32_t, uint8_t>>{
           {0x2, Compression::caLzo}, {0x8, Compression::caZStd}, {0x0, Compression::caNone}}) {
    Written w = Write(compressor, plain, 4096, flags, NoKey);
    EXPECT_EQ(w.errors, Errors(2, QorDataStructs::QorNoError));
    EXPECT_EQ(View(w.metadata[0]).Codec(), codec) << "flags " << flags;
  }
}

// Every codec, with and without a key, compressible and random records: what
// is written reads back byte for byte, and the stored bytes never exceed
// count x record size.
TEST(DataCompressorTest, WrittenRecordsReadBackExactly) {
  const uint32_t recordSize = 4096;
  const uint32_t count = 5;
  const AlgorithmDescription settings{Compression::caZStd, 3};
  const DataCompressor compressor(&settings);
  // Three flag values, two keys and two kinds of data give twelve round trips, each with its own
  // trace text so that a failure names its combination.
  for (uint32_t flags : {0x0u, 0x2u, 0x8u}) {
    for (const auto& key : {NoKey, Key(1)}) {
      for (const Bytes& plain : {TextRecords(count, recordSize), RandomRecords(count, recordSize, flags)}) {
        SCOPED_TRACE("flags " + std::to_string(flags) + (key == NoKey ? " no key" : " key"));
        Written w = Write(compressor, plain, recordSize, flags, key);
        // These two are ASSERTs because the code below indexes metadata[0] and passes the count to
        // the read, which relies on a full set of entries.
        ASSERT_EQ(w.errors, Errors(count, QorDataStructs::QorNoError));
        ASSERT_EQ(w.metadata.size(), count);
        EXPECT_EQ(w.data.size(), StoredBytes(w.metadata));
        // The bound here is 5 x 4096 = 20480 bytes. It has to hold for the random records too,
        // which a codec cannot be expected to shrink, so callers may size a buffer from the count
        // alone.
        EXPECT_LE(w.data.size(), uint64_t{count} * recordSize);
        EXPECT_EQ(View(w.metadata[0]).IsEncrypted(), key != NoKey) << "an all-zero key means no encryption";

        Metadata copy;
        Bytes restored;
        Errors errors;
        // The read uses the metadata to find and decode each record and also hands back a copy of
        // it. The comparison below requires that copy to equal what the write produced.
        compressor.ProcessRecordsForRead(w.data.data(), w.metadata, copy, count, recordSize, key.data(), restored,
                                         errors);
        EXPECT_EQ(errors, Errors(count, QorDataStructs::QorNoError));
        EXPECT_EQ(restored, plain);
        EXPECT_EQ(copy, w.metadata);

        // Checks the stored bytes without handing back any plain data. It takes the same key as
        // the read and replaces the error list that the read filled.
        compressor.ValidateChecksums(w.data.data(), w.metadata, count, recordSize, key.data(), errors);
        EXPECT_EQ(errors, Errors(count, QorDataStructs::QorNoError));
      }
    }
  }
}

TEST(DataCompressorTest, OneNonZeroByteMakesAKey) {
  const AlgorithmDescription settings{Compression::caLzo, 0};
  const DataCompressor compressor(&settings);
  const Bytes plain = TextRecords(1, 1024);
  // First, inner and last position of the 32-byte key. A test for a present key that looked only
  // at the first 16 bytes would pass at 0 and miss 17 and 31, leaving those records unencrypted.
  for (size_t at : {0u, 17u, 31u}) {
    std::array<uint8_t, 32> key{};
    key[at] = 1;
    Written w = Write(compressor, plain, 1024, 0x2, key);
    EXPECT_TRUE(View(w.metadata[0]).IsEncrypted()) << "byte " << at;
    Metadata copy;
    Bytes restored;
    Errors errors;
    compressor.ProcessRecordsForRead(w.data.data(), w.metadata, copy, 1, 1024, key.data(), restored, errors);
    EXPECT_EQ(restored, plain);
  }
}

TEST(DataCompressorTest, RecordsReadBackWithTheCodecTheyWereWrittenWith) {
  const uint32_t recordSize = 8192;
  const Bytes plain = TextRecords(3, recordSize);
  const AlgorithmDescription zstd{Compression::caZStd, 5};
  const AlgorithmDescription lzo{Compression::caLzo, 0};
  // The reader is set up for a different algorithm and level than the writer, so a correct result
  // shows that the codec is taken from the metadata and not from the reader's settings.
  const DataCompressor writer(&zstd);
  const DataCompressor reader(&lzo);

  for (const auto& key : {NoKey, Key(4)}) {
    Written w = Write(writer, plain, recordSize, 0x8, key);
    ASSERT_EQ(View(w.metadata[0]).Codec(), Compression::caZStd);
    // The data must really have shrunk. Otherwise the records could be read back by plain copying
    // and the test would prove nothing about the choice of codec.
    ASSERT_LT(w.data.size(), plain.size());

    // Metadata in and copy target are the same vector: read in place.
    Metadata metadata = w.metadata;
    Bytes restored;
    Errors errors;
    reader.ProcessRecordsForRead(w.data.data(), metadata, metadata, 3, recordSize, key.data(), restored, errors);
    EXPECT_EQ(errors, Errors(3, QorDataStructs::QorNoError));
    EXPECT_EQ(restored, plain);
    // Reading in place must leave the entries as they were, even though the copy is written over
    // its own source.
    EXPECT_EQ(metadata, w.metadata);
  }
}

TEST(DataCompressorTest, DamagedRecordsFailAloneAndNeverOverrun) {
  const uint32_t recordSize = 4096;
  const Bytes plain = TextRecords(4, recordSize);
  const AlgorithmDescription settings{Compression::caLzo, 0};
  const DataCompressor compressor(&settings);
  Written w = Write(compressor, plain, recordSize, 0x2, Key(2));
  ASSERT_EQ(w.errors, Errors(4, QorDataStructs::QorNoError));

  // Flip one stored byte of record 2.
  const uint64_t record2 = uint64_t{w.metadata[0].DataSize} + w.metadata[1].DataSize;
  // Records are packed, so record 2 starts after the stored sizes of records 0 and 1: with sizes
  // 900 and 1000 it starts at 1900 and the byte changed is 1903. XOR with a non-zero mask
  // guarantees that the byte differs.
  w.data[record2 + 3] ^= 0x40;
  Errors errors;
  compressor.ValidateChecksums(w.data.data(), w.metadata, 4, recordSize, Key(2).data(), errors);
  EXPECT_EQ(errors, (Errors{QorDataStructs::QorNoError, QorDataStructs::QorNoError, QorDataStructs::QorPipelineChecksumMismatch, QorDataStructs::QorNoError}));

  Metadata copy;
  Bytes restored;
  compressor.ProcessRecordsForRead(w.data.data(), w.metadata, copy, 4, recordSize, Key(2).data(), restored, errors);
  EXPECT_EQ(errors, (Errors{QorDataStructs::QorNoError, QorDataStructs::QorNoError, QorDataStructs::QorPipelineChecksumMismatch, QorDataStructs::QorNoError}));
  // Restored records sit at fixed slots of recordSize bytes, whatever happened to their
  // neighbours. Bytes 0 to 8191 and 12288 to 16383 must match; the slot of the failed record, 8192
  // to 12287, is not compared here.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 2 * recordSize, restored.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 3 * recordSize, plain.end(), restored.begin() + 3 * recordSize));

  // Metadata that claims more stored bytes than a record may take.
  Metadata lying = w.metadata;
  // 4097 is one more than the 4096 a record may occupy. The batch below has a count of 2, which
  // keeps the damaged record 2 out of it, so an error in slot 1 can only come from the false size.
  lying[1].DataSize = recordSize + 1;
  compressor.ProcessRecordsForRead(w.data.data(), lying, copy, 2, recordSize, Key(2).data(), restored, errors);
  EXPECT_EQ(errors[0], QorDataStructs::QorNoError);
  EXPECT_NE(errors[1], QorDataStructs::QorNoError);

  // An encrypted record read without its key.
  compressor.ValidateChecksums(w.data.data(), w.metadata, 1, recordSize, NoKey.data(), errors);
  // The metadata still has four entries while the count is 1: a longer vector is accepted and only
  // the counted records are reported. The missing key shows up as a decryption error for the
  // record, not as an exception.
  compressor.ProcessRecordsForRead(w.data.data(), w.metadata, copy, 1, recordSize, NoKey.data(), restored, errors);
  EXPECT_EQ(errors, Errors{QorDataStructs::QorPipelineAes256Failed});
}

TEST(DataCompressorTest, KeysAreTheRecordsMd5InTheLastSixteenBytes) {
  const AlgorithmDescription settings{Compression::caLzo, 0};
  const DataCompressor compressor(&settings);
  Bytes plain = TextRecords(3, 1024);
  std::copy(plain.begin(), plain.begin() + 1024, plain.begin() + 2048);  // record 2 repeats record 0
  std::vector<QorRecordKey> keys;
  Errors errors;
  // Flags and key are the same as in the write further down, so the keys from both paths can be
  // compared.
  compressor.CalculateDedupeKeys(plain.data(), 3, 1024, 0x2, NoKey.data(), keys, errors);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(errors, Errors(3, QorDataStructs::QorNoError));
  // Equal content gives equal keys regardless of position, which is what lets a repeated record be
  // recognised. Record 1 holds other text and must differ.
  EXPECT_EQ(keys[0], keys[2]);
  EXPECT_FALSE(keys[0] == keys[1]);

  // The write computes the same keys into the metadata.
  Written w = Write(compressor, plain, 1024, 0x2, NoKey);
  // The comparison starts at byte 32, so this test makes no claim about whether the first 32 bytes
  // of the two keys agree.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::equal(keys[i].Bytes.begin() + 32, keys[i].Bytes.end(), w.metadata[i].Key.Bytes.begin() + 32));
}

TEST(DataCompressorTest, EmptyBatchesAndRefusedArguments) {
  const AlgorithmDescription settings{Compression::caLzo, 0};
  const DataCompressor compressor(&settings);
  // The outputs start out filled, so finding them empty afterwards shows that an empty batch
  // clears old results and does not merely leave them alone.
  Bytes data(3, 1);
  Metadata metadata(2);
  Errors errors(4);
  // A null record pointer is accepted as long as the count is zero. The same pointer with a count
  // of one is refused below.
  compressor.ProcessRecordsForWrite(nullptr, 0, 512, 0x2, NoKey.data(), data, metadata, errors);
  EXPECT_TRUE(data.empty());
  EXPECT_TRUE(metadata.empty());
  EXPECT_TRUE(errors.empty());

  // The library refuses whole batches by exception.
  std::vector<QorRecordKey> keys;
  EXPECT_THROW(compressor.CalculateDedupeKeys(nullptr, 1, 512, 0, NoKey.data(), keys, errors),
               Exceptions::PipelineException);
  // One metadata entry for one record, but a record size of zero.
  EXPECT_THROW(compressor.ValidateChecksums(data.data(), Metadata(1), 1, 0, NoKey.data(), errors),
               Exceptions::PipelineException);

  // Counts the library cannot take, and metadata shorter than the count, are
  // refused before anything is read.
  EXPECT_THROW(compressor.CalculateDedupeKeys(nullptr, 1ull << 32, 512, 0, NoKey.data(), keys, errors),
               QorMisc::ArgumentException);
  Metadata copy;
  // One metadata entry against a count of 2. The missing second entry must be noticed by comparing
  // sizes, before the loop over records could step past the end of the vector.
  EXPECT_THROW(compressor.ProcessRecordsForRead(data.data(), Metadata(1), copy, 2, 512, NoKey.data(), data, errors),
               QorMisc::ArgumentException);
  EXPECT_THROW(compressor.ValidateChecksums(data.data(), Metadata(1), 2, 512, NoKey.data(), errors),
               QorMisc::ArgumentException);
}

// Only the vector forms of its own: the ...Into forms are the interface's
// defaults, which go through them.
class VectorFormsOnly final : public IDataCompressor {
 public:
  // Keeps a reference and takes no ownership, so the wrapped compressor must outlive this object.
  explicit VectorFormsOnly(const DataCompressor& inner) : inner_(inner) {}
  void CalculateDedupeKeys(const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t flags, const void* key,
                           std::vector<QorRecordKey>& keys, Errors& errors) const override {
    inner_.CalculateDedupeKeys(records, count, recordSize, flags, key, keys, errors);
  }
  void ProcessRecordsForWrite(const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t flags,
                              const void* key, std::vector<uint8_t>& data, Metadata& metadata,
                              Errors& errors) const override {
    inner_.ProcessRecordsForWrite(records, count, recordSize, flags, key, data, metadata, errors);
  }
  void ProcessRecordsForRead(const uint8_t* processed, const Metadata& metadata, Metadata& copy, uint64_t count,
                             uint32_t recordSize, const void* key, std::vector<uint8_t>& data,
                             Errors& errors) const override {
    inner_.ProcessRecordsForRead(processed, metadata, copy, count, recordSize, key, data, errors);
  }
  void ValidateChecksums(const uint8_t* processed, const Metadata& metadata, uint64_t count, uint32_t recordSize,
                         const void* key, Errors& errors) const override {
    inner_.ValidateChecksums(processed, metadata, count, recordSize, key, errors);
  }
  // Hands out the inner compressor's pointer, so both report the same settings object.
  const AlgorithmDescription* GetPipelineSettings() const override { return inner_.GetPipelineSettings(); }

 private:
  const DataCompressor& inner_;
};

TEST(DataCompressorTest, IntoTheCallersMemoryEveryByteCountedIsWrittenAndTheRoomIsChecked) {
  const uint32_t recordSize = 4096;
  const uint32_t count = 4;
  const Bytes plain = TextRecords(count, recordSize);
  const AlgorithmDescription settings{Compression::caZStd, 3};
  const DataCompressor direct(&settings);
  // Wraps the compressor above, so the two differ only in how the caller's memory gets filled, not
  // in codec, level or key handling.
  const VectorFormsOnly defaults(direct);
  // The vector form supplies the reference result that both implementations must reproduce byte
  // for byte.
  const Written expected = Write(direct, plain, recordSize, 0x8, Key(5));
  ASSERT_EQ(expected.errors, Errors(count, QorDataStructs::QorNoError));
  // The record to damage: the third one's first stored byte.
  const uint64_t record2 = uint64_t{expected.metadata[0].DataSize} + expected.metadata[1].DataSize;

  // The casts give both pointers the interface type, without which the braced list would have no
  // single element type.
  for (const IDataCompressor* compressor : {static_cast<const IDataCompressor*>(&direct),
                                            static_cast<const IDataCompressor*>(&defaults)}) {
    SCOPED_TRACE(compressor == &direct ? "in place" : "the interface's defaults");
    // Memory that held something else before: none of it may show through.
    Bytes room(size_t{count} * recordSize, 0xAA);
    Metadata metadata;
    Errors errors;
    // The return value is the number of bytes stored at the front of the room, here at most 4 x
    // 4096 = 16384. Bytes after that are not examined.
    const uint64_t stored = compressor->ProcessRecordsForWriteInto(plain.data(), count, recordSize, 0x8,
                                                                    Key(5).data(), room.data(), room.size(), metadata,
                                                                    errors);
    EXPECT_EQ(errors, expected.errors);
    EXPECT_EQ(metadata, expected.metadata);
    ASSERT_EQ(stored, expected.data.size());
    EXPECT_TRUE(std::equal(expected.data.begin(), expected.data.end(), room.begin()));

    // A damaged record's slot reads as zeros, the others as written.
    Bytes damaged = expected.data;
    damaged[record2] ^= 0x01;
    // The 0xAA fill matters for the damaged record: zeros in its slot can only be there because
    // the read wrote them.
    Bytes restored(size_t{count} * recordSize, 0xAA);
    Metadata copy;
    compressor->ProcessRecordsForReadInto(damaged.data(), expected.metadata, copy, count, recordSize, Key(5).data(),
                                          restored.data(), restored.size(), errors);
    EXPECT_EQ(errors, (Errors{QorDataStructs::QorNoError, QorDataStructs::QorNoError,
                              QorDataStructs::QorPipelineChecksumMismatch, QorDataStructs::QorNoError}));
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 2 * recordSize, restored.begin()));
    // The third slot covers bytes 8192 to 12287. Clearing it keeps a caller from mistaking
    // leftover memory for record data when it overlooks the error code.
    EXPECT_EQ(Bytes(restored.begin() + 2 * recordSize, restored.begin() + 3 * recordSize), Bytes(recordSize, 0));
    EXPECT_TRUE(std::equal(plain.begin() + 3 * recordSize, plain.end(), restored.begin() + 3 * recordSize));

    // Room one byte short of the batch: refused before a byte is written.
    Bytes shortRoom(size_t{count} * recordSize - 1, 0xAA);
    // The room is 16383 bytes. The demand is for count x record size and not for the compressed
    // size, so the call is refused even if the stored bytes would have fitted.
    EXPECT_THROW(compressor->ProcessRecordsForWriteInto(plain.data(), count, recordSize, 0x8, Key(5).data(),
                                                        shortRoom.data(), shortRoom.size(), metadata, errors),
                 QorMisc::ArgumentException);
    EXPECT_THROW(compressor->ProcessRecordsForReadInto(expected.data.data(), expected.metadata, copy, count,
                                                       recordSize, Key(5).data(), shortRoom.data(), shortRoom.size(),
                                                       errors),
                 QorMisc::ArgumentException);
    // The fill is intact after both refusals, which shows that the size check comes before any
    // output.
    EXPECT_EQ(shortRoom, Bytes(size_t{count} * recordSize - 1, 0xAA));
  }
}

}  // namespace

}  // namespace QorPipelineCompressorTest
