#pragma once
// What the active datastore finder works through: the services structure's
// write-session member itself, read at every call, because the finder is
// built before the write-session set exists and outlives it at shutdown.

#include <memory>

namespace QorCore {

class WriteSessionHolder;

struct WriteSessionActiveDatastoreFinderServices {
  const std::shared_ptr<WriteSessionHolder>& Sessions;
};

}  // namespace QorCore
