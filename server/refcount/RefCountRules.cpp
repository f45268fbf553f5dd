/*
 * Decides, without keeping state, whether a count may change and whether two record keys
 * contradict each other; KeysCollide uses HasDigests to choose how much to compare.
 */
#include "server/refcount/RefCountRules.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace QorCore {

namespace {

// Where the dedupe key (the MD5 part) starts inside a record key.
constexpr std::ptrdiff_t kDedupeKeyOffset = 32;

}  // namespace

bool RefCountRules::TryChangeRefCount(int32_t& count, int64_t delta) {
  // Widened to 64 bits so the sum can be tested first: 2147483647 + 1 is refused, while -3 + 1
  // gives -2 and passes.
  const int64_t changed = static_cast<int64_t>(count) + delta;
  if (delta > 0 && changed > std::numeric_limits<int32_t>::max()) return false;
  if (delta < 0 && changed < 0) return false;
  count = static_cast<int32_t>(changed);
  return true;
}

bool RefCountRules::HasDigests(const QorDataStructs::QorRecordKey& key) {
  return std::any_of(key.Bytes.begin(), key.Bytes.begin() + 32, [](uint8_t byte) { return byte != 0; });
}

bool RefCountRules::KeysCollide(const QorDataStructs::QorRecordKey* expected,
                                const QorDataStructs::QorRecordKey& stored) {
  if (expected == nullptr) return false;
  if (HasDigests(*expected) && HasDigests(stored)) return !(*expected == stored);
  // One key without digests is enough to land here.
  return !std::equal(expected->Bytes.begin() + kDedupeKeyOffset, expected->Bytes.end(),
                     stored.Bytes.begin() + kDedupeKeyOffset);
}

}  // namespace QorCore
