#pragma once

#include <cstdint>
#include <string>

namespace QorMisc {

// What the statistics service needs of the configuration.
struct StatisticsConfiguration {
  // Where the statistics file is kept (StatisticsStoragePath).
  std::string StatisticsStoragePath;
  // How often the statistics file is written.
  uint32_t PersistIntervalSeconds = 30;
};

}  // namespace QorMisc
