#pragma once
// Who writes a log record, and how bad it is.

#include <cstdint>
#include <string>

namespace QorLogger {

enum class LogService : int32_t {
  Unspecified = 0,
  QorLocalService = 1,
  QorRemoteService = 2,
  DataWritingService = 3,
  DataProcessingService = 4,
  DataReadingService = 5,
  DedupeCacheService = 6,
  RefCountLogService = 7,
  InlineRefCountProcessingService = 8,
  InterInstanceCommunicationService = 9,
  ResourceLockService = 10,
  WorkflowExecutionService = 11,
  StatisticsService = 12,
  DeferredCompactionService = 13,
  DedupeCacheMigrationService = 14,
  SimpleFileService = 15,
  DedupedFileService = 16,
  Assertion = 17,
  // Records of this service carry no service tag.
  ServicesCount = 18,
};

// boost.log's trivial severity levels.
enum class LogSeverity : int32_t {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warning = 3,
  Error = 4,
  Fatal = 5,
};

// The printed name of a service ("DataWritingService"); a value outside the
// table prints as its number.
std::string LogServiceName(LogService service);

// "trace" ... "fatal"; a value outside 0..5 prints as its number.
std::string LogSeverityName(LogSeverity severity);

}  // namespace QorLogger
