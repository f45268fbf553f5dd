/*
 * Hashes resource keys and converts their names. The hash runs over the name first and then folds
 * in the type, so both decide a key's collection.
 */
#include "server/coordination/locks/ResourceKey.h"

#include "server/foundation/util/Utf16Text.h"

namespace QorResourceLock {

namespace {

// Unsigned arithmetic wraps, which the mixing relies on. The added constant makes a zero value
// count too: seed 0 with value 0 gives 0xe6546b64.
uint64_t Combine(uint64_t seed, uint64_t value) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  uint64_t k = value * m;
  k ^= k >> 47;
  k *= m;
  seed ^= k;
  seed *= m;
  seed += 0xe6546b64ULL;
  return seed;
}

}  // namespace

uint64_t HashResourceKey(const ResourceKey& key) {
  uint64_t nameHash = 0;
  for (char16_t unit : key.Name) nameHash = Combine(nameHash, static_cast<uint64_t>(unit));
  // boost hashes an int as its value widened to size_t (sign-extended).
  return Combine(Combine(0, nameHash), static_cast<uint64_t>(static_cast<int64_t>(key.Type)));
}

std::u16string DecimalResourceName(uint64_t value) {
  const std::string digits = std::to_string(value);
  // Digits are ASCII, so widening each char gives its UTF-16 unit.
  return std::u16string(digits.begin(), digits.end());
}

std::string ResourceNameToText(const std::u16string& name) { return QorMisc::Utf16ToUtf8(name); }

}  // namespace QorResourceLock
