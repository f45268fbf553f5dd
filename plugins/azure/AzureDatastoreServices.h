#pragma once
// What the cloud datastore factory works through: the storage accounts (the
// native one for new datastores, the one an id names for opens), the instance
// registry (the datastore numbers), the local files of the active
// datastores' mirrors, the write sessions' live active datastores and the
// statistics. None is owned but the file factory, which the active datastores
// share; all outlive the factory, whose destructor calls none of them.

#include <memory>

namespace QorMisc {
class IInstanceInfoProvider;
class IStatService;
namespace Filesystem {
class IFileFactory;
}  // namespace Filesystem
}  // namespace QorMisc

namespace QorCore {
class IActiveDatastoreFinder;
class IStorageAccountProvider;
}  // namespace QorCore

namespace QorAzure {

struct AzureDatastoreServices {
  QorCore::IStorageAccountProvider& Accounts;
  QorMisc::IInstanceInfoProvider& InstanceRegistry;
  // Null: each use makes a local file factory of its own (tests of the
  // factory alone).
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFiles = nullptr;
  // Null without write sessions (tests of the factory alone): opens never
  // find a live active datastore.
  QorCore::IActiveDatastoreFinder* ActiveDatastores = nullptr;
  // Null in a process without statistics: nothing is counted.
  QorMisc::IStatService* Statistics = nullptr;
};

}  // namespace QorAzure
