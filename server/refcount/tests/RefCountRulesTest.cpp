/*
 * Checks two rules by calling the functions directly, with no state shared between tests: how far
 * a reference count may move, and when two record keys count as colliding. Count changes and keys
 * without digests run from tables of cases, while keys that both carry digests are altered one
 * byte at a time.
 */
#include "server/refcount/RefCountRules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace RefCountRulesTest {

using QorCore::RefCountRules;
using QorDataStructs::QorRecordKey;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// A refused change must leave the count as it was, so rows with applied false repeat count in
// after.
struct ChangeCase {
  int32_t count;
  int64_t delta;
  bool applied;
  int32_t after;
};

TEST(RefCountRulesTest, CountsStayWithinZeroToInt32Max) {
  const ChangeCase cases[] = {
      {1, 1, true, 2},
      {1, -1, true, 0},
      {2, -1, true, 1},
      {0, -1, false, 0},          // below zero: refused
      {kMax, 1, false, kMax},     // past INT32_MAX: refused, no wrap to negative
      {kMax - 1, 1, true, kMax},  // up to the edge
      {kMax - 5, 10, false, kMax - 5},
      {3, -4, false, 3},
      {-2, 1, true, -1},          // damaged counts may move towards the range
      {-2, -1, false, -2},
      {5, 0, true, 5},
  };
  for (const ChangeCase& c : cases) {
    // TryChangeRefCount writes through its first argument, so each row works on a copy of the
    // const table entry.
    int32_t count = c.count;
    EXPECT_EQ(RefCountRules::TryChangeRefCount(count, c.delta), c.applied) << c.count << " + " << c.delta;
    EXPECT_EQ(count, c.after) << c.count << " + " << c.delta;
  }
}

QorRecordKey RulesKeyWithDigests() {
  QorRecordKey key;
  // Index 0 gives 1 and index 47 gives 142, so these bytes are distinct and nonzero, and the first
  // 32 register as digests.
  for (size_t i = 0; i < key.Bytes.size(); ++i) key.Bytes[i] = static_cast<uint8_t>(i * 3 + 1);
  return key;
}

TEST(RefCountRulesTest, KeysCollideOnAnyDifferingByteWhenBothCarryDigests) {
  const QorRecordKey stored = RulesKeyWithDigests();
  EXPECT_FALSE(RefCountRules::KeysCollide(&stored, stored));
  // Both ends and a middle byte of the digest part (0 to 31) and of the dedupe key (32 to 47).
  for (size_t byte : {0u, 15u, 31u, 32u, 40u, 47u}) {
    QorRecordKey expected = stored;
    expected.Bytes[byte] ^= 0x80;
    EXPECT_TRUE(RefCountRules::KeysCollide(&expected, stored)) << "byte " << byte;
  }
}

TEST(RefCountRulesTest, WithoutDigestsOnEitherSideTheDedupeKeyBytesMustStillMatch) {
  const QorRecordKey stored = RulesKeyWithDigests();
  QorRecordKey withoutDigests = stored;
  // Zeroing exactly these bytes makes HasDigests false and leaves the dedupe key intact.
  for (size_t i = 0; i < 32; ++i) withoutDigests.Bytes[i] = 0;
  struct Case {
    const char* name;
    QorRecordKey expected;
    QorRecordKey stored;
    size_t changedByte;  // 48: none
    bool collide;
  };
  const Case cases[] = {
      {"expected without digests, same dedupe key", withoutDigests, stored, 48, false},
      {"stored without digests, same dedupe key", stored, withoutDigests, 48, false},
      {"neither with digests, same dedupe key", withoutDigests, withoutDigests, 48, false},
      {"expected without digests, other dedupe key", withoutDigests, stored, 47, true},
      {"stored without digests, other dedupe key", stored, withoutDigests, 32, true},
      {"neither with digests, other dedupe key", withoutDigests, withoutDigests, 40, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    QorRecordKey expected = test.expected;
    // XOR with 0xFF changes whatever byte is there: 142 at index 47 becomes 113.
    if (test.changedByte < 48) expected.Bytes[test.changedByte] ^= 0xFF;
    EXPECT_EQ(RefCountRules::KeysCollide(&expected, test.stored), test.collide);
  }
  // With no expected key there is nothing to contradict.
  EXPECT_FALSE(RefCountRules::KeysCollide(nullptr, stored));
  EXPECT_FALSE(RefCountRules::HasDigests(withoutDigests));
  QorRecordKey oneDigestByte = withoutDigests;
  // One nonzero byte, even the last of the 32, is enough to count as digests.
  oneDigestByte.Bytes[31] = 1;
  EXPECT_TRUE(RefCountRules::HasDigests(oneDigestByte));
}

}  // namespace RefCountRulesTest
