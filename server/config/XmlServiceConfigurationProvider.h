#pragma once
// The provider of a server configured by an XML file: every Reload reads the
// file again. A file that cannot be loaded fails the Reload with QorException
// 106 and the previous configuration stays (XmlConfigurationFile.h).
//
// Thread safety: as ServiceConfigurationProvider.

#include "server/config/ServiceConfigurationProvider.h"

#include <string>

namespace QorMisc {

class XmlServiceConfigurationProvider : public ServiceConfigurationProvider {
 public:
  XmlServiceConfigurationProvider(uint8_t instanceId, std::string path);

 protected:
  std::unique_ptr<IServiceConfiguration> CreateConfiguration() override;

 private:
  const std::string path_;
};

}  // namespace QorMisc
