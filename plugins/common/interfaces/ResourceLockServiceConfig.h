#pragma once
// Where a resource-lock service listens, as the instance registry records it.
// The empty record (empty address, port 0, id 0) means "not known".

#include <cstdint>
#include <string>

namespace QorMisc {

struct ResourceLockServiceConfig {
  std::string Address;
  uint32_t Port = 0;
  uint8_t ServiceId = 0;

  bool operator==(const ResourceLockServiceConfig&) const = default;
};

}  // namespace QorMisc
