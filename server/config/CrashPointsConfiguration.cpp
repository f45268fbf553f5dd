#include "server/config/CrashPointsConfiguration.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <optional>
#include <string_view>

namespace QorMisc {

namespace {

// Strict UTF-8 to UTF-16: overlong forms, surrogates and code points beyond
// U+10FFFF are refused (nullopt).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    uint32_t codePoint = 0;
    size_t length = 0;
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
      return std::nullopt;
    }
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

std::string Utf16ToUtf8(const char16_t* units, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && units[i] != 0; ++i) {
    uint32_t codePoint = units[i];
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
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
  return out;
}

// The UTF-16 form of a path that fits a field with its terminating zero.
std::u16string PathFieldUnits(const std::string& path, const char* key) {
  std::optional<std::u16string> units = Utf8ToUtf16(path);
  if (!units) {
    throw QorException(QorDataStructs::QorInvalidConfiguration, FormatString("%s is not valid UTF-8", key));
  }
  if (units->size() >= CrashPointsConfiguration::PathUnits) {
    throw QorException(QorDataStructs::QorInvalidConfiguration,
                       FormatString("%s is too long: %d UTF-16 units, at most %d fit", key, units->size(),
                                    CrashPointsConfiguration::PathUnits - 1));
  }
  units->resize(CrashPointsConfiguration::PathUnits, u'\0');
  return *units;
}

}  // namespace

const CrashPointsConfiguration& CrashPointsConfiguration::BuiltIn() {
  static const CrashPointsConfiguration builtIn = Make(6670, DefaultCrashPointsLogPath, DefaultMemoryDumpsDirectory);
  return builtIn;
}

CrashPointsConfiguration CrashPointsConfiguration::Make(uint32_t port, const std::string& logPath,
                                                         const std::string& memoryDumpsDirectory,
                                                         const char* logPathKey, const char* dumpsKey) {
  CrashPointsConfiguration record;
  record.Port = port;
  record.Flag = 1;
  const std::u16string logUnits = PathFieldUnits(logPath, logPathKey);
  const std::u16string dumpsUnits = PathFieldUnits(memoryDumpsDirectory, dumpsKey);
  // Unit by unit: a packed field may be unaligned.
  for (size_t i = 0; i < PathUnits; ++i) {
    record.LogPath[i] = logUnits[i];
    record.MemoryDumpsDirectory[i] = dumpsUnits[i];
  }
  return record;
}

std::string CrashPointsConfiguration::GetLogPath() const {
  char16_t units[PathUnits];
  for (size_t i = 0; i < PathUnits; ++i) units[i] = LogPath[i];
  return Utf16ToUtf8(units, PathUnits);
}

std::string CrashPointsConfiguration::GetMemoryDumpsDirectory() const {
  char16_t units[PathUnits];
  for (size_t i = 0; i < PathUnits; ++i) units[i] = MemoryDumpsDirectory[i];
  return Utf16ToUtf8(units, PathUnits);
}

}  // namespace QorMisc
