#include "server/pipeline/writing/WriteSessionActiveDatastoreFinder.h"

#include "server/pipeline/writing/WriteSessionHolder.h"

namespace QorCore {

std::shared_ptr<IActiveDatastore> WriteSessionActiveDatastoreFinder::FindActiveDatastore(
    const QorDataStructs::QorDatastoreId& datastoreId) {
  // A copy of the member: the shutdown may empty it meanwhile.
  const std::shared_ptr<WriteSessionHolder> sessions = services_.Sessions;
  return sessions ? sessions->FindActiveDatastore(datastoreId) : nullptr;
}

}  // namespace QorCore
