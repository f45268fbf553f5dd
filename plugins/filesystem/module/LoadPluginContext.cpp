// The one export of the qor_plugin_filesystem module.

#include "plugins/common/interfaces/PluginContext.h"
#include "plugins/filesystem/PluginApi.h"

extern "C" __attribute__((visibility("default"))) QorPlugin::PluginContext* LoadPluginContext() {
  return QorFilesystem::GetPluginContext();
}
