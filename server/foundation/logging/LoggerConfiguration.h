#pragma once

#include <cstdint>
#include <string>

namespace QorLogger {

struct LoggerConfiguration {
  // Full path pattern of the log file with boost.log's placeholders, e.g.
  // "/var/log/qor/qor_%Y-%m-%d.%N.log".
  std::string fileNamePattern;
  uint64_t rotationSize = 1073741824;  // 1 GiB
  uint64_t minimalSeverity = 0;
  // Records the queue may hold before a writing caller drains it itself.
  uint64_t queueLimit = 10000;
  // Log files kept in the pattern's directory, the one being written
  // included: at a rotation the oldest are removed until at most this many
  // remain and they hold at most rotationSize * maxFiles bytes. 0 keeps every
  // file.
  uint64_t maxFiles = 0;
};

}  // namespace QorLogger
