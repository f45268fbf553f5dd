// ixo on temporary image files: sizes and record counts, record reads with
// zeros past the end, the direct-I/O alignment (used for a real O_DIRECT
// read), keys against qor_data_processor's, MD5, and re-keying a crypto
// context.

#include "platform/dataprocessor/DataProcessorApi.h"
#include "platform/hostvolume/HostVolumeApi.h"
#include "tests/support/TempDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace HostVolumeApiTestNames {

using Bytes = std::vector<uint8_t>;

// The standard fixes the output of mt19937, so the same size and seed give the same bytes on every
// run and platform. Each byte is the low 8 bits of one 32-bit draw, and size 0 gives an empty
// buffer.
Bytes PatternBytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// The content goes through a std::string built from iterators, not from a C string, so zero bytes
// inside it survive. Writing the same name twice in one directory yields the same path.
std::string MakeImage(const QorTest::TempDirectory& directory, const std::string& name, const Bytes& content) {
  const auto path = (directory / name).string();
  QorTest::WriteWholeFile(path, std::string(content.begin(), content.end()));
  return path;
}

// Gathers the six out-values of ixo_determine_fs_sizes. The members stand in the order of its
// out-parameters, which lets a test preset them all with one brace list.
struct FsSizes {
  uint64_t Total = 0, Used = 0, Free = 0, Block = 0, Records = 0, Flags = 0;
};

// Passes six valid pointers in every call, so whatever is refused here is refused for the path or
// the record size. The null out-pointer case has to call the API directly.
int32_t QuerySizes(const char* path, uint32_t recordSize, FsSizes& sizes) {
  return ixo_determine_fs_sizes(path, recordSize, &sizes.Total, &sizes.Used, &sizes.Free, &sizes.Block, &sizes.Records,
                                &sizes.Flags);
}

// The record count rounds up and the flag tells whether it had to: 10000 bytes in records of 4096
// are two full records and 1808 bytes more, so 3 records and ixoPartialLastRecord. With records of
// 1 byte the same image divides evenly and the flag stays off.
TEST(HostVolumeApi, SizesAndRecordCountsOfImageFiles) {
  QorTest::TempDirectory directory;
  struct Case {
    size_t Size;
    uint32_t RecordSize;
    uint64_t Records;
    uint64_t Flags;
  };
  const Case cases[] = {
      {0, 4096, 0, ixoImageFile},
      {8192, 4096, 2, ixoImageFile},
      {10000, 4096, 3, ixoImageFile | ixoPartialLastRecord},
      {1, 4096, 1, ixoImageFile | ixoPartialLastRecord},
      {10000, 1, 10000, ixoImageFile},
  };
  for (const auto& c : cases) {
    // The name carries only the size, so both cases of 10000 bytes write the same file. The fixed
    // seed makes the second write repeat the first.
    const auto path = MakeImage(directory, "image" + std::to_string(c.Size), PatternBytes(c.Size, 1));
    FsSizes sizes;
    ASSERT_EQ(QuerySizes(path.c_str(), c.RecordSize, sizes), 0) << c.Size;
    EXPECT_EQ(sizes.Total, c.Size);
    EXPECT_EQ(sizes.Records, c.Records) << c.Size << "/" << c.RecordSize;
    EXPECT_EQ(sizes.Flags, c.Flags) << c.Size << "/" << c.RecordSize;
    EXPECT_LE(sizes.Used, sizes.Total);
    // Holds exactly for image files, whose free bytes are computed as total less used. The used
    // bytes are capped at the size first: a 1-byte image that occupies a 4096-byte block reports 1
    // used and 0 free.
    EXPECT_EQ(sizes.Used + sizes.Free, sizes.Total);
    EXPECT_GT(sizes.Block, 0u);
  }
}

TEST(HostVolumeApi, ASparseImageReportsLessUsedThanItsSize) {
  QorTest::TempDirectory directory;
  const auto path = (directory / "sparse").string();
  const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(descriptor, 0);
  // Extending the file this way stores no data, so its 64 MiB are one hole until the write below
  // puts 4096 bytes in the middle. 64 MiB in records of 65536 bytes make the 1024 records expected
  // further down.
  ASSERT_EQ(::ftruncate(descriptor, 64 << 20), 0);
  const Bytes middle = PatternBytes(4096, 2);
  ASSERT_EQ(::pwrite(descriptor, middle.data(), middle.size(), 32 << 20), 4096);
  ::close(descriptor);
  FsSizes sizes;
  ASSERT_EQ(QuerySizes(path.c_str(), 65536, sizes), 0);
  EXPECT_EQ(sizes.Total, uint64_t{64} << 20);
  EXPECT_EQ(sizes.Records, 1024u);
  EXPECT_GE(sizes.Used, 4096u);
  // Needs a file system that supports holes. One that allocated the whole length would report used
  // equal to total.
  EXPECT_LT(sizes.Used, sizes.Total);
  EXPECT_EQ(sizes.Free, sizes.Total - sizes.Used);
}

TEST(HostVolumeApi, SizesOfAMountedVolumeAndRefusals) {
  QorTest::TempDirectory directory;
  FsSizes sizes;
  ASSERT_EQ(QuerySizes(directory.Path().c_str(), 4096, sizes), 0);
  // The mask keeps just the three kind bits, so exactly one kind must be set while other flags,
  // such as the one for a partial last record, may take any value.
  EXPECT_EQ(sizes.Flags & (ixoImageFile | ixoBlockDevice | ixoMountedVolume), uint64_t{ixoMountedVolume});
  EXPECT_GT(sizes.Total, 0u);
  // Used and free are each held against the total, and their sum is left unchecked: used comes
  // from f_bfree but free from f_bavail, which can leave out blocks reserved for privileged users.
  // The sum may therefore fall short of the total.
  EXPECT_LE(sizes.Used, sizes.Total);
  EXPECT_LE(sizes.Free, sizes.Total);

  // Nobody opens the FIFO for writing, so a plain blocking open would hang the test here. The
  // volume is opened with O_NONBLOCK and turned away afterwards by its file type, which gives
  // ENODEV.
  const auto fifo = (directory / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto image = MakeImage(directory, "image", PatternBytes(100, 3));
  // The sevens are markers. Every refused call below gets this same object, and the checks at the
  // end prove that the out-values are written only on success.
  FsSizes untouched{7, 7, 7, 7, 7, 7};
  EXPECT_EQ(QuerySizes((directory / "missing").c_str(), 4096, untouched), ENOENT);
  EXPECT_EQ(QuerySizes(fifo.c_str(), 4096, untouched), ENODEV);
  EXPECT_EQ(QuerySizes(image.c_str(), 0, untouched), EINVAL);
  EXPECT_EQ(QuerySizes(nullptr, 4096, untouched), EINVAL);
  EXPECT_EQ(QuerySizes("", 4096, untouched), EINVAL);
  // Only the pointer for the total is null. One missing out-pointer is enough for EINVAL, and the
  // others must still not be written.
  EXPECT_EQ(ixo_determine_fs_sizes(image.c_str(), 4096, nullptr, &untouched.Used, &untouched.Free, &untouched.Block,
                                   &untouched.Records, &untouched.Flags),
            EINVAL);
  EXPECT_EQ(untouched.Total, 7u);
  EXPECT_EQ(untouched.Records, 7u);
}

// Slot k of the buffer belongs to indexes[k], whatever the order of the indexes. The list is
// unsorted, names record 0 twice, and reaches past the end: record 2 has 1808 bytes of content and
// then zeros, while record 7 starts at 28672 and is all zeros.
TEST(HostVolumeApi, RecordsReadInTheirSlotsWithZerosPastTheEnd) {
  QorTest::TempDirectory directory;
  constexpr uint32_t kRecord = 4096;
  const Bytes content = PatternBytes(10000, 4);
  const auto path = MakeImage(directory, "image", content);
  // The last index: the last record whose offset fits an off_t, whose end
  // does not.
  const std::vector<uint64_t> indexes = {2, 0, 7, 1, 0, INT64_MAX / kRecord};
  // Filled with 0xEE, and the statuses with 99, so that a byte or status the call did not write
  // cannot pass for a zero.
  Bytes buffer(indexes.size() * kRecord, 0xEE);
  std::vector<uint64_t> statuses(indexes.size(), 99);
  ASSERT_EQ(ixo_read_records_data(path.c_str(), indexes.data(), static_cast<uint32_t>(indexes.size()), buffer.data(),
                                  statuses.data(), kRecord),
            0);
  for (size_t k = 0; k < indexes.size(); ++k) {
    EXPECT_EQ(statuses[k], 0u) << k;
    for (uint32_t b = 0; b < kRecord; ++b) {
      // Does not overflow even for the last index: INT64_MAX / 4096 is 2^51 - 1, whose record
      // starts at 2^63 - 4096, and its last byte lies at 2^63 - 1.
      const uint64_t offset = indexes[k] * kRecord + b;
      const uint8_t expected = offset < content.size() ? content[offset] : 0;
      if (buffer[k * kRecord + b] != expected) {
        ADD_FAILURE() << "slot " << k << " byte " << b;
        // One mismatch is enough for a slot. Without the break a misplaced record could report up
        // to 4096 failures.
        break;
      }
    }
  }
}

TEST(HostVolumeApi, ASparseImageBeyondFourGiBReadsAtItsTrueOffsets) {
  // Offsets and counts past 32 bits: data on both sides of 4 GiB and a short
  // last record, in a sparse image that costs a few blocks of disk.
  QorTest::TempDirectory directory;
  constexpr uint32_t kRecord = 4096;
  constexpr uint64_t kFourGiB = uint64_t{1} << 32;
  // 5 GiB and 100 bytes: 1310720 full records of 4096 and a last one of 100 bytes, so 1310721
  // records in all.
  constexpr uint64_t kSize = 5 * (uint64_t{1} << 30) + 100;
  const auto path = (directory / "large").string();
  const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(descriptor, 0);
  if (::ftruncate(descriptor, static_cast<off_t>(kSize)) != 0) {
    ::close(descriptor);
    GTEST_SKIP() << "the temporary file system takes no 5 GiB file (" << errno << ")";
  }
  // Two records written from 4 GiB - 4096 on, so the first ends exactly at the 32-bit limit and
  // the second starts there. An offset cut to 32 bits would turn 4 GiB into 0 and read the hole at
  // the start of the file.
  const Bytes straddling = PatternBytes(2 * kRecord, 11);
  const Bytes tail = PatternBytes(100, 12);
  ASSERT_EQ(::pwrite(descriptor, straddling.data(), straddling.size(), static_cast<off_t>(kFourGiB - kRecord)),
            static_cast<ssize_t>(straddling.size()));
  ASSERT_EQ(::pwrite(descriptor, tail.data(), tail.size(), static_cast<off_t>(kSize - tail.size())),
            static_cast<ssize_t>(tail.size()));
  ::close(descriptor);

  FsSizes sizes;
  ASSERT_EQ(QuerySizes(path.c_str(), kRecord, sizes), 0);
  EXPECT_EQ(sizes.Total, kSize);
  EXPECT_EQ(sizes.Records, kSize / kRecord + 1);
  EXPECT_EQ(sizes.Flags, uint64_t{ixoImageFile | ixoPartialLastRecord});
  EXPECT_LT(sizes.Used, sizes.Total);

  struct Case {
    uint64_t Index;
    Bytes Expected;
  };
  Bytes last(kRecord, 0);
  // kSize % kRecord is 100 and so is the length of the tail, so the copy starts at byte 0 of the
  // last record. The other 3996 bytes stay zero, as the read must deliver them.
  std::copy(tail.begin(), tail.end(), last.begin() + static_cast<ptrdiff_t>(kSize % kRecord - tail.size()));
  // In order: record 1048575 just below 4 GiB, 1048576 just at it, 1048577 inside a hole, 1310720
  // as the short last record and 1310721 wholly past the end. Hole and end must read alike, as
  // zeros with status 0.
  const Case cases[] = {
      {kFourGiB / kRecord - 1, Bytes(straddling.begin(), straddling.begin() + kRecord)},
      {kFourGiB / kRecord, Bytes(straddling.begin() + kRecord, straddling.end())},
      {kFourGiB / kRecord + 1, Bytes(kRecord, 0)},
      {kSize / kRecord, last},
      {kSize / kRecord + 1, Bytes(kRecord, 0)},
  };
  std::vector<uint64_t> indexes;
  for (const auto& c : cases) indexes.push_back(c.Index);
  Bytes buffer(indexes.size() * kRecord, 0xEE);
  std::vector<uint64_t> statuses(indexes.size(), 99);
  ASSERT_EQ(ixo_read_records_data(path.c_str(), indexes.data(), static_cast<uint32_t>(indexes.size()), buffer.data(),
                                  statuses.data(), kRecord),
            0);
  EXPECT_EQ(statuses, std::vector<uint64_t>(indexes.size(), 0));
  for (size_t k = 0; k < indexes.size(); ++k) {
    // Compared inside EXPECT_TRUE, so a failure names the index without printing the contents of
    // two 4096-byte buffers.
    EXPECT_TRUE(Bytes(buffer.begin() + static_cast<ptrdiff_t>(k * kRecord),
                      buffer.begin() + static_cast<ptrdiff_t>((k + 1) * kRecord)) == cases[k].Expected)
        << "index " << cases[k].Index;
  }
}

TEST(HostVolumeApi, FailedRecordsAreZeroedAndCarryTheirError) {
  QorTest::TempDirectory directory;
  constexpr uint32_t kRecord = 512;
  const auto path = MakeImage(directory, "image", PatternBytes(2048, 5));
  // An index whose offset does not fit an off_t fails alone.
  const std::vector<uint64_t> indexes = {1, UINT64_MAX / 2, 3};
  Bytes buffer(indexes.size() * kRecord, 0xEE);
  std::vector<uint64_t> statuses(indexes.size(), 99);
  // The return value carries the error of the one bad record although the other two were read. A
  // caller has to look at the statuses to learn which slots hold data.
  EXPECT_EQ(ixo_read_records_data(path.c_str(), indexes.data(), 3, buffer.data(), statuses.data(), kRecord), EOVERFLOW);
  EXPECT_EQ(statuses, (std::vector<uint64_t>{0, EOVERFLOW, 0}));
  EXPECT_EQ(Bytes(buffer.begin() + kRecord, buffer.begin() + 2 * kRecord), Bytes(kRecord, 0));
  // Guards the check above: slot 0 must hold real content, so zeroing the whole buffer on an error
  // would not pass.
  EXPECT_NE(Bytes(buffer.begin(), buffer.begin() + kRecord), Bytes(kRecord, 0));

  // A volume that cannot be opened fails every record.
  Bytes missingBuffer(indexes.size() * kRecord, 0xEE);
  // The statuses still hold 0, EOVERFLOW and 0 from the call before, so finding ENOENT three times
  // shows that each was written anew.
  EXPECT_EQ(ixo_read_records_data((directory / "missing").c_str(), indexes.data(), 3, missingBuffer.data(),
                                  statuses.data(), kRecord),
            ENOENT);
  EXPECT_EQ(statuses, (std::vector<uint64_t>(3, ENOENT)));
  EXPECT_EQ(missingBuffer, Bytes(missingBuffer.size(), 0));
  // A directory is no record source.
  EXPECT_EQ(ixo_read_records_data(directory.Path().c_str(), indexes.data(), 1, buffer.data(), statuses.data(), kRecord),
            EISDIR);

  EXPECT_EQ(ixo_read_records_data(path.c_str(), indexes.data(), 1, buffer.data(), statuses.data(), 0), EINVAL);
  EXPECT_EQ(ixo_read_records_data(path.c_str(), nullptr, 1, buffer.data(), statuses.data(), kRecord), EINVAL);
  // With a count of 0 there is nothing to read or write, so null arrays are accepted. The line
  // above shows the same null index array refused as soon as the count is 1.
  EXPECT_EQ(ixo_read_records_data(path.c_str(), nullptr, 0, nullptr, nullptr, kRecord), 0);
}

TEST(HostVolumeApi, TheUnbufferedAlignmentServesADirectRead) {
  QorTest::TempDirectory directory;
  const Bytes content = PatternBytes(1 << 16, 6);
  const auto path = MakeImage(directory, "image", content);
  // The value has to serve as file offset, length and memory alignment at once, and the read below
  // uses it for all three. That read covers the second unit of the image, so the 65536 bytes
  // suffice for alignments up to 32768.
  const uint32_t alignment = ixo_determine_unbuffered_access_size(path.c_str());
  ASSERT_GE(alignment, 512u);
  EXPECT_TRUE(std::has_single_bit(alignment)) << alignment;
  // The function returns a size, not an errno value, so 0 is its only sign of failure. No valid
  // alignment is below 512.
  EXPECT_EQ(ixo_determine_unbuffered_access_size((directory / "missing").c_str()), 0u);
  EXPECT_EQ(ixo_determine_unbuffered_access_size(nullptr), 0u);

  const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  if (descriptor < 0) GTEST_SKIP() << "the temporary file system takes no O_DIRECT (" << errno << ")";
  // aligned_alloc wants a size that is a multiple of the alignment, which one full unit meets.
  void* aligned = std::aligned_alloc(alignment, alignment);
  const ssize_t got = ::pread(descriptor, aligned, alignment, alignment);
  // Saved at once, since the close that follows may overwrite errno before the failure message
  // uses it.
  const int error = errno;
  ::close(descriptor);
  EXPECT_EQ(got, static_cast<ssize_t>(alignment)) << error;
  if (got == static_cast<ssize_t>(alignment)) {
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(aligned), static_cast<uint8_t*>(aligned) + alignment),
              Bytes(content.begin() + alignment, content.begin() + 2 * alignment));
  }
  std::free(aligned);
}

TEST(HostVolumeApi, KeysAreTheDataProcessorsForRecordsOfAnySize) {
  const std::vector<Bytes> records = {PatternBytes(4096, 7), PatternBytes(1, 8), PatternBytes(65536, 9),
                                      Bytes(8192, 0)};
  std::vector<IxoRecord> refs;
  // Each reference points into the storage of `records`, so that vector must stay unchanged while
  // `refs` is in use.
  for (const auto& record : records) refs.push_back({record.data(), static_cast<uint32_t>(record.size()), 0});
  // The keys lie back to back in record order, IxoKeySize bytes each, whatever the sizes of the
  // records.
  Bytes keys(records.size() * IxoKeySize, 0xEE);
  ASSERT_EQ(ixo_compute_records_metada(refs.data(), keys.data(), static_cast<uint32_t>(refs.size())), 0);

  Compression::AlgorithmDescription algorithm;
  GetDefaultCompressionAlgorithm(&algorithm);
  QorDataProcessor* processor = nullptr;
  ASSERT_EQ(CreateDataProcessor(1, 1, &algorithm, &processor), dpsSuccess);
  for (size_t k = 0; k < records.size(); ++k) {
    Bytes expected(IxoKeySize);
    uint64_t result = 1;
    // The data processor takes one record size per call, so the four records of different sizes go
    // in one at a time. The ixo call above took them as one batch and must give the same keys.
    // `result` starts at 1, so the 0 checked below was really written.
    ASSERT_EQ(DataProcessorCalculateDedupeKeys(records[k].data(), expected.data(), &result, 1,
                                               static_cast<uint32_t>(records[k].size()), processor),
              dpsSuccess);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Bytes(keys.begin() + k * IxoKeySize, keys.begin() + (k + 1) * IxoKeySize), expected) << k;
  }
  DestroyDataProcessor(processor);

  // Keys differ where the records do: the MD5 is per record, not per batch.
  EXPECT_NE(Bytes(keys.begin(), keys.begin() + IxoKeySize), Bytes(keys.begin() + IxoKeySize, keys.begin() + 96));

  // A length of 0 is refused even with a valid pointer, and a null pointer even with a length.
  // Only a count of 0 accepts null arrays.
  IxoRecord empty{records[0].data(), 0, 0};
  IxoRecord missing{nullptr, 16, 0};
  EXPECT_EQ(ixo_compute_records_metada(&empty, keys.data(), 1), EINVAL);
  EXPECT_EQ(ixo_compute_records_metada(&missing, keys.data(), 1), EINVAL);
  EXPECT_EQ(ixo_compute_records_metada(refs.data(), nullptr, 1), EINVAL);
  EXPECT_EQ(ixo_compute_records_metada(nullptr, nullptr, 0), 0);
}

TEST(HostVolumeApi, Md5KeysOfTexts) {
  struct Case {
    const char* Text;
    const char* Hex;
  };
  // The empty text is valid input with a digest of its own, unlike the null text refused at the
  // end.
  const Case cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"}};
  for (const auto& c : cases) {
    std::array<uint8_t, IxoMd5Size> digest{};
    ASSERT_EQ(ixo_generate_md5_key(c.Text, digest.data()), 0);
    std::string hex;
    for (uint8_t byte : digest) {
      static const char kDigits[] = "0123456789abcdef";
      // The high half of the byte goes first, so 0xd4 becomes "d4".
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    EXPECT_EQ(hex, c.Hex) << c.Text;
  }
  std::array<uint8_t, IxoMd5Size> digest{};
  EXPECT_EQ(ixo_generate_md5_key(nullptr, digest.data()), EINVAL);
  EXPECT_EQ(ixo_generate_md5_key("abc", nullptr), EINVAL);
}

// Writes `plain` encrypted under `key` as the core client's write does.
struct EncryptedBatch {
  // As long as the plain data: record k sits at k * recordSize.
  Bytes Processed;
  // 61 bytes for each record. DecryptWith has no other source for the record count, so this length
  // must stay a multiple of 61.
  Bytes Metadata;
};

// Makes and destroys a crypto context of its own, so the batch depends on the key and not on the
// context under test. The checks are EXPECT, because ASSERT works only in functions that return
// void.
EncryptedBatch EncryptUnder(const std::array<uint8_t, 32>& key, const Bytes& plain, uint32_t recordSize,
                            const QorDataProcessor* processor) {
  QorCryptoContext* crypto = nullptr;
  EXPECT_EQ(CreateCryptoContext(key.data(), &crypto, 32, 0), dpsSuccess);
  // Rounds down, so `plain` has to be a whole number of records or its rest is left out. The test
  // passes 3 * 4096 bytes, which gives 3.
  const uint32_t count = static_cast<uint32_t>(plain.size() / recordSize);
  EncryptedBatch batch{Bytes(plain.size()), Bytes(size_t{count} * 61)};
  std::vector<uint64_t> results(count, 0);
  EXPECT_EQ(DataProcessorProcessRecordsForWrite(1, crypto, plain.data(), batch.Processed.data(), batch.Metadata.data(),
                                                results.data(), count, recordSize, 1, 0, processor),
            dpsSuccess);
  EXPECT_EQ(results, std::vector<uint64_t>(count, 0));
  DestroyCryptoContext(crypto);
  return batch;
}

// The plain records, or empty when any record fails to read.
Bytes DecryptWith(const QorCryptoContext* crypto, const EncryptedBatch& batch, uint32_t recordSize,
                  const QorDataProcessor* processor) {
  // For three records the metadata is 183 bytes, and 183 / 61 gives 3 again.
  const uint32_t count = static_cast<uint32_t>(batch.Metadata.size() / 61);
  Bytes plain(size_t{count} * recordSize);
  std::vector<uint64_t> results(count, 0);
  DataProcessorProcessRecordsForRead(crypto, batch.Processed.data(), plain.data(), batch.Metadata.data(),
                                     results.data(), count, recordSize, processor);
  // The verdict rests on the statuses alone. An empty result is unambiguous, since the test never
  // encrypts an empty batch.
  return results == std::vector<uint64_t>(count, 0) ? plain : Bytes{};
}

TEST(HostVolumeApi, ARekeyedContextReadsRecordsOfTheNewKeyAndAFailedOneKeepsTheOld) {
  constexpr uint32_t kRecord = 4096;
  std::array<uint8_t, 32> oldKey{}, newKey{};
  for (size_t i = 0; i < 32; ++i) {
    // The old key runs from 1 to 32 and the new one from 200 down to 169, so the two differ in
    // every byte.
    oldKey[i] = static_cast<uint8_t>(i + 1);
    newKey[i] = static_cast<uint8_t>(200 - i);
  }
  Compression::AlgorithmDescription algorithm;
  GetDefaultCompressionAlgorithm(&algorithm);
  QorDataProcessor* processor = nullptr;
  ASSERT_EQ(CreateDataProcessor(1, 1, &algorithm, &processor), dpsSuccess);
  const Bytes plain = PatternBytes(3 * kRecord, 10);
  const auto underOld = EncryptUnder(oldKey, plain, kRecord, processor);
  const auto underNew = EncryptUnder(newKey, plain, kRecord, processor);

  QorCryptoContext* context = nullptr;
  ASSERT_EQ(CreateCryptoContext(oldKey.data(), &context, 32, 0), dpsSuccess);
  // Proves that the context reads the old batch before any rekey, which gives the later
  // comparisons their meaning.
  ASSERT_EQ(DecryptWith(context, underOld, kRecord, processor), plain);

  const std::array<uint8_t, 32> zeroKey{};
  // A refused rekey must leave both the pointer and the context behind it as they were. The
  // pointer is compared with this copy, the context by reading the old batch again.
  QorCryptoContext* const before = context;
  EXPECT_NE(ixo_aes256_rekey(&context, zeroKey.data()), 0);
  EXPECT_EQ(context, before);
  EXPECT_EQ(DecryptWith(context, underOld, kRecord, processor), plain);
  EXPECT_EQ(ixo_aes256_rekey(&context, nullptr), EINVAL);
  EXPECT_EQ(ixo_aes256_rekey(nullptr, newKey.data()), EINVAL);

  // The context goes in by address, so the pointer may change here. Code after this must use
  // `context` and not the copy in `before`.
  ASSERT_EQ(ixo_aes256_rekey(&context, newKey.data()), 0);
  EXPECT_EQ(DecryptWith(context, underNew, kRecord, processor), plain);
  // Success means the old key is gone: the same batch that was readable three calls ago now has to
  // fail.
  EXPECT_TRUE(DecryptWith(context, underOld, kRecord, processor).empty());
  DestroyCryptoContext(context);

  // A null context is made from scratch.
  QorCryptoContext* fresh = nullptr;
  ASSERT_EQ(ixo_aes256_rekey(&fresh, newKey.data()), 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(DecryptWith(fresh, underNew, kRecord, processor), plain);
  // The caller owns a context made by the rekey and destroys it like one from CreateCryptoContext.
  DestroyCryptoContext(fresh);
  DestroyDataProcessor(processor);
}

}  // namespace HostVolumeApiTestNames
