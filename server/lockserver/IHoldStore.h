#pragma once
// Where the lock server keeps its holds so that they outlive it: one
// HoldRecord per locked resource, written in batches.
//
// Thread safety: the lock server calls Load once before it serves, then Write
// from one thread at a time.

#include "server/lockserver/HoldRecord.h"

#include <optional>
#include <string>
#include <vector>

namespace QorLockServer {

// One change of a batch: the record to keep under `Key`, or (nothing) its
// removal.
struct HoldWrite {
  std::string Key;
  std::optional<HoldRecord> Record;
};

class IHoldStore {
 public:
  virtual ~IHoldStore() = default;
  // Every stored record. Throws when the store cannot be read or holds a
  // record that does not decode (the lock server must not start then).
  virtual std::vector<HoldRecord> Load() = 0;
  // Applies the writes, each key at most once, at most MaxBatch() of them,
  // together. Removing a record that is not there is no failure. Throws when
  // the store refuses or cannot be reached; some of the writes may have been
  // applied then, and writing the same batch again is safe.
  virtual void Write(const std::vector<HoldWrite>& writes) = 0;
  virtual size_t MaxBatch() const = 0;
};

}  // namespace QorLockServer
