/*
 * Pins the byte layout of two fixed-size records: each is written to a zeroed buffer, checked at
 * literal offsets and read back for equality. The literal offsets matter because a round trip
 * alone would still pass if the writer and the reader changed together. ReadAt uses the host's
 * byte order, so the multi-byte expectations hold on a little-endian machine.
 */
#include "qor/DedupeCacheProperties.h"
#include "qor/ResizeBuiltInDedupeCacheProgressResponse.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

// Named after the file: the tests build in unity batches.
namespace RecordFormatsTests {

template <typename T>
T ReadAt(const uint8_t* bytes, size_t offset) {
  T value;
  // Copied rather than cast, because an offset such as 36 is not aligned for an eight-byte value.
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

TEST(DedupeCachePropertiesTest, LaysOutFortyNineLittleEndianBytes) {
  QorDataStructs::DedupeCacheProperties properties;
  properties.BucketsCount = 34133;
  properties.EntriesPerBucket = 128;
  properties.ChangedBucketsCount = 3;
  // Every byte differs, so finding 0x08 first at offset 24 proves the low byte leads, whatever the
  // host's order.
  properties.EntriesCount = 0x0102030405060708ull;
  properties.SizeInBytes = 104857600;
  properties.Limit = -1;
  properties.HasLimit = 1;

  std::array<uint8_t, QorDataStructs::DedupeCacheProperties::Size> bytes{};
  properties.WriteTo(bytes.data());
  EXPECT_EQ(bytes.size(), 49u);
  EXPECT_EQ(ReadAt<uint64_t>(bytes.data(), 0), 34133u);
  EXPECT_EQ(ReadAt<uint64_t>(bytes.data(), 8), 128u);
  EXPECT_EQ(ReadAt<uint64_t>(bytes.data(), 16), 3u);
  EXPECT_EQ(bytes[24], 0x08);
  EXPECT_EQ(ReadAt<uint64_t>(bytes.data(), 32), 104857600u);
  EXPECT_EQ(ReadAt<int64_t>(bytes.data(), 40), -1);
  // Six eight-byte fields fill offsets 0 to 47, which leaves the flag the single byte at 48 and
  // makes 49 in total.
  EXPECT_EQ(bytes[48], 1);
  EXPECT_EQ(QorDataStructs::DedupeCacheProperties::ReadFrom(bytes.data()), properties);
}

TEST(ResizeProgressTest, LaysOutFortyFourLittleEndianBytes) {
  QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse progress;
  progress.TotalSlots = 4369024;
  progress.ProcessedSlots = 17;
  progress.EntriesCount = 9;
  progress.MovedEntries = 5;
  progress.State = QorRemoteCommon::OverNetworkStructures::ResizeCopyingEntries;
  progress.ErrorCode = 121;

  std::array<uint8_t, QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse::Size> bytes{};
  progress.WriteTo(bytes.data());
  EXPECT_EQ(bytes.size(), 44u);
  EXPECT_EQ(ReadAt<uint64_t>(bytes.data(), 0), 4369024u);
  EXPECT_EQ(ReadAt<uint64_t>(bytes.data(), 8), 17u);
  EXPECT_EQ(ReadAt<uint64_t>(bytes.data(), 16), 9u);
  EXPECT_EQ(ReadAt<uint64_t>(bytes.data(), 24), 5u);
  EXPECT_EQ(ReadAt<int32_t>(bytes.data(), 32), 2);
  // State takes only four bytes at 32, so the error code follows at 36 without padding and ends
  // the record at 44.
  EXPECT_EQ(ReadAt<int64_t>(bytes.data(), 36), 121);
  EXPECT_EQ(QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse::ReadFrom(bytes.data()),
            progress);
}

}  // namespace RecordFormatsTests
