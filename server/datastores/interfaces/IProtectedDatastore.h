#pragma once
// A committed datastore opened read only (readers, the integrity check). It
// adds nothing to IReadableDatastore; the type says that nobody changes the
// datastore through this object.

#include "server/datastores/interfaces/IReadableDatastore.h"

namespace QorCore {

class IProtectedDatastore : public IReadableDatastore {
 public:
  ~IProtectedDatastore() override = default;
};

}  // namespace QorCore
