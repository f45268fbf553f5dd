#pragma once
// Strings that travel in fixed fields: in-strings must fit with their
// terminator, out-strings are cut to fit.
//
// Stateless; any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace QorApiClient {

// The text up to its terminator when text and terminator fit `capacity`
// bytes; nothing for a longer text or a null pointer. Never reads more than
// `capacity` bytes.
std::optional<std::string_view> TextWithin(const char* text, size_t capacity);

// Copies `text` and a terminator into `field` (`capacity` bytes, more than
// 0), cut to capacity - 1 bytes.
void CopyTextOut(std::string_view text, char* field, size_t capacity);

}  // namespace QorApiClient
