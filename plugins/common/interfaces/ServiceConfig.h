#pragma once
// Where one server instance listens, as the instance registry records it.

#include <cstdint>
#include <string>

namespace QorMisc {

struct ServiceConfig {
  uint32_t Port = 0;
  // IPv4 address as dotted text.
  std::string Address;
  // The instance id.
  uint8_t ServiceId = 0;

  bool operator==(const ServiceConfig&) const = default;
};

}  // namespace QorMisc
