#pragma once
// Copies what an operation left in a temporary vector into the caller's
// out-array, never more elements than the caller made room for.
//
// Stateless; any thread.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace QorApiClient {

// Returns the number of elements copied.
template <typename T, typename Out>
uint64_t CopyToOutArray(const std::vector<T>& values, Out* out, uint64_t capacity) {
  static_assert(sizeof(T) == sizeof(Out) && std::is_trivially_copyable_v<T>, "elements travel as their bytes");
  const uint64_t count = std::min<uint64_t>(values.size(), capacity);
  if (count != 0) std::memcpy(static_cast<void*>(out), values.data(), count * sizeof(T));
  return count;
}

}  // namespace QorApiClient
