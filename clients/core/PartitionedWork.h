#pragma once
// Work cut into parts that the calling thread and helpers from a worker pool
// take in turn, so that one batch's CPU work (record keys, compression,
// checksums) spreads over idle workers while a thread that finds the pool
// busy still gets through it alone.
//
// RunPartitioned calls body(part) exactly once for every part of [0, parts)
// and returns once all of them have run. It offers up to parts - 1 helpers to
// `postHelper` (which returns false, or throws, when it cannot queue one; the
// caller then goes on with fewer) and claims parts itself as well. It waits
// only for parts that some thread has claimed and is running, never for a
// helper that has not started, so it cannot deadlock on a pool whose workers
// all wait the same way. A helper that starts after every part was claimed
// returns at once without touching `body`.
//
// Errors: a part that throws does not stop the others; once all have run, the
// first failure recorded is rethrown.
//
// Thread safety: `body` is called on several threads at once, each part once.

#include <cstddef>
#include <functional>

namespace QorCoreClient {

using HelperPoster = std::function<bool(std::function<void()> helper)>;

void RunPartitioned(size_t parts, const std::function<void(size_t part)>& body, const HelperPoster& postHelper);

// How many parts a batch of `records` records of `recordSize` bytes is cut
// into: about 512 KiB each, at most one per hardware thread, at least one.
// Part p of n covers records [records * p / n, records * (p + 1) / n).
size_t PartsForRecords(size_t records, size_t recordSize);
// The same for computing dedupe keys, with at least 16 records in a part
// when there are that many: the data processor hashes up to 16 records of a
// call at once in SIMD lanes, and a smaller part leaves lanes idle.
size_t PartsForKeys(size_t records, size_t recordSize);
inline size_t PartBegin(size_t records, size_t part, size_t parts) { return records * part / parts; }

}  // namespace QorCoreClient
