/*
 * Owns the loaded plug-ins and keeps a plain pointer to the current one, which is good only while
 * the list that owns it is unchanged. LoadPlugins fills the list through a loader, GetAzurePlugin
 * and GetFilesystemPlugin look a plug-in up and select it, and GetCurrentPluginApi answers from
 * that selection. GetPlugin looks one up by name but leaves the selection alone, so a caller that
 * needs the current plug-in has to select it first.
 */
#include "server/api/plugins/PluginManager.h"

#include "server/api/plugins/PluginLoader.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

namespace QorPlugin {

PluginManager::PluginManager(LoaderFactory loaderFactory) : loaderFactory_(std::move(loaderFactory)) {}

PluginManager::~PluginManager() {
  current_ = nullptr;
  // Newest first, so a library never outlives one loaded after it.
  while (!loadedPlugins_.empty()) loadedPlugins_.pop_back();
}

PluginManager& PluginManager::Instance() {
  static PluginManager instance;
  return instance;
}

void PluginManager::LoadPlugins() {
  // Cleared before the unload, or it would point at a deleted plug-in.
  current_ = nullptr;
  while (!loadedPlugins_.empty()) loadedPlugins_.pop_back();
  std::unique_ptr<IPluginLoader> loader = loaderFactory_ ? loaderFactory_() : std::make_unique<PluginLoader>();
  // If the loader throws, the list stays empty and no plug-in is current.
  loadedPlugins_ = loader->LoadPlugins();
}

const std::vector<std::unique_ptr<IPlugin>>& PluginManager::GetPlugins() const { return loadedPlugins_; }

void PluginManager::SetCurrentPlugin(IPlugin* plugin) { current_ = plugin; }

IPlugin* PluginManager::GetAzurePlugin() { return FindPlugin(AzurePluginName); }

IPlugin* PluginManager::GetFilesystemPlugin() { return FindPlugin(FilesystemPluginName); }

IPluginApi* PluginManager::GetCurrentPluginApi() const {
  if (current_ == nullptr) throw QorMisc::InvalidOperationException("No plugin has been loaded");
  return current_->GetPluginApi();
}

IPluginApi* PluginManager::GetPlugin(std::string name) const {
  for (const auto& plugin : loadedPlugins_) {
    if (plugin->GetName() == name) return plugin->GetPluginApi();
  }
  throw QorMisc::InvalidOperationException(QorMisc::FormatString("%s plugin has not been loaded", name.c_str()));
}

IPlugin* PluginManager::FindPlugin(const char* name) {
  for (const auto& plugin : loadedPlugins_) {
    if (plugin->GetName() == name) {
      current_ = plugin.get();
      return current_;
    }
  }
  throw QorMisc::InvalidOperationException(QorMisc::FormatString("%s plugin has not been loaded", name));
}

}  // namespace QorPlugin
