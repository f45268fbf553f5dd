#include "server/refcount/RefCountRules.h"

#include <algorithm>
#include <limits>

namespace QorCore {

bool RefCountRules::TryChangeRefCount(int32_t& count, int64_t delta) {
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
  if (expected == nullptr || !HasDigests(*expected) || !HasDigests(stored)) return false;
  return !(*expected == stored);
}

}  // namespace QorCore
