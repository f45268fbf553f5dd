#pragma once
// One log file of the server as GetLogFilesDescriptionsList lists it: 271
// packed little-endian bytes.
//     0 char Path[255]         NUL-terminated within the field
//   255 u64  Size              bytes
//   263 i64  ModificationTime  as the server's file system reports it
//
// Over the remoting protocol the list travels as JSON text, never as these
// bytes.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "the record is a little-endian byte image");

#pragma pack(push, 1)
struct LogFileDescription {
  static constexpr size_t PathCapacity = 255;

  char Path[PathCapacity] = {};
  uint64_t Size = 0;
  int64_t ModificationTime = 0;

  // A description whose path is cut to 254 bytes so that it stays
  // NUL-terminated.
  static LogFileDescription Make(std::string_view path, uint64_t size, int64_t modificationTime) {
    LogFileDescription description;
    std::memcpy(description.Path, path.data(), std::min(path.size(), PathCapacity - 1));
    description.Size = size;
    description.ModificationTime = modificationTime;
    return description;
  }

  // The path up to its terminator, never past the field.
  std::string_view GetPath() const {
    const void* terminator = std::memchr(Path, 0, PathCapacity);
    return std::string_view(
        Path, terminator == nullptr ? PathCapacity : static_cast<size_t>(static_cast<const char*>(terminator) - Path));
  }
};
#pragma pack(pop)

static_assert(sizeof(LogFileDescription) == 271);
static_assert(offsetof(LogFileDescription, Size) == 255);
static_assert(offsetof(LogFileDescription, ModificationTime) == 263);

}  // namespace QorDataStructs

typedef QorDataStructs::LogFileDescription QorLogFileDescription;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorLogFileDescription {
  char Path[255];
  uint64_t Size;
  int64_t ModificationTime;
} QorLogFileDescription;
#pragma pack(pop)
_Static_assert(sizeof(QorLogFileDescription) == 271, "QorLogFileDescription");
#endif
