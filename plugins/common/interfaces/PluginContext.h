#pragma once
// The record a storage plug-in library hands the server from its one export,
// LoadPluginContext: the plug-in's name and its factory object.
//
// Server and plug-ins share this layout (a std::string, a u64, a pointer), so
// both are built with the same compiler and standard library. The context and
// its API object belong to the plug-in library and live until it is unloaded;
// the server never frees them.

#include <cstdint>
#include <string>

namespace QorPlugin {

class IPluginApi;

struct PluginContext {
  // "Filesystem" or "Azure".
  std::string name;
  // Always 0.
  uint64_t reserved = 0;
  IPluginApi* api = nullptr;
};

// The export every plug-in library defines with C linkage. The first call
// builds the context exactly once (concurrent first calls included); every
// call returns the same pointer. An exception while building it leaves the
// call, and a later call tries again. Null means the library offers no plug-in.
using LoadPluginContextFunction = PluginContext* (*)();

inline constexpr const char* LoadPluginContextExportName = "LoadPluginContext";

}  // namespace QorPlugin
