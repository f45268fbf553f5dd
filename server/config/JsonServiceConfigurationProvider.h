#pragma once
// The provider of a server configured by JSON text. It holds the configuration
// read from the latest text (over fresh defaults); Reload installs a copy of it
// as the current configuration.
//
// Errors: a bad text throws DeserializationException (108) from the constructor
// (no provider is made) or from SetJsonConfiguration, which then keeps the held
// configuration as it was: a failed update changes nothing, not even at the
// next Reload.
//
// Thread safety: as ServiceConfigurationProvider; SetJsonConfiguration may run
// concurrently with Reload (the held configuration has a lock of its own, taken
// after the provider's).

#include "server/config/ServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfiguration.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorMisc {

class JsonServiceConfigurationProvider : public ServiceConfigurationProvider {
 public:
  // Reads the text; does not reload.
  JsonServiceConfigurationProvider(uint8_t instanceId, const char* jsonText);

  // Replaces the held configuration by one read from the text; does not
  // reload.
  void SetJsonConfiguration(const char* jsonText);

  // The unknown members of the text the held configuration was read from.
  std::vector<std::string> GetUnknownMembers() const override;

 protected:
  std::unique_ptr<IServiceConfiguration> CreateConfiguration() override;

 private:
  static std::unique_ptr<XmlServiceConfiguration> Read(const char* jsonText, std::vector<std::string>& unknown);

  mutable std::mutex heldMutex_;
  std::vector<std::string> unknownMembers_;
  std::unique_ptr<XmlServiceConfiguration> held_;
};

}  // namespace QorMisc
