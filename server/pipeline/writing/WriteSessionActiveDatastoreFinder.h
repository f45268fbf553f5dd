#pragma once
// How services built before the write-session set (the dedupe cache service,
// the storage plug-in's datastore factory) find a live active datastore: each
// call asks the write-session set that the services structure holds at that
// moment, and answers null while there is none.
//
// Thread safety: as the write-session set's FindActiveDatastore.

#include "server/datastores/interfaces/IActiveDatastoreFinder.h"

namespace QorCore {

struct ServiceContext;

class WriteSessionActiveDatastoreFinder final : public IActiveDatastoreFinder {
 public:
  // `services` must outlive the finder.
  explicit WriteSessionActiveDatastoreFinder(ServiceContext* services) : services_(services) {}

  std::shared_ptr<IActiveDatastore> FindActiveDatastore(const QorDataStructs::QorDatastoreId& datastoreId) override;

 private:
  ServiceContext* services_;
};

}  // namespace QorCore
