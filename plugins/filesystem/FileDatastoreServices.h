#pragma once
// What the local-file datastore factory works through, each may be absent
// where the factory runs alone (its tests): the configuration (the instance
// mode, read at each open), the instance registry (the datastore numbers),
// the space information (which locations take new datastores) and the
// statistics. None is owned; all outlive the factory, whose destructor calls
// none of them.

namespace QorMisc {
class IInstanceInfoProvider;
class IServiceConfigurationProvider;
class ISpaceInfoRetriever;
class IStatService;
}  // namespace QorMisc

namespace QorFilesystem {

struct FileDatastoreServices {
  // Null: patched metadata files stay open between changes, as with a single
  // instance.
  const QorMisc::IServiceConfigurationProvider* Configuration = nullptr;
  // Null: numbers come from the metadata files alone and none is reserved.
  QorMisc::IInstanceInfoProvider* InstanceRegistry = nullptr;
  // Null: no new active datastore (InvalidOperationException "Space
  // information service is not available"); opens work.
  QorMisc::ISpaceInfoRetriever* SpaceInfo = nullptr;
  // Null in a process without statistics: nothing is counted.
  QorMisc::IStatService* Statistics = nullptr;
};

}  // namespace QorFilesystem
