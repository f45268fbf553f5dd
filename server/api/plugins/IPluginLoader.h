#pragma once
// Finds and binds the storage plug-in libraries.

#include "server/api/plugins/IPlugin.h"

#include <memory>
#include <vector>

namespace QorPlugin {

class IPluginLoader {
 public:
  virtual ~IPluginLoader() = default;

  // The plug-ins found, in load order, each owned by the caller.
  virtual std::vector<std::unique_ptr<IPlugin>> LoadPlugins() = 0;
};

}  // namespace QorPlugin
