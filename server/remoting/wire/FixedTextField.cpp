/*
 * Searches at most `capacity` bytes for a zero and returns a view of what precedes it, so an empty
 * text differs from nullopt.
 */
#include "server/remoting/wire/FixedTextField.h"

#include <cstring>

namespace QorRemoteCommon::OverNetworkStructures {

std::optional<std::string_view> ReadFixedTextField(const char* field, size_t capacity) {
  const void* end = std::memchr(field, '\0', capacity);
  if (end == nullptr) return std::nullopt;
  return std::string_view(field, static_cast<size_t>(static_cast<const char*>(end) - field));
}

}  // namespace QorRemoteCommon::OverNetworkStructures
