/*
 * Builds the member name in one left-to-right pass, carrying a flag from dropped characters to the
 * next kept one.
 */
#include "server/config/CamelCaseFieldNameResolver.h"

namespace QorSerialization::Json {

namespace {

// Explicit ranges keep the result independent of the locale; bytes of multi-byte UTF-8 characters
// are dropped.
bool IsAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string CamelCaseFieldNameResolver::Resolve(std::string_view fieldName) {
  std::string name;
  name.reserve(fieldName.size());
  bool afterDropped = false;
  for (const char c : fieldName) {
    if (!IsAsciiAlphanumeric(c)) {
      afterDropped = true;
      continue;
    }
    // Tested before the flag, so leading separators don't capitalize: "_Max_size" gives "maxSize".
    if (name.empty()) {
      name.push_back(ToLower(c));
    } else {
      name.push_back(afterDropped ? ToUpper(c) : c);
    }
    afterDropped = false;
  }
  return name;
}

}  // namespace QorSerialization::Json
