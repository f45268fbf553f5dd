/*
 * Gives the storage plug-in a snapshot of the services built so far, mixing checked members, plain
 * pointers that may be null and late-bound edges.
 */
#include "server/api/server/wiring/PluginWiring.h"

#include "server/api/server/wiring/WiringNeeds.h"
#include "server/api/server/ServiceContext.h"

namespace QorServer {

QorPlugin::PluginServices WirePluginServices(QorCore::ServiceContext& services) {
  // Called for its check alone, with the result dropped, because LocalFiles takes the structure's
  // member itself instead of a reference. It also makes this factory the first one reported.
  WiringNeed(services.LocalFileFactory, "the local file factory");
  return QorPlugin::PluginServices{
      .LocalFiles = services.LocalFileFactory,
      .Scheduler = WiringNeed(services.Scheduler, "the scheduler"),
      .SecondScheduler = WiringNeed(services.SecondScheduler, "the second scheduler"),
      .ActiveDatastores = WiringNeed(services.ActiveDatastoreFinder, "the active datastore finder"),
      .Statistics = services.StatService,
      .InstanceRegistry = services.InstanceInfoProvider.get(),
      .SpaceInfo = services.SpaceInfoRetriever.get(),
      .StorageAccounts = services.StorageAccountProvider.get(),
      .Locks = services.LateResourceLockClient,
      .Datastores = services.LateDatastoreFactory,
  };
}

}  // namespace QorServer
