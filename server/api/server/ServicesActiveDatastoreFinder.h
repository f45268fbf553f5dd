#pragma once
// Finds a live active datastore in the write sessions of a services
// structure, asking the structure's write-session registry at every call (none
// while the structure has no registry). The dedupe cache service and the
// storage plug-in's datastore factory are built before the registry, so they
// get this finder instead of the registry itself.
//
// Thread safety: any thread; the registry guards its own state.

#include "server/dedupecache/IActiveDatastoreFinder.h"

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorServer {

class ServicesActiveDatastoreFinder final : public QorCore::IActiveDatastoreFinder {
 public:
  // `services` must outlive the finder.
  explicit ServicesActiveDatastoreFinder(QorCore::ServiceContext& services) : services_(services) {}

  std::shared_ptr<QorCore::IActiveDatastore> FindActiveDatastore(
      const QorDataStructs::QorDatastoreId& datastoreId) override;

 private:
  QorCore::ServiceContext& services_;
};

}  // namespace QorServer
