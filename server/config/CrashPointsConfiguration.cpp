/*
 * Builds the fixed-size crash-point record from UTF-8 paths and reads the paths back out of it.
 * Make turns each path into a full field of units through PathFieldUnits, which throws on a bad
 * path, so a caller gets a complete record or none. The getters go the other way: they copy a
 * packed field into a local array and let FieldText cut it and convert it back.
 */
#include "server/config/CrashPointsConfiguration.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/util/Utf16Text.h"

#include <optional>
#include <string_view>

namespace QorMisc {

namespace {

// The UTF-16 form of a path that fits a field with its terminating zero.
std::u16string PathFieldUnits(const std::string& path, const char* key) {
  std::optional<std::u16string> units = Utf8ToUtf16(path);
  if (!units) {
    throw QorException(QorDataStructs::QorInvalidConfiguration, FormatString("%s is not valid UTF-8", key));
  }
  // The terminating zero needs a unit of its own: a path of 255 units passes, one of 256 is
  // refused.
  if (units->size() >= CrashPointsConfiguration::PathUnits) {
    throw QorException(QorDataStructs::QorInvalidConfiguration,
                       FormatString("%s is too long: %d UTF-16 units, at most %d fit", key, units->size(),
                                    CrashPointsConfiguration::PathUnits - 1));
  }
  // Pads with zeros to exactly PathUnits, which supplies the terminator and lets Make index every
  // unit without a length check.
  units->resize(CrashPointsConfiguration::PathUnits, u'\0');
  return *units;
}

// The text of a field, up to its terminating zero.
std::string FieldText(const char16_t (&units)[CrashPointsConfiguration::PathUnits]) {
  std::u16string_view text(units, CrashPointsConfiguration::PathUnits);
  // If no unit is zero, find returns npos and substr takes the whole field, so the read stays
  // inside the array.
  return Utf16ToUtf8(text.substr(0, text.find(u'\0')));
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
  return FieldText(units);
}

std::string CrashPointsConfiguration::GetMemoryDumpsDirectory() const {
  // The field starts at the odd offset 517, so it is copied out by value; FieldText needs a
  // reference to a properly aligned array.
  char16_t units[PathUnits];
  for (size_t i = 0; i < PathUnits; ++i) units[i] = MemoryDumpsDirectory[i];
  return FieldText(units);
}

}  // namespace QorMisc
