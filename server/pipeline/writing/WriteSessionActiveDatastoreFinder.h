#pragma once
// How services built before the write-session set (the dedupe cache service,
// the storage plug-in's datastore factory) find a live active datastore: each
// call asks the write-session set that the services structure's member holds
// at that moment, and answers null while there is none.
//
// Thread safety: as the write-session set's FindActiveDatastore.

#include "server/datastores/interfaces/IActiveDatastoreFinder.h"
#include "server/pipeline/writing/WriteSessionActiveDatastoreFinderServices.h"

namespace QorCore {

class WriteSessionActiveDatastoreFinder final : public IActiveDatastoreFinder {
 public:
  // The member `services` refers to must outlive the finder.
  explicit WriteSessionActiveDatastoreFinder(const WriteSessionActiveDatastoreFinderServices& services)
      : services_(services) {}

  std::shared_ptr<IActiveDatastore> FindActiveDatastore(const QorDataStructs::QorDatastoreId& datastoreId) override;

 private:
  const WriteSessionActiveDatastoreFinderServices services_;
};

}  // namespace QorCore
