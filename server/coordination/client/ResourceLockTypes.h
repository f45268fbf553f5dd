#pragma once
// What the lock client locks, how, and on whose behalf.

#include "server/coordination/locks/OperationId.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace QorCore::QorResourceLock {

// The resource types of the lock service. Names are the decimal digits of a
// datastore id or of a service id, or a cloud table's name.
enum class ResourceType : int32_t {
  Datastore = 2,
  DatastoreNotifyCompaction = 3,
  RefCountLogs = 4,
  AzureTable = 5,
};

enum class LockType : int32_t {
  Read = 1,
  Write = 2,
};

// A hold that a call which gave up unanswered may have left at the lock
// server (a lock granted whose answer was lost, an unlock that never arrived):
// a release under its own operation id is owed for it.
struct UnreleasedHold {
  std::u16string Name;
  ResourceType Type;
  LockType Lock;
  OperationId Id;
  uint32_t Requester;
  // Until then the release is sent again at every look, whatever its answer:
  // a send of the lock call it undoes may still be carried out until then
  // (one the lock server is waiting on, or has not read yet), and a release
  // that came first finds nothing to release. The epoch: sent once.
  std::chrono::steady_clock::time_point RepeatUntil{};
  // Sent once already: the next sends go marked as repeated, so that the lock
  // server takes one that finds nothing to release for the repeat it is.
  bool Sent = false;
};

// Which part of the system asks for a lock. Carried in the Kind of the
// request's ClientId and shown in the lock service's messages; never used to
// decide who holds a lock.
namespace Requester {
inline constexpr uint32_t RefCountLogApplying = 1;
inline constexpr uint32_t InlineRefCounting = 2;
inline constexpr uint32_t Compaction = 3;
inline constexpr uint32_t DataWriting = 4;
inline constexpr uint32_t DataReading = 5;
inline constexpr uint32_t InterInstanceCompactionNotice = 8;
inline constexpr uint32_t RefCountLogs = 12;
inline constexpr uint32_t CloudCompactionQueue = 13;
}  // namespace Requester

}  // namespace QorCore::QorResourceLock
