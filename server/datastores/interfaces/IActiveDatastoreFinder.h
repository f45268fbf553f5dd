#pragma once
// Where the dedupe cache service finds the active datastore a pending record
// lives in: the write-session registry, which the server builds after the
// dedupe cache service. The registry's owner supplies an implementation that
// asks the registry of the services structure at each call (none while there
// is no registry), so the service depends on nothing of the write path.
//
// Thread safety: called from the dedupe cache service's queue workers at any
// time.

#include "qor/QorDatastoreId.h"
#include "server/datastores/interfaces/IActiveDatastore.h"

#include <memory>

namespace QorCore {

class IActiveDatastoreFinder {
 public:
  virtual ~IActiveDatastoreFinder() = default;

  // The active datastore with this id in whichever write session holds it,
  // or null.
  virtual std::shared_ptr<IActiveDatastore> FindActiveDatastore(const QorDataStructs::QorDatastoreId& datastoreId) = 0;
};

}  // namespace QorCore
