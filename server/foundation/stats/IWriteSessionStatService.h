#pragma once
// Per-write-session statistics. Services add to a session's record by handing
// the service a callable that runs on the record under the session
// container's lock; the storage API's Flush reads the record and, when the
// flush finalizes the session, takes it (the entry goes away). Sessions that
// never finalize (readers, deleters, clients that went away) lose their
// entries once unused for long (DropIdleWriteSessionStats).
//
// The process has one instance, owned by the statistics service and reached
// through it. Every operation may be called from any thread. Nothing fails on
// its own: a session without an entry reads as zeros, updates for the
// all-zero session id are discarded, and exceptions of the callables
// propagate.

#include "qor/WriteSessionStats.h"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace QorMisc {

class IWriteSessionStatService {
 public:
  // One per session.
  struct WriteSessionStatsContainer {
    QorDataStructs::WriteSessionStats Stats;
    // Entries each carry a 64-bit value; nothing in the server inserts into
    // it, so TableEntryCount, TableMinimum and TableMaximum read 0.
    std::unordered_map<uint64_t, uint64_t> AuxiliaryTable;
    // Guards Stats and AuxiliaryTable; held while an update's callable runs.
    std::mutex Mutex;
  };

  using StatsUpdate = std::function<void(QorDataStructs::WriteSessionStats&)>;
  using ContainerUpdate = std::function<void(WriteSessionStatsContainer&)>;

  virtual ~IWriteSessionStatService() = default;

  // A copy of the session's record with TableEntryCount, TableMinimum and
  // TableMaximum filled in; the session's entry is removed. All zeros when the
  // session has no entry.
  virtual QorDataStructs::WriteSessionStats TakeWriteSessionStats(const boost::uuids::uuid& sessionId) = 0;
  // The same copy; the entry stays.
  virtual QorDataStructs::WriteSessionStats GetWriteSessionStats(const boost::uuids::uuid& sessionId) = 0;
  // Runs `update` on the session's record, creating the entry when missing.
  // An empty callable throws std::bad_function_call.
  virtual void UpdateWriteSessionStats(const boost::uuids::uuid& sessionId, StatsUpdate update) = 0;
  // Runs `update` on the session's whole container (its mutex already held),
  // creating the entry when missing.
  virtual void UpdateWriteSessionStatsContainer(const boost::uuids::uuid& sessionId, ContainerUpdate update) = 0;
  // Removes, as a Take would, every entry that no update or Get has touched
  // for at least `idleMilliseconds`, except those of the sessions in `kept`
  // (sorted). An entry in use at that moment stays. Returns how many went.
  virtual size_t DropIdleWriteSessionStats(uint64_t idleMilliseconds, const std::vector<boost::uuids::uuid>& kept) = 0;
};

}  // namespace QorMisc
