/*
 * Converts text between UTF-8 and UTF-16 by hand, one code point at a time. Each direction passes
 * through a full 32-bit code point: bytes or surrogate pairs are gathered into it, checked, and
 * written out in the other form. The two share only the surrogate ranges and differ in how they
 * treat bad input: decoding UTF-8 stops at the first bad sequence and drops what it had built,
 * decoding UTF-16 carries on.
 */
#include "server/foundation/util/Utf16Text.h"

#include <cstdint>

namespace QorMisc {

namespace {

constexpr uint32_t ReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Checks nothing itself: the caller passes no surrogate and nothing above 0x10FFFF. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result, as no sequence gives more units than it has bytes (four bytes
  // give two units).
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    uint32_t codePoint = 0;
    size_t length = 0;
    // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
    // refused further down as overlong.
    uint32_t minimum = 0;
    if (lead < 0x80) {
      codePoint = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      codePoint = lead & 0x1F;
      length = 2;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      codePoint = lead & 0x0F;
      length = 3;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      codePoint = lead & 0x07;
      length = 4;
      minimum = 0x10000;
    } else {
      // A continuation byte in lead position (80 to BF) or a byte from F8 up.
      return std::nullopt;
    }
    // Must precede the loop, which reads length - 1 bytes past the lead without a bounds check.
    if (at + length > text.size()) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return std::nullopt;
    }
    if (codePoint >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper ten bits give D83D, its lower ten DE00.
      codePoint -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(codePoint));
    }
    at += length;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view units) {
  std::string text;
  // Only a starting size: a unit may need three bytes, so the string can still grow.
  text.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t unit = units[i];
    if (IsHighSurrogate(unit) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      AppendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // The low half is already used; without this step it would come out again as a lone
      // surrogate.
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(text, ReplacementCharacter);
    } else {
      AppendUtf8(text, unit);
    }
  }
  return text;
}

}  // namespace QorMisc
