#pragma once
// The eleven execution-queue types. Their names are the configuration texts'
// names of the queues (XML element names, JSON member names), so they are
// spelled exactly as here.

#include <cstdint>
#include <optional>
#include <string_view>

namespace QorMisc {

enum ExecutionQueueType : uint32_t {
  DataProcessing = 0,
  DataReadingMain = 1,
  DataReadingDsIo = 2,
  DedupeCache = 3,
  DataWriting = 4,
  InlineLogProcessingMain = 5,
  InlineLogProcessingDsIo = 6,
  WriteRefCountLogs = 7,
  MigrateDedupeCacheMain = 8,
  SimpleFileIo = 9,
  DedupedFileIo = 10,
  ExecutionQueuesCount = 11,
};

// "DataProcessing" ... "DedupedFileIo", "ExecutionQueuesCount" for 11, null
// beyond.
inline const char* ExecutionQueueTypeName(uint32_t type) {
  static constexpr const char* Names[] = {
      "DataProcessing",         "DataReadingMain", "DataReadingDsIo",        "DedupeCache",
      "DataWriting",            "InlineLogProcessingMain", "InlineLogProcessingDsIo", "WriteRefCountLogs",
      "MigrateDedupeCacheMain", "SimpleFileIo",    "DedupedFileIo",          "ExecutionQueuesCount",
  };
  return type <= ExecutionQueuesCount ? Names[type] : nullptr;
}

// The queue type named exactly `name` (0..10), if any.
inline std::optional<ExecutionQueueType> ExecutionQueueTypeFromName(std::string_view name) {
  for (uint32_t type = 0; type < ExecutionQueuesCount; ++type) {
    if (name == ExecutionQueueTypeName(type)) return static_cast<ExecutionQueueType>(type);
  }
  return std::nullopt;
}

}  // namespace QorMisc
