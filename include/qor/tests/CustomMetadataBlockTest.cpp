// The custom metadata block is stored and travels as a 589,824-byte image:
// entry i at 1152 x i, its value 128 bytes into it.

#include "qor/CustomMetadataBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using QorCore::DedupedFileIo::CustomMetadataBlock;

TEST(CustomMetadataBlockTest, EntriesKeepTheirKeysAndValuesAtTheirOffsets) {
  auto block = std::make_unique<CustomMetadataBlock>();
  std::memcpy(block->Entries[0].Key.data(), "first", 6);
  std::memcpy(block->Entries[511].Key.data(), "last", 5);
  std::memcpy(block->Entries[511].Value.data(), "value", 6);
  std::vector<uint8_t> bytes(CustomMetadataBlock::Size, 0xEE);
  block->Encode(bytes.data());
  EXPECT_EQ(std::memcmp(bytes.data(), "first", 6), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 511 * 1152, "last", 5), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 511 * 1152 + 128, "value", 6), 0);
  // Everything not written is zero, the last byte included.
  EXPECT_EQ(bytes[1152], 0);
  EXPECT_EQ(bytes.back(), 0);

  auto decoded = std::make_unique<CustomMetadataBlock>();
  decoded->Decode(bytes.data());
  EXPECT_FALSE(decoded->Entries[0].IsFree());
  EXPECT_TRUE(decoded->Entries[1].IsFree());
  EXPECT_STREQ(decoded->Entries[511].Value.data(), "value");
}

}  // namespace
