#pragma once
// Keeps the storage plug-ins of the process and says which one the server
// assembly uses (the current plug-in). The slot order is fixed.

#include "server/api/plugins/IPlugin.h"

#include <memory>
#include <string>
#include <vector>

namespace QorPlugin {

class IPluginApi;

class IPluginManager {
 public:
  virtual ~IPluginManager() = default;

  // Forgets the current plug-in, unloads every plug-in and loads them again.
  virtual void LoadPlugins() = 0;
  virtual const std::vector<std::unique_ptr<IPlugin>>& GetPlugins() const = 0;
  // Not validated, not owned.
  virtual void SetCurrentPlugin(IPlugin* plugin) = 0;
  // Find the plug-in named "Azure" / "Filesystem" and make it current; throw
  // InvalidOperationException (7) "<name> plugin has not been loaded" when
  // there is none (the current plug-in then stays as it was).
  virtual IPlugin* GetAzurePlugin() = 0;
  virtual IPlugin* GetFilesystemPlugin() = 0;
  // The current plug-in's factory object; InvalidOperationException (7) "No
  // plugin has been loaded" when none is current.
  virtual IPluginApi* GetCurrentPluginApi() const = 0;
  // The factory object of the plug-in with this name, without making it
  // current; InvalidOperationException (7) "<name> plugin has not been loaded".
  virtual IPluginApi* GetPlugin(std::string name) const = 0;
};

}  // namespace QorPlugin
