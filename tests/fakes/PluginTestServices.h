#pragma once
// The host's side of a plug-in's factory calls for tests: what a test sets
// here (the services it built so far) reaches the plug-in through Get(), as
// the assembly's wiring hands it over. Schedulers and local files are the
// object's own unless a test replaces them; the active datastore finder
// finds nothing. A test binds the late-bound edges itself. Outlives what the
// plug-in made from it; one thread.

#include "plugins/common/interfaces/PluginServices.h"
#include "server/datastores/interfaces/IActiveDatastoreFinder.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/files/FileFactory.h"

#include <memory>

namespace QorTest {

class NoActiveDatastores final : public QorCore::IActiveDatastoreFinder {
 public:
  std::shared_ptr<QorCore::IActiveDatastore> FindActiveDatastore(const QorDataStructs::QorDatastoreId&) override {
    return nullptr;
  }
};

class PluginTestServices {
 public:
  QorPlugin::PluginServices Get() {
    return QorPlugin::PluginServices{
        .LocalFiles = LocalFiles,
        .Scheduler = *Scheduler,
        .SecondScheduler = *SecondScheduler,
        .ActiveDatastores = *ActiveDatastores,
        .Statistics = Statistics,
        .InstanceRegistry = InstanceRegistry,
        .SpaceInfo = SpaceInfo,
        .StorageAccounts = StorageAccounts,
        .Locks = Locks,
        .Datastores = Datastores,
    };
  }

  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFiles = std::make_shared<QorMisc::Filesystem::FileFactory>();
  std::shared_ptr<QorMisc::ScheduledCall> Scheduler = std::make_shared<QorMisc::ScheduledCall>();
  std::shared_ptr<QorMisc::ScheduledCall> SecondScheduler = std::make_shared<QorMisc::ScheduledCall>();
  std::shared_ptr<QorCore::IActiveDatastoreFinder> ActiveDatastores = std::make_shared<NoActiveDatastores>();
  QorMisc::IStatService* Statistics = nullptr;
  QorMisc::IInstanceInfoProvider* InstanceRegistry = nullptr;
  QorMisc::ISpaceInfoRetriever* SpaceInfo = nullptr;
  QorCore::IStorageAccountProvider* StorageAccounts = nullptr;
  QorMisc::LateBound<QorCore::QorResourceLock::IQorResourceLockServiceClient> Locks;
  QorMisc::LateBound<QorCore::IDatastoreFactory> Datastores;
};

}  // namespace QorTest
