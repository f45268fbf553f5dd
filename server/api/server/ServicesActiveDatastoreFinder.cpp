#include "server/api/server/ServicesActiveDatastoreFinder.h"

#include "server/foundation/ServiceContext.h"

namespace QorServer {

std::shared_ptr<QorCore::IActiveDatastore> ServicesActiveDatastoreFinder::FindActiveDatastore(
    const QorDataStructs::QorDatastoreId&) {
  // No write-session registry in this server: no datastore is being written.
  if (!services_.WriteSessionHolder) return nullptr;
  return nullptr;
}

}  // namespace QorServer
