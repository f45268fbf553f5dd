#pragma once
// The queue of datastores waiting for compaction, shared by every server
// instance that shares the storage. The single-node queue keeps it in local
// SQLite, the cloud queue in a cloud table.
//
// The queue is the durable intent to compact: a datastore stands in it from
// before any of its counts may reach 0 on disk until a compaction that ran
// after those counts succeeded. So entries are looked at, compacted and only
// then removed: DequeDatastores hands entries out without removing them,
// CompleteDatastores removes them afterwards. Reference changes hold their
// datastores while they write counts (HoldDatastores, ReleaseDatastores), so
// that no compaction that ran before their counts removes the entry. Hand-outs
// and holds are claims of this process only: after a crash every stored entry
// is handed out again. An entry is handed out to one caller at a time.
//
// Every operation throws the plug-in's storage exception on failure and then
// leaves the stored entries as they were; the claims of a failed call stay as
// they were too, except that a failed release or completion still ends its
// claims (the entries then stay queued, and are compacted once more).

#include "server/datastores/interfaces/IDatastoreForCompaction.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class IDatastoreCompactionQueue {
 public:
  // The DequeDatastores count that takes every entry.
  static constexpr uint32_t AllDatastores = 0xFFFFFFFFu;

  virtual ~IDatastoreCompactionQueue() = default;

  // Hands out up to `count` queued entries that nobody claims (the
  // single-node queue: oldest time first). They stay queued until
  // CompleteDatastores or ReturnDatastores.
  virtual std::vector<std::shared_ptr<IDatastoreForCompaction>> DequeDatastores(uint32_t count) = 0;
  // Adds each id stamped with the current time; an id already queued only
  // gets the new time, so a datastore stands in the queue at most once. A
  // held or handed-out entry queued again stays after its claims end.
  virtual void EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) = 0;
  // The compaction (or deletion) of handed-out datastores succeeded, or found
  // them gone: their entries leave the queue, unless they were queued again
  // or held since they were handed out. Ids not handed out are ignored.
  virtual void CompleteDatastores(const std::vector<uint64_t>& datastoreIds) = 0;
  // Handed-out datastores come back unfinished: their entries stay as they
  // are and may be handed out again.
  virtual void ReturnDatastores(const std::vector<uint64_t>& datastoreIds) = 0;
  // Before a reference change writes counts that may reach 0: the datastores
  // are queued (an entry already there keeps its time), durably once the
  // call returns, and held (never handed out) until ReleaseDatastores. Each
  // hold of an id is released once.
  virtual void HoldDatastores(const std::vector<uint64_t>& datastoreIds) = 0;
  // A holder of the datastore, under the datastore's lock, just before it
  // writes counts of which some reach 0: the entry is written again, durably
  // once the call returns. Another process knows nothing of the holds: its compaction may
  // run before this lock and its completion remove the entry; written again
  // here, the entry outlives that completion (which then removes nothing) or
  // comes back after it, so the counts written next are compacted even if
  // the holder crashes before its release. The single-node queue, where no
  // other process compacts, does nothing.
  virtual void RewriteHeldDatastore(uint64_t datastoreId) = 0;
  // Ends one hold of each id. `compacted`: the holder compacted every count
  // it took to 0 after writing it, or took none to 0; the entry leaves the
  // queue once no hold is left, unless it was queued before the first hold,
  // queued again meanwhile, handed out, or another holder left it `pending`.
  // `pending`: the entry stays queued for a later compaction.
  virtual void ReleaseDatastores(const std::vector<uint64_t>& compacted, const std::vector<uint64_t>& pending) = 0;
};

}  // namespace QorCore
