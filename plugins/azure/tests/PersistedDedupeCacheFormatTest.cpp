// The stored layout of a persisted dedupe-cache blob: the header block and
// the data blocks, byte for byte, and what a reader refuses.

#include "plugins/azure/PersistedDedupeCacheBlock.h"
#include "plugins/azure/PersistedDedupeCacheHeader.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace PersistedDedupeCacheFormatTests {

using QorAzure::PersistedDedupeCacheBlock;
using QorAzure::PersistedDedupeCacheHeader;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;

// The total 0x0807060504030201 has a different byte at each position, so any other byte order
// would show: its lowest byte, 1, must land at offset 8, right after the eight magic bytes. The
// encoded bytes are compared with a literal as well as decoded, because a round trip alone would
// pass if both directions made the same mistake.
TEST(PersistedDedupeCacheHeaderTest, IsTheMagicThenTheTotalLittleEndian) {
  const auto bytes = PersistedDedupeCacheHeader{0x0807060504030201ull}.Encode();
  const PersistedDedupeCacheHeader::Bytes expected{'K', 'e', 'y', 's', 'B', 'l', 'c', 'k', 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(bytes, expected);
  const auto decoded = PersistedDedupeCacheHeader::Decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->TotalPairs, 0x0807060504030201ull);
}

TEST(PersistedDedupeCacheHeaderTest, RefusesAnythingButSixteenBytesWithTheMagic) {
  const auto good = PersistedDedupeCacheHeader{5}.Encode();
  // One byte too many is refused just as one too few is: the size must match exactly, not merely
  // be enough to hold the fields.
  std::vector<uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  // The two altered headers change only the letter case at the first and the last magic position,
  // so a comparison that ignored case or stopped short of the eighth byte would let one of them
  // through.
  auto lowerCase = good;
  lowerCase[0] = 'k';
  auto lastMagicByte = good;
  lastMagicByte[7] = 'K';
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {{"empty", {}},
                        {"15 bytes", {good.begin(), good.end() - 1}},
                        {"17 bytes", longer},
                        {"first magic byte", {lowerCase.begin(), lowerCase.end()}},
                        {"last magic byte", {lastMagicByte.begin(), lastMagicByte.end()}}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_FALSE(PersistedDedupeCacheHeader::Decode(test.bytes));
  }
}

TEST(PersistedDedupeCacheBlockTest, HoldsTheKeysThenTheIdsInBatchOrder) {
  Md5Key first;
  Md5Key second;
  // The keys hold 0x00 to 0x0F and 0xF0 to 0xFF. They share no byte value, so a key written to the
  // wrong place cannot match by chance.
  for (uint8_t i = 0; i < 16; ++i) {
    first.Bytes[i] = i;
    second.Bytes[i] = static_cast<uint8_t>(0xF0 + i);
  }
  const auto bytes = PersistedDedupeCacheBlock::Encode({first, second}, {QorRecordId{0x1122}, QorRecordId{0x33}});
  // Two pairs take 2 * 16 bytes of keys and 2 * 8 bytes of ids. The keys fill offsets 0 to 31 and
  // the ids start at 32; pairs are not interleaved.
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_TRUE(std::equal(first.Bytes.begin(), first.Bytes.end(), bytes.begin()));
  EXPECT_TRUE(std::equal(second.Bytes.begin(), second.Bytes.end(), bytes.begin() + 16));
  const std::vector<uint8_t> ids(bytes.begin() + 32, bytes.end());
  EXPECT_EQ(ids, (std::vector<uint8_t>{0x22, 0x11, 0, 0, 0, 0, 0, 0, 0x33, 0, 0, 0, 0, 0, 0, 0}));

  // The second pair alone, read as a piece of the block.
  std::vector<Md5Key> keys;
  std::vector<QorRecordId> recordIds;
  const std::span<const uint8_t> all(bytes);
  // The ids start behind all the keys, so IdsOffset needs the pair total of the block as well as
  // the index: 2 * 16 + 1 * 8 = 40. KeysOffset needs the index only: 1 * 16 = 16.
  PersistedDedupeCacheBlock::Decode(all.subspan(PersistedDedupeCacheBlock::KeysOffset(1), 16),
                                    all.subspan(PersistedDedupeCacheBlock::IdsOffset(2, 1), 8), keys, recordIds);
  EXPECT_EQ(keys, std::vector<Md5Key>{second});
  EXPECT_EQ(recordIds, std::vector<QorRecordId>{QorRecordId{0x33}});
}

TEST(PersistedDedupeCacheBlockTest, ASizeIsABlockOnlyAsWholePairs) {
  // A pair is 24 bytes, and zero pairs do not count as a block. 16 is a key without its id, while
  // 23 and 25 miss a whole pair by one byte. UINT64_MAX leaves a remainder of 15 when divided by
  // 24, so it is refused like any other uneven size.
  const std::pair<uint64_t, std::optional<uint64_t>> cases[] = {
      {0, std::nullopt}, {16, std::nullopt}, {23, std::nullopt}, {24, 1}, {25, std::nullopt}, {48, 2},
      {24ull * 131073, 131073}, {UINT64_MAX, std::nullopt}};
  for (const auto& [size, pairs] : cases) {
    SCOPED_TRACE(size);
    EXPECT_EQ(PersistedDedupeCacheBlock::PairCount(size), pairs);
  }
}

TEST(PersistedDedupeCacheBlockTest, RefusesMismatchedInput) {
  EXPECT_THROW(PersistedDedupeCacheBlock::Encode({}, {}), std::invalid_argument);
  EXPECT_THROW(PersistedDedupeCacheBlock::Encode({Md5Key{}}, {}), std::invalid_argument);
  std::vector<Md5Key> keys;
  std::vector<QorRecordId> recordIds;
  // 32 bytes make two keys and 8 bytes make one id. Each span is a whole number of elements, so
  // only comparing the two counts can reveal the mismatch.
  const std::vector<uint8_t> twoKeys(32);
  const std::vector<uint8_t> oneId(8);
  EXPECT_THROW(PersistedDedupeCacheBlock::Decode(twoKeys, oneId, keys, recordIds), std::invalid_argument);
  // The counts are checked before a key is appended, so a refused call does not leave the caller
  // with keys that lack ids.
  EXPECT_TRUE(keys.empty());
}

}  // namespace PersistedDedupeCacheFormatTests
