#pragma once
// The name of one lockable resource: a UTF-16 name and a resource type. The
// lock table does not interpret either; its callers use the types 2 datastore,
// 3 datastore compaction notice, 4 ref-count logs, 5 cloud table.

#include <cstdint>
#include <string>

namespace QorResourceLock {

struct ResourceKey {
  std::u16string Name;
  int32_t Type = 0;

  bool operator==(const ResourceKey& other) const = default;
};

// The hash that picks a key's collection, fixed so that every table (and a
// backup of one) places a key in the same collection: boost's 64-bit
// hash_combine over the UTF-16 units of the name, then over (that, type).
uint64_t HashResourceKey(const ResourceKey& key);

struct ResourceKeyHash {
  size_t operator()(const ResourceKey& key) const { return static_cast<size_t>(HashResourceKey(key)); }
};

// Decimal digits of an unsigned number, no sign, no leading zeros: the names
// of datastore and ref-count-log resources.
std::u16string DecimalResourceName(uint64_t value);

// A resource name as UTF-8 for log texts; an unpaired surrogate becomes U+FFFD.
std::string ResourceNameToText(const std::u16string& name);

}  // namespace QorResourceLock
