#pragma once
// A loaded plug-in: owns its library (unloaded when the plug-in is deleted)
// and answers from its context.

#include "server/api/plugins/IPlugin.h"
#include "server/api/plugins/PluginLibrary.h"

#include <memory>

namespace QorPlugin {

class Plugin final : public IPlugin {
 public:
  explicit Plugin(PluginLibrary library);
  ~Plugin() override;

  IPluginApi* GetPluginApi() const override;
  const std::string& GetName() const override;
  const uint64_t* GetReservedField() const override;
  const std::string& GetLibraryFileName() const override;

 private:
  std::unique_ptr<PluginLibrary> library_;
};

}  // namespace QorPlugin
