#pragma once
// The process's per-write-session statistics: one container per non-zero
// session id, born with the session's first update and removed by
// TakeWriteSessionStats or, once unused for long, DropIdleWriteSessionStats (a
// later update starts the session again from zero). Idleness is measured on
// the clock given at construction.
//
// Locking: the service mutex guards only the session map (lookups, inserts,
// removals); a container's mutex guards its record while an update's callable
// runs or a read copies it. No operation waits for one while holding the
// other (a drop only tries a container's mutex, skipping an entry in use), so
// updates of different sessions never wait for each other's callables. An update that
// finds its container taken away meanwhile (a concurrent Take) retries on a
// fresh entry, so no update is lost to a Take.

#include "server/foundation/concurrency/MonotonicClock.h"
#include "server/foundation/stats/IWriteSessionStatService.h"

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace QorMisc {

class WriteSessionStatService final : public IWriteSessionStatService {
 public:
  explicit WriteSessionStatService(IMonotonicClock& clock = DefaultMonotonicClock()) : clock_(clock) {}
  ~WriteSessionStatService() override = default;
  WriteSessionStatService(const WriteSessionStatService&) = delete;
  WriteSessionStatService& operator=(const WriteSessionStatService&) = delete;

  QorDataStructs::WriteSessionStats TakeWriteSessionStats(const boost::uuids::uuid& sessionId) override;
  QorDataStructs::WriteSessionStats GetWriteSessionStats(const boost::uuids::uuid& sessionId) override;
  void UpdateWriteSessionStats(const boost::uuids::uuid& sessionId, StatsUpdate update) override;
  void UpdateWriteSessionStatsContainer(const boost::uuids::uuid& sessionId, ContainerUpdate update) override;
  size_t DropIdleWriteSessionStats(uint64_t idleMilliseconds, const std::vector<boost::uuids::uuid>& kept) override;

 private:
  struct Entry {
    WriteSessionStatsContainer Container;
    // Set, under Container.Mutex, once a Take or a drop has removed the
    // entry from the map; updates then go to a new entry instead.
    bool Taken = false;
    // The clock's time of the last update or read; under Container.Mutex
    // once the entry is in the map.
    int64_t LastUseNanoseconds = 0;
  };

  std::shared_ptr<Entry> FindOrCreate(const boost::uuids::uuid& sessionId);
  QorDataStructs::WriteSessionStats Read(const boost::uuids::uuid& sessionId, bool take);
  // Runs `body` on the session's live container with its mutex held.
  template <typename Body>
  void Update(const boost::uuids::uuid& sessionId, Body&& body);

  IMonotonicClock& clock_;
  std::mutex mutex_;
  std::unordered_map<boost::uuids::uuid, std::shared_ptr<Entry>, boost::hash<boost::uuids::uuid>> sessions_;
};

}  // namespace QorMisc
