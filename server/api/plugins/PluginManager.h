#pragma once
// The process's plug-in manager (IPluginManager). One instance per process,
// created on first use by Instance() and destroyed at process exit, which
// unloads every plug-in library. Tests may build their own instances.
//
// A second LoadPlugins unloads every library first: factory objects obtained
// before are dangling afterwards, so the server loads once per process.
//
// Thread safety: none of its own. The start exports run LoadPlugins under
// their one-time set-up lock, and select the current plug-in under the start
// mutex right before the assembly that reads it (a selection outside it could
// hand a concurrent start's assembly the wrong plug-in); other threads look
// plug-ins up only by name (GetPlugin).

#include "server/api/plugins/IPluginLoader.h"
#include "server/api/plugins/IPluginManager.h"

#include <functional>

namespace QorPlugin {

inline constexpr const char* AzurePluginName = "Azure";
inline constexpr const char* FilesystemPluginName = "Filesystem";

class PluginManager final : public IPluginManager {
 public:
  // Makes the loader LoadPlugins uses; the default searches next to the
  // process's executable.
  using LoaderFactory = std::function<std::unique_ptr<IPluginLoader>()>;

  explicit PluginManager(LoaderFactory loaderFactory = nullptr);
  ~PluginManager() override;
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  static PluginManager& Instance();

  void LoadPlugins() override;
  const std::vector<std::unique_ptr<IPlugin>>& GetPlugins() const override;
  void SetCurrentPlugin(IPlugin* plugin) override;
  IPlugin* GetAzurePlugin() override;
  IPlugin* GetFilesystemPlugin() override;
  IPluginApi* GetCurrentPluginApi() const override;
  IPluginApi* GetPlugin(std::string name) const override;

  IPlugin* GetCurrentPlugin() const { return current_; }

 private:
  IPlugin* FindPlugin(const char* name);

  LoaderFactory loaderFactory_;
  std::vector<std::unique_ptr<IPlugin>> loadedPlugins_;
  IPlugin* current_ = nullptr;
};

}  // namespace QorPlugin
