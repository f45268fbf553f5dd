/*
 * Loads the configuration anew on each call and keeps only the path, so load errors reach the
 * caller and nothing is cached.
 */
#include "server/config/XmlServiceConfigurationProvider.h"

#include "server/config/XmlConfigurationFile.h"

namespace QorMisc {

XmlServiceConfigurationProvider::XmlServiceConfigurationProvider(uint8_t instanceId, std::string path)
    : ServiceConfigurationProvider(instanceId), path_(std::move(path)) {}

std::unique_ptr<IServiceConfiguration> XmlServiceConfigurationProvider::CreateConfiguration() {
  return LoadXmlConfigurationFile(path_);
}

}  // namespace QorMisc
