#pragma once
// The instance registry: what an instance keeps about itself and the other
// server instances sharing its storage. Created by the storage plug-in and
// kept in the services structure; the single-node registry lists no other
// instance.
//
// Thread safety: implementations accept calls from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace QorMisc {

// One server instance's record. Two records are equal when all three fields are.
struct ServiceConfig {
  uint32_t Port = 0;       // the port of the instance's inter-instance server
  std::string IpAddress;   // its address text
  uint8_t ServiceId = 0;   // its instance id

  bool operator==(const ServiceConfig& other) const = default;
};

class IInstanceInfoProvider {
 public:
  virtual ~IInstanceInfoProvider() = default;
  // This instance's service id.
  virtual uint8_t GetInstanceId() = 0;
  // Deletes that instance's record from the registry's store; throws
  // InvalidOperationException "Failed to remove qor service config." when it
  // cannot.
  virtual void RemoveServiceConfig(const ServiceConfig& config) = 0;
  // A copy of the other instances' records as last loaded.
  virtual std::vector<ServiceConfig> GetServiceConfigs() = 0;
  // Reloads the other instances' records (this instance's own left out).
  virtual void ReloadServiceConfigs() = 0;
};

}  // namespace QorMisc
