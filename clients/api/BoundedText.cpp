/*
 * Checks incoming text and cuts outgoing text for fixed-size fields, counting the terminator as
 * part of the capacity.
 */
#include "clients/api/BoundedText.h"

#include <algorithm>
#include <cstring>

namespace QorApiClient {

std::optional<std::string_view> TextWithin(const char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return std::nullopt;
  const size_t length = ::strnlen(text, capacity);
  // No terminator in range: with capacity 4, "abc" passes and "abcd" does not.
  if (length == capacity) return std::nullopt;
  return std::string_view(text, length);
}

void CopyTextOut(std::string_view text, char* field, size_t capacity) {
  // A capacity of 0 would wrap here, hence the caller's duty to pass more.
  const size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace QorApiClient
