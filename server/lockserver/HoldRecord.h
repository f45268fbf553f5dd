#pragma once
// How the lock server stores one resource's holds, so that a restarted lock
// server finds them: one record per locked resource.
//
// The record's key names the resource: its type in decimal, "-", then the
// UTF-16 units of its name as four lower-case hex digits each (so any name
// makes a valid table key); at most 31 units, as on the wire. Its value is the
// lock type (1 read, 2 write) and the holds: one StoredHold per (client,
// operation) holding the resource, 21 bytes each, written as 42 lower-case
// hex digits. A write lock has exactly one hold, a read lock at least one,
// each of an instance (service id below 250).
//
// Decoding checks all of it and refuses (nothing) anything else: the records
// come from a table that others can write.
//
// Plain values; not synchronised.

#include "server/coordination/locks/OperationId.h"
#include "server/coordination/locks/ResourceKey.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QorLockServer {

#pragma pack(push, 1)
// One (client, operation) holding a resource, as stored.
struct StoredHold {
  uint8_t ServiceId = 0;
  uint8_t Kind[4] = {};  // little-endian: the requester of the lock call
  uint8_t Operation[16] = {};

  StoredHold() = default;
  StoredHold(uint8_t serviceId, uint32_t kind, const ::QorResourceLock::OperationId& operation);
  uint32_t KindValue() const;
  ::QorResourceLock::OperationId OperationValue() const;
  bool operator==(const StoredHold& other) const;
};
#pragma pack(pop)
static_assert(sizeof(StoredHold) == 21);

struct HoldRecord {
  static constexpr size_t MaxNameUnits = 31;

  ::QorResourceLock::ResourceKey Resource;
  int32_t LockType = 0;
  std::vector<StoredHold> Holds;

  // The record key of a resource; nothing for a name longer than MaxNameUnits.
  static std::optional<std::string> KeyOf(const ::QorResourceLock::ResourceKey& resource);
  // The resource a record key names; nothing for a key of another form.
  static std::optional<::QorResourceLock::ResourceKey> ResourceOf(const std::string& key);
  // The holds as text.
  static std::string EncodeHolds(const std::vector<StoredHold>& holds);
  // Nothing for a text that is not a whole number of holds in hex, or none.
  static std::optional<std::vector<StoredHold>> DecodeHolds(const std::string& text);
  // Whether the lock type and the holds fit together: a write lock has one
  // hold, a read lock at least one and no (client, operation) twice; and
  // every hold is an instance's (service id below 250).
  bool IsConsistent() const;
};

}  // namespace QorLockServer
