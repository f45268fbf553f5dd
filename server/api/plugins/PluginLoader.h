#pragma once
// Finds the storage plug-in libraries in the folder "plugins" next to the
// host process's executable (/proc/self/exe, not qor_local_server) and binds
// them. Only regular files named exactly "qor_plugin_filesystem.so" or
// "qor_plugin_azure.so" are taken (case-sensitive; sub-folders are not
// searched), so no other file in that folder is ever loaded into the server.
//
// A library that fails to load, lacks LoadPluginContext or returns no context
// is skipped silently (no logger exists yet when plug-ins load); of two
// libraries with the same plug-in name the first one loaded stays.
//
// Failures: a missing folder loads nothing; a "plugins" path that exists but
// cannot be listed as a folder, or an executable path that cannot be read,
// throws std::filesystem::filesystem_error.

#include "server/api/plugins/IPluginLoader.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace QorPlugin {

inline constexpr const char* PluginsFolderName = "plugins";
inline constexpr const char* FilesystemPluginFileName = "qor_plugin_filesystem.so";
inline constexpr const char* AzurePluginFileName = "qor_plugin_azure.so";

class PluginLoader final : public IPluginLoader {
 public:
  // Searches the "plugins" folder next to the process's executable.
  PluginLoader() = default;
  // Searches the given folders instead (tests).
  explicit PluginLoader(std::vector<std::filesystem::path> searchFolders);

  std::vector<std::unique_ptr<IPlugin>> LoadPlugins() override;

  std::vector<std::filesystem::path> GetSearchFolders() const;
  static bool IsPluginFileName(const std::filesystem::directory_entry& entry);

 private:
  std::optional<std::vector<std::filesystem::path>> searchFolders_;
};

}  // namespace QorPlugin
