#pragma once
// The client side of one benchmark configuration: `sessions` threads, each
// with its own write session, each taking an equal contiguous share of the
// block set's first `records` records (all of them by default) and handing it
// to the server `batch` records per call.
//
// Writes (Ingest) send every record with dedupe on and end each session with
// Flush(finalize = 1); a record may come back as written or as found in the
// session's pending cache, anything else fails the phase. Reads (ReadBack)
// read every record by the id its first write returned and compare its bytes
// and key with the source.
//
// A phase returns once every thread has finished. Each phase uses session ids
// of its own (`phaseTag`), so a later phase never continues an earlier one's
// session.
//
// Thread safety: one phase at a time, from one thread.
// Errors: a phase throws std::runtime_error naming the first failure (the
// other threads stop at their next batch).

#include "qor/IStorageApi.h"

#include <cstdint>
#include <vector>

namespace QorBench {

class BlockSet;
class ClientKeyCalculator;

enum class KeySource {
  // Keys come with the block set, computed before the clock starts.
  Precomputed,
  // Each session thread computes its batch's keys (MD5) before writing it.
  HashedInSession,
};

class RecordSessions {
 public:
  RecordSessions(QorApi::IStorageApi& server, const BlockSet& blocks, const ClientKeyCalculator& keys,
                 uint32_t sessions, uint32_t batch, uint64_t records = UINT64_MAX);

  // Writes every record once. With `ids`, fills it with each record's id.
  void Ingest(KeySource keys, uint8_t phaseTag, std::vector<QorDataStructs::QorRecordId>* ids);
  // `ids` as Ingest filled them.
  void ReadBack(const std::vector<QorDataStructs::QorRecordId>& ids, uint8_t phaseTag);

 private:
  QorApi::IStorageApi& server_;
  const BlockSet& blocks_;
  const ClientKeyCalculator& keys_;
  uint32_t sessions_;
  uint32_t batch_;
  uint64_t records_;
  // One batch of record data per session, made (and touched) here, before
  // any phase's clock starts.
  std::vector<std::vector<uint8_t>> buffers_;
};

}  // namespace QorBench
