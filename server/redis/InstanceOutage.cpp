/*
 * Reduces the reports of many connections to one log record per change of state, by swapping the
 * flag atomically and logging only if its old value differed.
 */
#include "server/redis/InstanceOutage.h"

#include "server/foundation/logging/LogWriter.h"

namespace Redis {

void InstanceOutage::GaveUp(const std::string& host, uint16_t port, std::chrono::milliseconds waited) {
  // When two connections give up together, one swap returns false and logs; the other returns true
  // and stops.
  if (down_.exchange(true)) return;
  QOR_LOG(QorLogger::LogService::DedupeCacheService, QorLogger::LogSeverity::Warning,
          "Redis instance %s:%d gave no answer for %d ms: lookups count as not found and puts are skipped until it "
          "answers again",
          host, static_cast<int>(port), static_cast<int64_t>(waited.count()));
}

void InstanceOutage::Answered(const std::string& host, uint16_t port) {
  if (!down_.exchange(false)) return;
  QOR_LOG(QorLogger::LogService::DedupeCacheService, QorLogger::LogSeverity::Info, "Redis instance %s:%d answers again",
          host, static_cast<int>(port));
}

}  // namespace Redis
