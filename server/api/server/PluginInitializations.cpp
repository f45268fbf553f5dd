/*
 * Keeps one process-wide user count per plug-in object, keyed by the object's address; the first
 * acquire and the last release are the ones that reach the plug-in.
 */
#include "server/api/server/PluginInitializations.h"

#include "plugins/common/interfaces/IPluginApi.h"

#include <map>

namespace QorServer {

namespace {

std::map<QorPlugin::IPluginApi*, unsigned>& PluginUsers() {
  static std::map<QorPlugin::IPluginApi*, unsigned> users;
  return users;
}

}  // namespace

void AcquirePluginInitialization(QorPlugin::IPluginApi& api, const QorPlugin::PluginInitialization& initialization) {
  auto& users = PluginUsers()[&api];
  if (users == 0) api.Initialize(initialization);
  ++users;
}

void ReleasePluginInitialization(QorPlugin::IPluginApi& api) {
  auto& allUsers = PluginUsers();
  const auto found = allUsers.find(&api);
  // A count of 0 stays behind when Initialize threw.
  if (found == allUsers.end() || found->second == 0) return;
  if (--found->second != 0) return;
  // Erased before the call, so a throwing Uninitialize leaves no entry.
  allUsers.erase(found);
  api.Uninitialize();
}

}  // namespace QorServer
