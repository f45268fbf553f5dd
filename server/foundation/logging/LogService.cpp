/*
 * Turns service and severity values into text by using each value as an index into a constant
 * table, so a table must list its names in the order of the enum's numbers.
 */
#include "server/foundation/logging/LogService.h"

#include <array>

namespace QorLogger {

std::string LogServiceName(LogService service) {
  // A new enumerator needs its name at the same index; a size above the number of names would
  // leave null entries, which std::string must not be built from.
  static constexpr std::array<const char*, 19> Names = {
      "Unspecified",
      "QorLocalService",
      "QorRemoteService",
      "DataWritingService",
      "DataProcessingService",
      "DataReadingService",
      "DedupeCacheService",
      "RefCountLogService",
      "InlineRefCountProcessingService",
      "InterInstanceCommunicationService",
      "ResourceLockService",
      "WorkflowExecutionService",
      "StatisticsService",
      "DeferredCompactionService",
      "DedupeCacheMigrationService",
      "SimpleFileService",
      "DedupedFileService",
      "Assertion",
      "ServicesCount",
  };
  const auto value = static_cast<int32_t>(service);
  // 17 gives "Assertion"; 19 is past the last index, 18, and comes back as "19".
  if (value >= 0 && static_cast<size_t>(value) < Names.size()) return Names[static_cast<size_t>(value)];
  return std::to_string(value);
}

std::string LogSeverityName(LogSeverity severity) {
  static constexpr std::array<const char*, 6> Names = {"trace", "debug", "info", "warning", "error", "fatal"};
  const auto value = static_cast<int32_t>(severity);
  if (value >= 0 && static_cast<size_t>(value) < Names.size()) return Names[static_cast<size_t>(value)];
  return std::to_string(value);
}

}  // namespace QorLogger
