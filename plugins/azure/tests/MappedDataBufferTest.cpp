// The active datastore's data buffer: appended bytes read back in order across
// huge-page boundaries, the capacity is a hard limit, and a released buffer
// is empty and can be filled again.
#include "plugins/azure/MappedDataBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace QorAzure {
namespace {

std::vector<uint8_t> MdbPattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST(MappedDataBufferTest, AppendsUpToTheCapacityAndNotAByteMore) {
  // Not a multiple of the huge page: the last page is a partial one.
  const uint64_t capacity = (5u << 20) + 123;
  MappedDataBuffer buffer(capacity);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Data(), nullptr) << "nothing is mapped before it is needed";

  const auto first = MdbPattern(3u << 20, 1);
  const auto second = MdbPattern(capacity - first.size(), 2);
  buffer.Append(first.data(), first.size());
  buffer.Append(second.data(), 0);
  buffer.Append(second.data(), second.size());
  ASSERT_EQ(buffer.Size(), capacity);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.Data()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), buffer.Data() + first.size()));

  const uint8_t one = 9;
  EXPECT_THROW(buffer.Append(&one, 1), std::length_error);
  EXPECT_EQ(buffer.Size(), capacity);

  buffer.Release();
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Data(), nullptr);
  buffer.Append(second.data(), second.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), buffer.Data()));
}

TEST(MappedDataBufferTest, ACapacityOfZeroTakesNothing) {
  MappedDataBuffer buffer(0);
  buffer.Reserve();
  EXPECT_EQ(buffer.Data(), nullptr);
  buffer.Append(nullptr, 0);
  const uint8_t one = 1;
  EXPECT_THROW(buffer.Append(&one, 1), std::length_error);
}

}  // namespace
}  // namespace QorAzure
