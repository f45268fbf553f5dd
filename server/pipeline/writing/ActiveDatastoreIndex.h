#pragma once
// Every active datastore of every write session by its 64-bit id, so that a
// reader or a dedupe-cache lookup finds a live datastore without asking each
// session: the holders enter a datastore when they create it and take it out
// when it leaves them (committed). A datastore in the index is one some
// session's holder still has.
//
// Thread safety: every operation may be called from any thread. The index's
// mutex is a leaf: it is taken under a holder's mutex and nothing is called
// while it is held, so a lookup never waits for a commit or a disk.

#include "server/datastores/interfaces/IActiveDatastore.h"

#include <tsl/robin_map.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace QorCore {

class ActiveDatastoreIndex {
 public:
  ActiveDatastoreIndex() = default;
  ActiveDatastoreIndex(const ActiveDatastoreIndex&) = delete;
  ActiveDatastoreIndex& operator=(const ActiveDatastoreIndex&) = delete;

  // Enters (or replaces) the datastore under `id`. Allocation failures
  // propagate; the index is then unchanged.
  void Add(uint64_t id, const std::shared_ptr<IActiveDatastore>& datastore);
  // Takes the entry out when it is this datastore (a later one with the same
  // id stays).
  void Remove(uint64_t id, const IActiveDatastore* datastore) noexcept;
  // The datastore under `id`, or null.
  std::shared_ptr<IActiveDatastore> Find(uint64_t id);
  size_t Size();

 private:
  std::mutex mutex_;
  tsl::robin_map<uint64_t, std::shared_ptr<IActiveDatastore>> datastores_;
};

}  // namespace QorCore
