#pragma once
// The process's per-write-session statistics: one container per non-zero
// session id, born with the session's first update and removed by
// TakeWriteSessionStats (a later update starts the session again from zero).
//
// Locking: the service mutex guards only the session map (lookups, inserts,
// removals); a container's mutex guards its record while an update's callable
// runs or a read copies it. No operation holds both at once, so updates of
// different sessions never wait for each other's callables. An update that
// finds its container taken away meanwhile (a concurrent Take) retries on a
// fresh entry, so no update is lost to a Take.

#include "server/foundation/stats/IWriteSessionStatService.h"

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace QorMisc {

class WriteSessionStatService final : public IWriteSessionStatService {
 public:
  WriteSessionStatService() = default;
  ~WriteSessionStatService() override = default;
  WriteSessionStatService(const WriteSessionStatService&) = delete;
  WriteSessionStatService& operator=(const WriteSessionStatService&) = delete;

  QorDataStructs::WriteSessionStats TakeWriteSessionStats(const boost::uuids::uuid& sessionId) override;
  QorDataStructs::WriteSessionStats GetWriteSessionStats(const boost::uuids::uuid& sessionId) override;
  void UpdateWriteSessionStats(const boost::uuids::uuid& sessionId, StatsUpdate update) override;
  void UpdateWriteSessionStatsContainer(const boost::uuids::uuid& sessionId, ContainerUpdate update) override;

 private:
  struct Entry {
    WriteSessionStatsContainer Container;
    // Set, under Container.Mutex, once a Take has removed the entry from the
    // map; updates then go to a new entry instead.
    bool Taken = false;
  };

  std::shared_ptr<Entry> FindOrCreate(const boost::uuids::uuid& sessionId);
  QorDataStructs::WriteSessionStats Read(const boost::uuids::uuid& sessionId, bool take);
  // Runs `body` on the session's live container with its mutex held.
  template <typename Body>
  void Update(const boost::uuids::uuid& sessionId, Body&& body);

  std::mutex mutex_;
  std::unordered_map<boost::uuids::uuid, std::shared_ptr<Entry>, boost::hash<boost::uuids::uuid>> sessions_;
};

}  // namespace QorMisc
