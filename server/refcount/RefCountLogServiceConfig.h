#pragma once
// Where and how the ref-count log service keeps log files: its own (filled by
// server assembly from the configuration provider) or a crashed peer's, whose
// logs another instance replays.
//
// The connection string is a secret of the storage account: it is handed only
// to the foreign-logs factory builder and never logged.

#include "server/config/ExecutionQueueSize.h"

#include <cstdint>
#include <string>

namespace QorCore {

struct RefCountLogServiceConfig {
  enum LogsLocation : uint32_t {
    ltFilesystem = 1,  // local files
    ltPageBlobs = 2,   // cloud page blobs
  };

  // The service's execution queue ("WriteRefCountLogs"); a peer's
  // configuration carries {0, 11}, which is not used.
  QorMisc::ExecutionQueueSize QueueSize;
  // The directory below which the log files lie (UTF-8).
  std::string LogsPath;
  uint32_t LocationType = ltFilesystem;
  // The storage account holding a peer's logs; empty for the service's own.
  std::string ConnectionString;

  uint32_t LogsLocationType() const { return LocationType; }
};

}  // namespace QorCore
