#pragma once
// The 1029-byte record handed unchanged to the crash-point library
// (InitializeCrashPoints): listener port, log path, a flag byte that is always
// 1, and the memory-dump directory. Paths are zero-terminated UTF-16 in fields
// of 256 units, the rest of each field zero. Little-endian, packed.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace QorMisc {

#pragma pack(push, 1)
struct CrashPointsConfiguration {
  static constexpr size_t PathUnits = 256;

  uint32_t Port = 0;
  char16_t LogPath[PathUnits] = {};
  uint8_t Flag = 1;
  char16_t MemoryDumpsDirectory[PathUnits] = {};

  // The record a provider holds before its first reload.
  static const CrashPointsConfiguration& BuiltIn();

  // Converts the UTF-8 paths to UTF-16. A path that is not valid UTF-8 or needs
  // more than 255 units (the terminating zero must fit) is refused with
  // QorException 106 (QorInvalidConfiguration) naming `logPathKey` or
  // `dumpsKey`; nothing is ever written past a field.
  static CrashPointsConfiguration Make(uint32_t port, const std::string& logPath, const std::string& memoryDumpsDirectory,
                                       const char* logPathKey = "CrashPointsManagerLogPath",
                                       const char* dumpsKey = "MemoryDumpsDirectoryPath");

  // The paths back as UTF-8 (up to the first zero unit).
  std::string GetLogPath() const;
  std::string GetMemoryDumpsDirectory() const;

  bool operator==(const CrashPointsConfiguration&) const = default;
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "the record is little-endian in memory");
static_assert(sizeof(CrashPointsConfiguration) == 1029);
static_assert(offsetof(CrashPointsConfiguration, LogPath) == 4);
static_assert(offsetof(CrashPointsConfiguration, Flag) == 516);
static_assert(offsetof(CrashPointsConfiguration, MemoryDumpsDirectory) == 517);

// The built-in paths of the crash-point library's log and of memory dumps.
inline constexpr const char* DefaultCrashPointsLogPath = "/var/tmp/qor/crash/QorCrashPointManager.%N.log";
inline constexpr const char* DefaultMemoryDumpsDirectory = "/var/tmp/qor/crash/MemoryDumps";

}  // namespace QorMisc
