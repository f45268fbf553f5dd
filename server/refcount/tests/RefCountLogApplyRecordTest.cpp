/*
 * Pins the byte layout of an encoded apply record and the refusal of damaged ones. Both tests
 * start from one sample: the first checks fixed offsets and then decodes the bytes back, the
 * second breaks one thing at a time in a fresh copy and expects std::invalid_argument.
 */
#include "server/refcount/RefCountLogApplyRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using QorCore::RefCountLogApplyRecord;

namespace {

RefCountLogApplyRecord ApplyRecordSample() {
  RefCountLogApplyRecord record;
  record.DatastoreId = 0x8001000000010203ull;
  record.LogPaths = {"/logs/1/0b0a-uuid/32771-4", "/logs/1/0b0a-uuid/32771-9"};
  // The edges of both fields: a count of zero, the largest 16-bit index and the largest signed
  // 32-bit count.
  record.Counts = {{1, 3}, {7, 0}, {65535, 2147483647}};
  return record;
}

}  // namespace

TEST(RefCountLogApplyRecordTest, TheLayoutIsTheDocumentedOneAndRoundTrips) {
  const RefCountLogApplyRecord record = ApplyRecordSample();
  const std::vector<uint8_t> bytes = record.Encode();
  // A 24-byte header, two paths of 25 characters each behind a 2-byte length, and three counts of
  // 6 bytes (2 for the index, 4 for the count): 96 in all.
  ASSERT_EQ(bytes.size(), 24u + 2 * (2 + 25) + 3 * 6);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QRCLAPPL");
  uint64_t datastore = 0;
  std::memcpy(&datastore, bytes.data() + 8, 8);
  EXPECT_EQ(datastore, record.DatastoreId);
  uint32_t logs = 0;
  uint32_t counts = 0;
  std::memcpy(&logs, bytes.data() + 16, 4);
  std::memcpy(&counts, bytes.data() + 20, 4);
  EXPECT_EQ(logs, 2u);
  EXPECT_EQ(counts, 3u);
  // The last count: index 65535, count 2147483647.
  const uint8_t last[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 6, last, 6), 0);

  EXPECT_EQ(RefCountLogApplyRecord::Decode(bytes.data(), bytes.size()), record);
  // With no paths and no counts, the header alone must decode.
  const RefCountLogApplyRecord empty;
  const std::vector<uint8_t> emptyBytes = empty.Encode();
  EXPECT_EQ(RefCountLogApplyRecord::Decode(emptyBytes.data(), emptyBytes.size()), empty);
}

TEST(RefCountLogApplyRecordTest, DamagedRecordsAreRefusedWithoutReadingPastTheirBytes) {
  const std::vector<uint8_t> good = ApplyRecordSample().Encode();
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  // Offsets follow the little-endian layout: byte 19 turns 2 logs into 0x7f000002, byte 25 turns
  // the first path's length 25 into 0xff19. Six extra bytes are exactly one more count, so only
  // the header's count of 3 gives them away.
  const std::vector<Damage> damages = {
      {"shorter than the header", [](std::vector<uint8_t>& b) { b.resize(23); }},
      {"wrong magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"log count beyond the bytes", [](std::vector<uint8_t>& b) { b[19] = 0x7f; }},
      {"path length beyond the bytes", [](std::vector<uint8_t>& b) { b[25] = 0xff; }},
      {"cut inside the counts", [](std::vector<uint8_t>& b) { b.pop_back(); }},
      {"more counts said than held", [](std::vector<uint8_t>& b) { b[20] = 4; }},
      {"bytes left over", [](std::vector<uint8_t>& b) { b.insert(b.end(), 6, 0); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::vector<uint8_t> bytes = good;
    damage.change(bytes);
    // An exact-size copy, so that a read past the end shows under the
    // sanitizers.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    EXPECT_THROW(RefCountLogApplyRecord::Decode(exact.data(), exact.size()), std::invalid_argument);
  }
}
