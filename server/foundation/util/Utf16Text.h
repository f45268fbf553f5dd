#pragma once
// Conversions between the 16-bit texts that cross the wire or sit in packed
// records (std::u16string, UTF-16) and the UTF-8 texts of files and logs.
//
// Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace QorMisc {

// Strict: overlong forms, encoded surrogates, code points beyond U+10FFFF and
// cut sequences give nullopt, so nothing that is not UTF-8 reaches a record.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Lenient: a lone surrogate becomes U+FFFD, so every text can be shown.
std::string Utf16ToUtf8(std::u16string_view units);

}  // namespace QorMisc
