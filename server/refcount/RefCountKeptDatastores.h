#pragma once
// The committed datastores that inline reference counting keeps open between
// its visits, so that the next batch's visit of a datastore neither opens it
// again nor checks its files (existence, leftovers of an interrupted
// rewrite) again. One entry per datastore and write session: a datastore
// opened for a session reports its changes to that session's flush and
// statistics.
//
// Validity: an entry is handed out only while the metadata cache holds the
// very metadata object that the entry's last change put there (the entry
// holds it, so its address cannot be reused). Every change of a committed
// datastore's files in this process replaces or drops that cache entry
// while it holds the datastore's write lock: a compaction that erased
// records puts a new object, one that deleted the datastore or failed drops
// it; a zombie marking puts a new object, a corrupted-record marking drops
// it; the count rewrites of log replays and restores put new objects. An
// evicted or spilled cache entry ends the entry as well. Callers use entries
// only in single-instance mode, where no other process changes the files.
//
// Take and Keep of one datastore are called under its write lock. At most
// `capacity` entries are kept; the least recently kept goes first.
//
// Thread safety: every operation may be called from any thread. A dropped
// datastore object is destroyed on the caller's thread, outside the table's
// mutex.

#include "qor/Uuid.h"
#include "server/datastores/interfaces/IMutableDatastore.h"
#include "server/datastores/metadata/DatastoreMetadata.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace QorCore {

class RefCountKeptDatastores {
 public:
  static constexpr size_t DefaultCapacity = 256;

  explicit RefCountKeptDatastores(size_t capacity = DefaultCapacity);
  RefCountKeptDatastores(const RefCountKeptDatastores&) = delete;
  RefCountKeptDatastores& operator=(const RefCountKeptDatastores&) = delete;

  // Removes the entry of the datastore and session and returns its datastore
  // when `cached` (what the metadata cache holds now) is the object the entry
  // put there; null otherwise (a stale entry is dropped).
  std::unique_ptr<IMutableDatastore> Take(uint64_t datastoreId, const QorDataStructs::Uuid& session,
                                          const std::shared_ptr<QorDataStructs::DatastoreMetadata>& cached);
  // Keeps `datastore` after a change that put `putIntoCache` into the
  // metadata cache; replaces an entry of the same datastore and session.
  void Keep(uint64_t datastoreId, const QorDataStructs::Uuid& session, std::unique_ptr<IMutableDatastore> datastore,
            std::shared_ptr<QorDataStructs::DatastoreMetadata> putIntoCache);
  // Drops every entry.
  void Clear();
  size_t Size();

 private:
  using Key = std::pair<uint64_t, std::array<uint8_t, 16>>;
  struct Entry {
    Key Id;
    std::unique_ptr<IMutableDatastore> Datastore;
    std::shared_ptr<QorDataStructs::DatastoreMetadata> Witness;
  };
  using Entries = std::list<Entry>;

  const size_t capacity_;
  std::mutex mutex_;
  Entries entries_;  // least recently kept first
  std::map<Key, Entries::iterator> index_;
};

}  // namespace QorCore
