#pragma once
// Copies what an operation left in a temporary vector into the caller's
// out-array, never more elements than the caller made room for; and checks,
// before the operation runs, that the arrays it reads and fills are there.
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

// Whether the caller's arrays hold a batch of `count` elements: a null one
// has none, which only an empty batch may pass. Checked before the operation:
// an out-array found missing afterwards would lose the ids and codes of what
// it stored or changed with a faulting caller; an out-buffer (room `count`
// bytes) would be written to during the call; an array the operation reads
// (the records' metadata, ids, keys or bytes, or the chunk descriptors of a
// deduped file) would be read from nothing, which a remote connection would
// try while building its request.
template <typename... Out>
bool OutArraysPresent(uint64_t count, const Out*... arrays) {
  return count == 0 || ((arrays != nullptr) && ...);
}

}  // namespace QorApiClient
