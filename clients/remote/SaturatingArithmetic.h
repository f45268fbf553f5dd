#pragma once
// Sizes computed from counts a caller or a peer chose: sums and products that
// stop at the largest u64 instead of wrapping, so that a bound made of them
// never comes out small.

#include <cstdint>
#include <limits>

namespace QorRemoteClientCommon {

constexpr uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

constexpr uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

}  // namespace QorRemoteClientCommon
