#pragma once
// The rules of one reference-count change on one stored record, shared by
// every path that changes counts inline.
//
// Counts live in 32 signed bits. A change that would carry a count past
// INT32_MAX, or below zero, is refused and leaves the count as it was:
// wrapping around would turn a heavily shared record into one that
// compaction erases, and a count below zero hides a lost reference. A count
// already outside the range (damaged metadata) may still move towards it.
//
// Stateless; safe from any thread.

#include "qor/QorRecordKey.h"

#include <cstdint>

namespace QorCore {

class RefCountRules {
 public:
  // Adds `delta` to `count` and returns true, or returns false and leaves
  // `count` when the change would leave 0..INT32_MAX in its own direction.
  static bool TryChangeRefCount(int32_t& count, int64_t delta);

  // True when the key carries its content digests: its first 32 bytes are
  // not all zero (keys written without checksums leave them zero).
  static bool HasDigests(const QorDataStructs::QorRecordKey& key);

  // True when the caller's key contradicts the stored one: any of the 48
  // bytes differ when both carry digests, else any of the dedupe-key bytes 32
  // to 47. The record id being checked may come from a Redis dedupe cache, a
  // peer's answer: it must not add a reference to a record of other data just
  // because a key lacks digests. A missing expected key never collides.
  static bool KeysCollide(const QorDataStructs::QorRecordKey* expected, const QorDataStructs::QorRecordKey& stored);
};

}  // namespace QorCore
