#pragma once
// What the assembly hands its storage plug-in with each factory call: the
// services built so far, taken from the services structure right before the
// call. The schedulers, the local file factory and the active datastore
// finder must be built by then (the assembly's order sees to it;
// InvalidOperationException naming the first one that is not); the rest is
// passed as it stands, null while not built yet, and the two late-bound
// edges are the structure's own.

#include "plugins/common/interfaces/PluginServices.h"

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorServer {

QorPlugin::PluginServices WirePluginServices(QorCore::ServiceContext& services);

}  // namespace QorServer
