#pragma once
// One storage plug-in library loaded into the process: the module handle, the
// plug-in context its LoadPluginContext export returned, and the library's
// file name. Movable, not copyable; the destructor unloads the library.
//
// The library is loaded with RTLD_NOW | RTLD_LOCAL: every symbol is resolved
// at once (a library with a missing dependency fails here, not later in the
// middle of a start), and its symbols never replace or join the server's own
// copies of the shared foundation code.
//
// Failures: the constructor throws QorMisc::InvalidOperationException (7)
// "Failed to load library from <path>: <reason>", "Failed to get address of
// LoadPluginContext from <path>" or "Failed to load plugin info" (the export
// returned null); the library is unloaded again before the throw. An exception
// of the export itself passes on, after the unload.

#include "plugins/common/interfaces/PluginContext.h"

#include <string>

namespace QorPlugin {

class PluginLibrary {
 public:
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(PluginLibrary&& other) noexcept;
  PluginLibrary& operator=(PluginLibrary&& other) noexcept;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Null after a move.
  void* GetModule() const { return module_; }
  PluginContext* GetContext() const { return context_; }
  const std::string& GetFileName() const { return fileName_; }

 private:
  void Unload() noexcept;

  void* module_ = nullptr;
  PluginContext* context_ = nullptr;
  std::string fileName_;
};

}  // namespace QorPlugin
