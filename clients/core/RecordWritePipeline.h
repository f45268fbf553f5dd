#pragma once
// The client-side dedupe writes of qor_write_records and the plain write of
// qor_write_raw_records, run on a pool thread by the asynchronous frame
// (RecordOperationFrame.h).
//
// Keyed pipeline (no crypto context, no collision detection): keys of the
// plain records first, MatchKeysIncrementRefs, then only the records the
// server does not hold are compressed and encrypted and written. Processed
// pipeline (a crypto context or collision detection): every record is
// processed first and matched by the key of its processed form. Both write
// with server-side dedupe off and logical record size 8192.
//
// A key is written once however many batches in flight carry it
// (InFlightKeys.h): the batch that claimed it first writes it when the match
// does not find it; the other records with that key (in other batches, or
// later in the same batch) are matched with their batch as usual, but when
// the match does not find them either they are left out of their batch's
// write, wait until the claim has ended, and are then matched in a second
// MatchKeysIncrementRefs of their own, which raises their references. What
// that match does not find (the write they waited for failed) is written
// then.
//
// Results, in the host's arrays at each record's own index:
// - matched records: the id and status of the match;
// - new records (the match status neither 0 nor 5, or an id that names no
//   record: one a read takes for none, below 2^52 or with its low 52 bits
//   zero, since it would read back as zeros with success): the id and status
//   of their write; when WriteRawRecords fails, the records it stored before
//   the failure (status 0 or 5 and an id) keep them, since their references
//   are the host's, and the others get the write's failure with an empty id;
//   a record the write answers with 0 or 5 but no id that names a record is
//   not stored either: an empty id and 52 QorRemotingInvalidResponse. The
//   references the match raised stay, so a retry of the failed records alone
//   raises nothing twice;
// - a failed match: its code for every record (the returned code); a failed
//   second match: its code for the followers it was for, which keep no id.
// The return value is the code for CompleteOperation: 0 once the match has
// succeeded, so the per-record entries stand.
//
// A nonzero per-record result of the record processor fails an assertion
// (AssertionFailedException) before the records it was for are written.
//
// Work: keys and processing are cut into parts (PartitionedWork.h) that idle
// workers of the pool share with the batch's own thread; the processed bytes
// go into a scratch buffer of the pool's (ScratchBufferPool.h), and only the
// records to be written are processed, each run of consecutive ones straight
// from the host's buffer. Several batches of a host run at once, each on its
// own worker: one batch's keys are computed while another waits for the
// server.
//
// Thread safety: any thread; the host's arrays must not be touched by the
// host until the operation completes. Every flat call runs on the id's
// current descriptor under a read hold of the registry
// (ExecuteStoringWithReconnect: each notes its stores for the flush).

#include "clients/core/DescriptorRegistry.h"
#include "clients/core/EnvironmentSettings.h"
#include "clients/core/HostLog.h"
#include "clients/core/InFlightKeys.h"
#include "clients/core/ProcessingRuntime.h"
#include "clients/core/ScratchBufferPool.h"
#include "qor/QorRecordMetadata.h"
#include "platform/dataprocessor/DataProcessorApi.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace QorCoreClient {

// The logical record size every write reports to the server's statistics.
inline constexpr int32_t kLogicalRecordSize = 8192;

struct WriteBatch {
  uint8_t InstanceId = 0;
  const uint8_t* Data = nullptr;
  uint64_t* RecordIds = nullptr;
  uint64_t* Statuses = nullptr;
  uint32_t Flags = 0;
  uint32_t RecordSize = 0;
  uint32_t Count = 0;
  const QorCryptoContext* Crypto = nullptr;
};

class RecordWritePipeline {
 public:
  // Flags bit 1 asks the processor to compress.
  static constexpr uint32_t kCompressFlag = 0x2;

  // `processor` may be null for WriteRaw alone.
  RecordWritePipeline(DescriptorRegistry& registry, const HostLog& log, ProcessingRuntime& runtime,
                      ScratchBufferPool& buffers, InFlightKeys& inFlight, const QorDataProcessor* processor)
      : registry_(registry),
        log_(log),
        runtime_(runtime),
        buffers_(buffers),
        inFlight_(inFlight),
        processor_(processor),
        settings_(runtime.Settings()) {}

  // Chooses the pipeline and runs it; returns the completion code.
  uint64_t Write(const WriteBatch& batch) const;
  uint64_t WriteKeyedFirst(const WriteBatch& batch) const;
  uint64_t WriteProcessedFirst(const WriteBatch& batch) const;

  // Writes `count` records the host processed (stored sizes in their
  // metadata) unchanged; ids and codes straight into the host's arrays. A
  // write that fails after storing some records returns 0 with their ids and
  // codes, and the write's code with an empty id for every other record. A
  // record answered with 0 or 5 but no id (or one a read takes for none)
  // gets 52 QorRemotingInvalidResponse.
  uint64_t WriteRaw(uint8_t id, const uint8_t* data, const QorDataStructs::QorRecordMetadata* metadata,
                    uint32_t count, uint64_t* recordIds, uint64_t* statuses) const;

  // Whether a record still has to be written after the match (or was not
  // stored by the write): its status is neither 0 nor 5, or its id is not one
  // the read takes for a record (RecordReadPipeline::IsReadable).
  static bool IsNew(uint64_t status, uint64_t recordId);

 private:
  // Records processed for writing: their stored bytes back to back (Size of
  // them) and one metadata entry each.
  struct ProcessedRecords {
    ScratchBufferPool::Buffer Data;
    uint64_t Size = 0;
    std::vector<QorDataStructs::QorRecordMetadata> Metadata;
  };

  // The key of every record of the batch; `results` gets the processor's
  // result per record (1 for every record of a refused part).
  void CalculateKeys(const WriteBatch& batch, QorDataStructs::QorRecordKey* keys, uint64_t* results) const;
  // Processes the records at `indices` (ascending) of the batch; `results`
  // gets one result per processed record.
  ProcessedRecords ProcessRecords(const WriteBatch& batch, const std::vector<uint32_t>& indices, bool computeKey,
                                  std::vector<uint64_t>& results) const;
  void RunInParts(size_t parts, const std::function<void(size_t part)>& body) const;
  // Writes the gathered new records (indices into the batch) and gives each
  // its result.
  void WriteNewRecords(const WriteBatch& batch, const std::vector<uint32_t>& newIndices, const uint8_t* data,
                       uint64_t dataSize, const QorDataStructs::QorRecordMetadata* metadata) const;
  // MatchKeysIncrementRefs of the records at `indices` (ascending); their ids
  // and codes go to the batch's arrays when it succeeds. No call for none.
  uint64_t MatchRecords(const WriteBatch& batch, const QorDataStructs::QorRecordKey* keys,
                        const std::vector<uint32_t>& indices) const;
  // Claims the keys, matches, writes what is new, then settles the records
  // that followed other claims. `processed` (the processed pipeline) holds
  // every record processed; null in the keyed pipeline.
  uint64_t MatchAndStore(const WriteBatch& batch, const QorDataStructs::QorRecordKey* keys,
                         ProcessedRecords* processed) const;
  // Processes (keyed pipeline) or gathers (processed pipeline) the records at
  // `indices` and writes them. `lastUse`: the processed records are not
  // needed afterwards, so they may be moved together in place.
  void StoreRecords(const WriteBatch& batch, const QorDataStructs::QorRecordKey* keys,
                    const std::vector<uint32_t>& indices, ProcessedRecords* processed, bool lastUse) const;
  void LogStage(const char* format, uint32_t count, int64_t milliseconds) const;

  DescriptorRegistry& registry_;
  const HostLog& log_;
  ProcessingRuntime& runtime_;
  ScratchBufferPool& buffers_;
  InFlightKeys& inFlight_;
  const QorDataProcessor* processor_;
  CoreClientSettings settings_;
};

}  // namespace QorCoreClient
