#pragma once
// The host's services a storage plug-in's objects work through, handed to
// every factory operation of IPluginApi. The host fills it anew for each call
// with what it has built so far: the references exist before the first call,
// a pointer stays null until the host has built its service (the operations
// that need one say so and refuse a null with InvalidOperationException), and
// the two late-bound edges reach services the host builds after the objects
// that use them.
//
// Ownership and life: the struct is the caller's and lives for the call
// only; an object of the plug-in keeps the members it needs, never the
// struct. The services themselves are the host's and outlive every object
// the plug-in made (the host destroys those first). The local file factory
// is shared: cloud active datastores keep it for their own life.
//
// Across the module boundary: the struct holds only references and pointers
// to interfaces, one std::shared_ptr and references to LateBound cells, all
// laid out by this header, which host and plug-ins are built from together
// (as IPluginApi). A plug-in reaches the host's statistics, schedulers and
// files only through it: the module's own copies of the process singletons
// are not the host's.

#include "server/foundation/util/LateBound.h"

#include <memory>

namespace QorMisc {
class IInstanceInfoProvider;
class ISpaceInfoRetriever;
class IStatService;
class ScheduledCall;
namespace Filesystem {
class IFileFactory;
}  // namespace Filesystem
}  // namespace QorMisc

namespace QorCore {
class IActiveDatastoreFinder;
class IDatastoreFactory;
class IStorageAccountProvider;
namespace QorResourceLock {
class IQorResourceLockServiceClient;
}  // namespace QorResourceLock
}  // namespace QorCore

namespace QorPlugin {

struct PluginServices {
  // Files on the local disk: the cloud datastores' local mirrors.
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFiles;
  // The host's scheduler (the local-file space measurement) and its second
  // one (the cloud plug-in's periodic work).
  QorMisc::ScheduledCall& Scheduler;
  QorMisc::ScheduledCall& SecondScheduler;
  // The live active datastores of the write sessions, which the host builds
  // after the datastore factory: reads of a datastore still being written
  // reach the live object through it.
  QorCore::IActiveDatastoreFinder& ActiveDatastores;
  // Null in a process without statistics: nothing is counted.
  QorMisc::IStatService* Statistics = nullptr;
  // Null until CreateInstanceInfoProvider's result is kept by the host;
  // CreateDatastoreFactory needs it.
  QorMisc::IInstanceInfoProvider* InstanceRegistry = nullptr;
  // Null until CreateSpaceInfoRetriever's result is kept by the host; the
  // local-file CreateDatastoreFactory needs it.
  QorMisc::ISpaceInfoRetriever* SpaceInfo = nullptr;
  // Null until the host builds it (before CreateDatastoreFactory); the cloud
  // plug-in's datastores, files and migration need it.
  QorCore::IStorageAccountProvider* StorageAccounts = nullptr;
  // The host's lock client, built after the compaction queue that takes the
  // cloud table's lock through it.
  const QorMisc::LateBound<QorCore::QorResourceLock::IQorResourceLockServiceClient>& Locks;
  // The datastore factory, built after the cloud space information that
  // counts the used space through it.
  const QorMisc::LateBound<QorCore::IDatastoreFactory>& Datastores;
};

}  // namespace QorPlugin
