#pragma once
// One loaded storage plug-in library, as the plug-in manager keeps it: the
// plug-in's context (its name and factory object) and the file it came from.
// The context and the factory object belong to the library and stay valid for
// as long as this object lives.

#include <cstdint>
#include <string>

namespace QorPlugin {

class IPluginApi;

class IPlugin {
 public:
  // Unloads the library.
  virtual ~IPlugin() = default;

  virtual IPluginApi* GetPluginApi() const = 0;
  // "Filesystem" or "Azure".
  virtual const std::string& GetName() const = 0;
  // The context's reserved field (always 0).
  virtual const uint64_t* GetReservedField() const = 0;
  // The library's file name, without its folder.
  virtual const std::string& GetLibraryFileName() const = 0;
};

}  // namespace QorPlugin
