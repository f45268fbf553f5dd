#pragma once
// Text in a fixed-size field of a wire record (a path, a name, a value): the
// bytes up to the field's first zero byte. The field comes from a peer, so a
// field that holds no zero byte is not text: it is refused (nullopt), never
// cut at the field's end or read past it.
//
// The view points into the field; it lives as long as the field does.
// Stateless; any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace QorRemoteCommon::OverNetworkStructures {

std::optional<std::string_view> ReadFixedTextField(const char* field, size_t capacity);

template <size_t Capacity>
std::optional<std::string_view> ReadFixedTextField(const char (&field)[Capacity]) {
  return ReadFixedTextField(field, Capacity);
}

}  // namespace QorRemoteCommon::OverNetworkStructures
