#pragma once
// The committed datastores that inline reference counting keeps open between
// its visits, so that the next batch's visit of a datastore neither opens it
// again nor checks its files (existence, leftovers of an interrupted
// rewrite) again. One entry per datastore and write session: a datastore
// opened for a session reports its changes to that session's flush and
// statistics.
//
// Validity: an entry is handed out only while the metadata cache holds the
// very metadata object that the entry witnesses: the one its last change put
// there, or one that a later change of another session's kept datastore put
// there starting from that object, when the entry's datastore updates
// entries from the caller's metadata alone (UpdatesEntriesFromSourceOnly:
// such a change wrote count entries and nothing the entry's datastore holds).
// The entry holds its witness, so the address cannot be reused. Every other
// change of a committed datastore's files in this process replaces or drops
// that cache entry while it holds the datastore's write lock: a compaction
// that erased records puts a new object, one that deleted the datastore or
// failed drops it; a zombie marking puts a new object, a corrupted-record
// marking drops it; the count rewrites of log replays and restores put new
// objects. An evicted or spilled cache entry ends the entry as well. Callers
// use entries only in single-instance mode, where no other process changes
// the files.
//
// Spare metadata: a datastore may also have the metadata object its last
// kept change (of any session) displaced from the cache, with the record
// indexes where that object falls behind the one the change put there (the
// counts the change wrote). The next change, whichever session makes it,
// brings those entries up to date in place and makes its changes there,
// instead of copying every record of the datastore's metadata (one heap
// block per record) for each batch. A spare is handed out only while the
// cache holds the object that change put there, and the caller may use it
// only while nobody else holds it (a reader may still have it from the
// cache); otherwise it copies. Spares are bounded by their record slots in
// total (`spareSlots`); past that the least recently kept go first.
//
// Take and Keep of one datastore are called under its write lock. At most
// `capacity` entries are kept; the least recently kept goes first.
//
// Thread safety: every operation may be called from any thread. A dropped
// datastore object or spare is destroyed on the caller's thread, outside the
// table's mutex.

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
#include <vector>

namespace QorCore {

class RefCountKeptDatastores {
 public:
  static constexpr size_t DefaultCapacity = 256;
  // About 25 MiB of record entries.
  static constexpr size_t DefaultSpareSlots = size_t{1} << 18;

  // An older metadata object of a kept datastore and the record indexes at
  // which it differs from the one the cache holds (nothing else differs).
  struct Spare {
    std::shared_ptr<QorDataStructs::DatastoreMetadata> Metadata;
    std::vector<uint16_t> Behind;
  };

  explicit RefCountKeptDatastores(size_t capacity = DefaultCapacity, size_t spareSlots = DefaultSpareSlots);
  RefCountKeptDatastores(const RefCountKeptDatastores&) = delete;
  RefCountKeptDatastores& operator=(const RefCountKeptDatastores&) = delete;

  // Removes the entry of the datastore and session and returns its datastore
  // when `cached` (what the metadata cache holds now) is the entry's witness;
  // null otherwise (a stale entry is dropped). With `spare`, also removes the
  // datastore's spare and hands it back when `cached` is the object the
  // change that left it put there (else `spare` is left empty).
  std::unique_ptr<IMutableDatastore> Take(uint64_t datastoreId, const QorDataStructs::Uuid& session,
                                          const std::shared_ptr<QorDataStructs::DatastoreMetadata>& cached,
                                          Spare* spare = nullptr);
  // Keeps `datastore` after a change that put `putIntoCache` into the
  // metadata cache, starting from `spare.Metadata` (what the cache held
  // before; null when it held nothing); replaces an entry of the same
  // datastore and session. The other sessions' entries of the datastore that
  // witnessed `spare.Metadata` and update entries from the source alone now
  // witness `putIntoCache`. `spare` becomes the datastore's spare (none when
  // its Metadata is null or is `putIntoCache`).
  void Keep(uint64_t datastoreId, const QorDataStructs::Uuid& session, std::unique_ptr<IMutableDatastore> datastore,
            std::shared_ptr<QorDataStructs::DatastoreMetadata> putIntoCache, Spare spare = {});
  // Drops every entry.
  void Clear();
  size_t Size();

 private:
  using Key = std::pair<uint64_t, std::array<uint8_t, 16>>;
  struct Entry {
    Key Id;
    std::unique_ptr<IMutableDatastore> Datastore;
    std::shared_ptr<QorDataStructs::DatastoreMetadata> Witness;
    // The datastore's UpdatesEntriesFromSourceOnly.
    bool FromSourceOnly = false;
  };
  using Entries = std::list<Entry>;
  struct SpareEntry {
    uint64_t DatastoreId = 0;
    Spare Held;
    // What the change that left the spare put into the cache.
    std::shared_ptr<QorDataStructs::DatastoreMetadata> Witness;
    size_t Slots = 0;
  };
  using Spares = std::list<SpareEntry>;

  // Under the mutex: move the entry or spare at `at` to `into` (a spare's
  // slots uncounted).
  void Drop(Entries::iterator at, Entries& into);
  void DropSpare(Spares::iterator at, Spares& into);

  const size_t capacity_;
  const size_t spareSlotLimit_;
  size_t spareSlots_ = 0;
  std::mutex mutex_;
  Entries entries_;  // least recently kept first
  std::map<Key, Entries::iterator> index_;
  Spares spares_;  // least recently kept first
  std::map<uint64_t, Spares::iterator> spareIndex_;
};

}  // namespace QorCore
