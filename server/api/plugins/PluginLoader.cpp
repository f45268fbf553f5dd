/*
 * Scans the search folders in order and keeps each plug-in library that binds and whose plug-in
 * name is new. The file name only decides what gets opened; the name in the library's context
 * decides what is a duplicate. The list spans all folders, so a plug-in from an earlier folder
 * wins over one of the same name in a later folder.
 */
#include "server/api/plugins/PluginLoader.h"

#include "server/api/plugins/Plugin.h"
#include "server/api/plugins/PluginLibrary.h"

#include <algorithm>

namespace QorPlugin {

PluginLoader::PluginLoader(std::vector<std::filesystem::path> searchFolders)
    : searchFolders_(std::move(searchFolders)) {}

std::vector<std::filesystem::path> PluginLoader::GetSearchFolders() const {
  if (searchFolders_) return *searchFolders_;
  // The host's executable, wherever qor_local_server itself lies.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
  // A host at /opt/app/host gives /opt/app/plugins.
  return {program.parent_path() / PluginsFolderName};
}

bool PluginLoader::IsPluginFileName(const std::filesystem::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return name == FilesystemPluginFileName || name == AzurePluginFileName;
}

std::vector<std::unique_ptr<IPlugin>> PluginLoader::LoadPlugins() {
  std::vector<std::unique_ptr<IPlugin>> plugins;
  for (const std::filesystem::path& folder : GetSearchFolders()) {
    if (!std::filesystem::exists(std::filesystem::status(folder))) continue;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
      // With an error code, an entry whose type cannot be read is skipped instead of ending the
      // scan with an exception.
      std::error_code ignored;
      if (!entry.is_regular_file(ignored) || !IsPluginFileName(entry)) continue;
      try {
        PluginLibrary library(entry.path().string());
        const std::string& name = library.GetContext()->name;
        const bool known = std::any_of(plugins.begin(), plugins.end(), [&name](const std::unique_ptr<IPlugin>& plugin) {
          return plugin->GetName() == name;
        });
        // The library is unloaded when `library` goes out of scope.
        if (known) continue;
        // The move empties `library`, so its destructor then unloads nothing.
        plugins.push_back(std::make_unique<Plugin>(std::move(library)));
      } catch (...) {
        // A library that cannot be bound is no plug-in; the others still load.
      }
    }
  }
  return plugins;
}

}  // namespace QorPlugin
