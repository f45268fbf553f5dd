/*
 * Each JSON text is parsed into a new object without heldMutex_, which guards only the exchange
 * with the held pair and the copies handed out.
 */
#include "server/config/JsonServiceConfigurationProvider.h"

#include "server/config/JsonConfigurationReader.h"

namespace QorMisc {

// Read fills unknownMembers_ while held_ is being initialised, so unknownMembers_ must stay
// declared before held_.
JsonServiceConfigurationProvider::JsonServiceConfigurationProvider(uint8_t instanceId, const char* jsonText)
    : ServiceConfigurationProvider(instanceId), held_(Read(jsonText, unknownMembers_)) {}

void JsonServiceConfigurationProvider::SetJsonConfiguration(const char* jsonText) {
  // Read into a fresh object first, so that a bad text leaves the held one.
  std::vector<std::string> unknown;
  std::unique_ptr<XmlServiceConfiguration> configuration = Read(jsonText, unknown);
  std::lock_guard lock(heldMutex_);
  // Both swaps share one lock so the names match the held configuration; the old values are freed
  // after it is released.
  held_.swap(configuration);
  unknownMembers_.swap(unknown);
}

std::vector<std::string> JsonServiceConfigurationProvider::GetUnknownMembers() const {
  std::lock_guard lock(heldMutex_);
  return unknownMembers_;
}

std::unique_ptr<IServiceConfiguration> JsonServiceConfigurationProvider::CreateConfiguration() {
  std::lock_guard lock(heldMutex_);
  return std::make_unique<XmlServiceConfiguration>(*held_);
}

std::unique_ptr<XmlServiceConfiguration> JsonServiceConfigurationProvider::Read(const char* jsonText,
                                                                                std::vector<std::string>& unknown) {
  // Starting from defaults, a text without "datastoreMaxSize" gives 33554432, whatever the
  // previous text set.
  auto configuration = std::make_unique<XmlServiceConfiguration>();
  ReadJsonConfiguration(jsonText, *configuration, &unknown);
  return configuration;
}

}  // namespace QorMisc
