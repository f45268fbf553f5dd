/*
 * Formats a byte count for people by trying units from largest to smallest and dividing by the
 * first one strictly below the count.
 */
#include "plugins/filesystem/ReadableSize.h"

#include <cstdio>

namespace QorFilesystem {

std::string FormatReadableSize(uint64_t bytes) {
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit Units[] = {
      {1ull << 40, "TB"}, {1ull << 30, "GB"}, {1ull << 20, "MB"}, {1ull << 10, "KB"}, {1ull, "Bytes"}};
  char text[64];
  for (const Unit& unit : Units) {
    // The comparison is strict, so 1024 prints as "1024.00 Bytes", not in KB.
    if (unit.size < bytes) {
      const float value = static_cast<float>(bytes) / static_cast<float>(unit.size);
      std::snprintf(text, sizeof(text), "%.2f %s", static_cast<double>(value), unit.name);
      return text;
    }
  }
  std::snprintf(text, sizeof(text), "%d %s", 0, "Bytes");
  return text;
}

}  // namespace QorFilesystem
