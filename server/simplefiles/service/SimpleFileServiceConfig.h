#pragma once
// What the simple file service is built with: where the simple files live
// ("SimpleFilesLocation"), where their local working copies live
// ("SimpleFilesTempLocalLocation") and the size of its execution queue
// (queue 9 "SimpleFileIo").

#include "server/config/ExecutionQueueSize.h"

#include <string>

namespace QorCore {

struct SimpleFileServiceConfig {
  std::string SimpleFilesLocation;
  std::string LocalLocation;
  QorMisc::ExecutionQueueSize QueueSize;
};

}  // namespace QorCore
