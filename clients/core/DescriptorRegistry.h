#pragma once
// The process's instances: a map from instance id to its shared descriptor,
// and the reader/writer lock that guards the map and every call through a
// descriptor's handle. Operations on instances run under read holds; connect,
// start, remove and shutdown under the write hold (see ReadWriteLock.h for
// upgrade and downgrade). At most one descriptor per id; ids 0 to 255 are all
// ordinary keys. Beside them, what each id stored since its last successful
// flush (UnflushedWrites.h), which outlives the descriptors a reconnect
// replaces.
//
// Thread safety: Find, Insert, Erase and TakeAll need the caller to hold the
// lock (a read hold for Find, the write hold for the others); FindLocked and
// Snapshot take a read hold themselves.

#include "clients/core/QorConnectioneDescriptor.h"
#include "clients/core/UnflushedWrites.h"
#include "server/foundation/concurrency/ReadWriteLock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace QorCoreClient {

using DescriptorPtr = std::shared_ptr<const QorConnectioneDescriptor>;

// FNV-1a 64 of the one id byte.
struct InstanceIdHash {
  size_t operator()(uint8_t id) const noexcept;
};

class DescriptorRegistry {
 public:
  DescriptorRegistry();
  DescriptorRegistry(const DescriptorRegistry&) = delete;
  DescriptorRegistry& operator=(const DescriptorRegistry&) = delete;

  QorCore::ReadWriteLock& Lock() { return lock_; }
  // Guards itself; see UnflushedWrites.h for which hold each note is made under.
  UnflushedWrites& Unflushed() { return unflushed_; }

  // The descriptor of `id`, status 0; or empty with status 0x800000.
  DescriptorPtr Find(uint8_t id, uint64_t& status) const;
  DescriptorPtr FindLocked(uint8_t id, uint64_t& status);
  // Every descriptor, in the map's order.
  std::vector<DescriptorPtr> Snapshot();

  // Registers `descriptor` under its id, replacing an entry there.
  void Insert(DescriptorPtr descriptor);
  void Erase(uint8_t id);
  // Empties the registry (back to its initial buckets) and returns what it held.
  std::vector<DescriptorPtr> TakeAll();

 private:
  using Map = std::unordered_map<uint8_t, DescriptorPtr, InstanceIdHash>;
  static Map MakeMap();

  QorCore::ReadWriteLock lock_;
  Map descriptors_;
  UnflushedWrites unflushed_;
};

}  // namespace QorCoreClient
