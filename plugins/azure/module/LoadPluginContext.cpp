// The one export of the qor_plugin_azure module.

#include "plugins/azure/PluginApi.h"
#include "plugins/common/interfaces/PluginContext.h"

extern "C" __attribute__((visibility("default"))) QorPlugin::PluginContext* LoadPluginContext() {
  return QorAzure::GetPluginContext();
}
