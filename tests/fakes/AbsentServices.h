/*
 * Lets a test build server code that requires a full set of services while supplying real ones
 * only for the part it exercises. Each class overrides one service interface, and its working
 * methods hand a fixed service name to one shared helper that formats the message and throws.
 * Control therefore never gets past the first such call: arguments are not looked at, output
 * parameters are not filled and no result object is built. Three stop methods, in the compaction,
 * dedupe cache and ref-count log classes, return normally instead, so a teardown can pass through
 * them.
 */
#pragma once
// Stand-ins for the services a test does not give the code under test: every
// call throws InvalidOperationException (7) "<service> is not available", so
// a test that reaches one by mistake fails with a name instead of a crash.
// Stateless; any thread.

#include "plugins/common/interfaces/IDedupeCacheMigrationService.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/datastores/validation/IDataCompressor.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/pipeline/chunking/IDataChunker.h"
#include "server/pipeline/processing/IDataProcessingService.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/writing/IDataWritingService.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "server/refcount/IRefCountInlineProcessingService.h"
#include "server/refcount/IRefCountLogService.h"
#include "server/simplefiles/integrity/IIntegrityCheckService.h"

namespace QorTest {

// Being [[noreturn]] is what lets the overrides below with a return type end without a return
// statement; if this function could return, they would run off their end, which is undefined
// behaviour. The exception needs a handler on the calling thread: thrown through a destructor or
// another noexcept function it ends the process through std::terminate and no test sees it.
[[noreturn]] inline void Absent(const char* what) {
  // `what` fills the %s, so it must be a valid null-terminated string: "Data chunker" gives "Data
  // chunker is not available".
  throw QorMisc::InvalidOperationException(QorMisc::FormatString("%s is not available", what));
}

// The plain and the Ugly variant of a read take the same item type and differ only in their result
// type. C++ cannot overload on the return type, hence separate method names here, while the
// writing class below can overload on its parameter.
class AbsentDataReading final : public QorCore::IDataReadingService {
 public:
  using Item = std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>;
  using DataItem = std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>;
  // The item is unnamed and never dereferenced, so even a null pointer ends in the same exception.
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsMetadata(Item) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsMetadata(Item) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsData(DataItem) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsData(DataItem) override {
    Absent(kName);
  }

 private:
  // Shared by the four reads, so the message tells which service was reached but not which method;
  // a stack trace is needed for that.
  static constexpr const char* kName = "Data reading service";
};

// The two WriteData overloads are told apart by the metadata type inside the queue item. Since
// both are marked override, a signature change in the interface stops this class from compiling
// instead of leaving a stale overload behind.
class AbsentDataWriting final : public QorCore::IDataWritingService {
 public:
  // The throw happens on the caller's thread before the batch is touched, so the batch pointer may
  // be null and a batch passed in stays as it was.
  void WriteData(std::shared_ptr<QorCore::ExecutionQueueItems::WriteData<QorDataStructs::QorUglyRecordMetadata>>,
                 QorCore::WriteDataBatch*) override {
    Absent(kName);
  }
  void WriteData(std::shared_ptr<QorCore::ExecutionQueueItems::WriteData<QorDataStructs::QorRecordMetadata>>,
                 QorCore::WriteDataBatch*) override {
    Absent(kName);
  }
  // A flush counts as real work and throws, unlike the stop methods further down; code that
  // flushes a session while closing cannot run against this class.
  void Flush(const QorRemoteCommon::WriteSession&, bool) override { Absent(kName); }

 private:
  static constexpr const char* kName = "Data writing service";
};

// Failure leaves these methods as an exception and never inside a result object, so a caller that
// only inspects the returned result for errors does not get that far.
class AbsentDataProcessing final : public QorCore::IDataProcessingService {
 public:
  std::shared_ptr<QorCore::ExecutionQueueItems::CalculateDedupeKeysResult> CalculateDedupeKeys(
      std::shared_ptr<QorCore::ExecutionQueueItems::CalculateDedupeKeys>) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::CompressEncryptDataResult> CompressEncryptData(
      std::shared_ptr<QorCore::ExecutionQueueItems::CompressEncryptData>) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DecompressDecryptDataResult> DecompressDecryptData(
      std::shared_ptr<QorCore::ExecutionQueueItems::DecompressDecryptData>) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ValidateChecksumsResult> ValidateChecksums(
      std::shared_ptr<QorCore::ExecutionQueueItems::ValidateChecksums>) override {
    Absent(kName);
  }

 private:
  static constexpr const char* kName = "Data processing service";
};

class AbsentDeferredCompaction final : public QorCore::IDeferredCompactionService {
 public:
  // The only method here that throws, so the name is written in place and not kept in a constant.
  void ForceCompaction() override { Absent("Deferred compaction service"); }
  // Stopping what never ran is nothing to refuse: the shutdown calls it.
  void Stop() override {}
};

class AbsentIntegrityCheck final : public QorCore::IIntegrityCheckService {
 public:
  void CheckFileSystemSnapshot() override { Absent(kName); }
  void StartDatastoresIntegrityCheck() override { Absent(kName); }
  // Throws too, and does not return a null or empty progress, so merely polling the state shows up
  // as a use of the service.
  std::shared_ptr<const QorCore::IntegrityCheckProgress> GetIntegrityCheckProgress() override { Absent(kName); }

 private:
  static constexpr const char* kName = "Integrity check service";
};

class AbsentMigration final : public QorCore::IDedupeCacheMigrationService {
 public:
  std::shared_ptr<QorCore::ExecutionQueueItems::MigrateRedisCacheResult> Migrate(
      std::shared_ptr<QorCore::ExecutionQueueItems::MigrateRedisCache>) override {
    Absent("Dedupe cache migration service");
  }
};

// Reports itself as "Raw-record write path", which keeps its failures apart from the "Data writing
// service" of the class above.
class AbsentDataWriter final : public QorCore::IDedupeDataWriter {
 public:
  // The record ids, the overall error code and the per-record errors keep whatever the caller put
  // in them. A test that expects an error code from here gets an exception instead.
  void WriteRawRecords(const QorRemoteCommon::WriteSession&, const uint8_t*, const QorDataStructs::QorRecordMetadata*,
                       std::vector<QorDataStructs::QorRecordId>&, uint64_t, QorDataStructs::QorErrorCodes&,
                       std::vector<QorDataStructs::QorErrorCodes>&, bool, bool, uint32_t) override {
    Absent(kName);
  }
  void WriteRawRecords(const QorRemoteCommon::WriteSession&, const uint8_t*,
                       const QorDataStructs::QorUglyRecordMetadata*, std::vector<QorDataStructs::QorRecordId>&,
                       uint64_t, QorDataStructs::QorErrorCodes&, std::vector<QorDataStructs::QorErrorCodes>&, bool,
                       bool, uint32_t) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> AskRecordIdsIncrementRefs(
      uint64_t, const QorDataStructs::QorRecordKey*, const QorRemoteCommon::WriteSession&, int32_t,
      uint32_t&) override {
    Absent(kName);
  }
  // Differs from the overload above by the trailing result reference, which is left unassigned, as
  // is the uint32_t before it.
  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> AskRecordIdsIncrementRefs(
      uint64_t, const QorDataStructs::QorRecordKey*, const QorRemoteCommon::WriteSession&, int32_t, uint32_t&,
      std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult>&) override {
    Absent(kName);
  }
  void IncrementRefCount(const QorDataStructs::QorRecordId*, uint64_t, std::vector<QorDataStructs::QorErrorCodes>&,
                         const QorDataStructs::QorRecordKey*, const QorRemoteCommon::WriteSession&, int32_t) override {
    Absent(kName);
  }

 private:
  static constexpr const char* kName = "Raw-record write path";
};

// The interface's methods are const; that costs nothing here, as the name is static and the helper
// is a free function.
class AbsentCompressor final : public QorCore::IDataCompressor {
 public:
  void CalculateDedupeKeys(const uint8_t*, uint64_t, uint32_t, uint32_t, const void*,
                           std::vector<QorDataStructs::QorRecordKey>&,
                           std::vector<QorDataStructs::QorErrorCodes>&) const override {
    Absent(kName);
  }
  void ProcessRecordsForWrite(const uint8_t*, uint64_t, uint32_t, uint32_t, const void*, std::vector<uint8_t>&,
                              std::vector<QorDataStructs::QorRecordMetadata>&,
                              std::vector<QorDataStructs::QorErrorCodes>&) const override {
    Absent(kName);
  }
  void ProcessRecordsForRead(const uint8_t*, const std::vector<QorDataStructs::QorRecordMetadata>&,
                             std::vector<QorDataStructs::QorRecordMetadata>&, uint64_t, uint32_t, const void*,
                             std::vector<uint8_t>&, std::vector<QorDataStructs::QorErrorCodes>&) const override {
    Absent(kName);
  }
  void ValidateChecksums(const uint8_t*, const std::vector<QorDataStructs::QorRecordMetadata>&, uint64_t, uint32_t,
                         const void*, std::vector<QorDataStructs::QorErrorCodes>&) const override {
    Absent(kName);
  }
  // No null pointer is returned as a sign of missing settings, so an object that asks for them in
  // its constructor already fails while being built.
  const ::Compression::AlgorithmDescription* GetPipelineSettings() const override { Absent(kName); }

 private:
  static constexpr const char* kName = "Data compressor";
};

class AbsentDedupeCache final : public QorCore::IDedupeCacheService {
 public:
  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> DoAskExistingRecordsWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIds>) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecordsResult> DoDedupeRecordsWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecords>) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeysResult> DoDeleteKeysWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeys>) override {
    Absent(kName);
  }
  // Throws although Stop below does not: a shutdown that persists the cache first would fail at
  // this call and not reach the stop.
  void PersistDedupeCache() override { Absent(kName); }
  // Stopping what never ran is nothing to refuse: the shutdown calls it.
  void Stop() override {}
  QorDataStructs::DedupeCacheProperties GetDedupeCacheProperties() override { Absent(kName); }
  void StartResizingDedupeCache(uint64_t) override { Absent(kName); }
  // Throws whether or not a resize was requested, since StartResizingDedupeCache above throws as
  // well and no resize can be under way.
  QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse GetResizeDedupeCacheProgress()
      override {
    Absent(kName);
  }

 private:
  static constexpr const char* kName = "Dedupe cache service";
};

class AbsentChunker final : public QorCore::IDataChunker {
 public:
  // Shortens the output parameter only. An alias template is transparent to the compiler, so the
  // overrides still match an interface that spells out the vector. The four overloads are the two
  // metadata types, each with and without a list of uint64_t values.
  template <typename T>
  using Chunks = std::vector<QorCore::DedupedDataChunk<T>>;
  void ChunkRecords(const QorCore::RecordDataBuffer&, const std::vector<QorDataStructs::QorUglyRecordMetadata>&,
                    Chunks<QorDataStructs::QorUglyRecordMetadata>&) const override {
    Absent(kName);
  }
  void ChunkRecords(const QorCore::RecordDataBuffer&, const std::vector<QorDataStructs::QorRecordMetadata>&,
                    Chunks<QorDataStructs::QorRecordMetadata>&) const override {
    Absent(kName);
  }
  void ChunkRecords(const QorCore::RecordDataBuffer&, const std::vector<QorDataStructs::QorUglyRecordMetadata>&,
                    const std::vector<uint64_t>&, Chunks<QorDataStructs::QorUglyRecordMetadata>&) const override {
    Absent(kName);
  }
  void ChunkRecords(const QorCore::RecordDataBuffer&, const std::vector<QorDataStructs::QorRecordMetadata>&,
                    const std::vector<uint64_t>&, Chunks<QorDataStructs::QorRecordMetadata>&) const override {
    Absent(kName);
  }

 private:
  static constexpr const char* kName = "Data chunker";
};

// Covers decrements, increments and increments coming from the log service under one name, so the
// message does not tell which direction was asked for.
class AbsentRefCountInline final : public QorCore::IRefCountInlineProcessingService {
 public:
  std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInlineResult> DoDecrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInline>) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineResult> DoIncrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInline>) override {
    Absent(kName);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogServiceResult>
  DoIncrementRefCountInlineFromLogServiceWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogService>) override {
    Absent(kName);
  }

 private:
  static constexpr const char* kName = "Inline reference counting";
};

class AbsentRefCountLogs final : public QorCore::IRefCountLogService {
 public:
  // A start-up path that processes leftover logs fails here, so such a path needs a real log
  // service.
  void ProcessLeftoverRefCountLogs() override { Absent(kName); }
  void ClearRefCountLogs() override { Absent(kName); }
  std::shared_ptr<QorCore::ExecutionQueueItems::MakeRefCountLogsResult> DoMakeRefCountLogsWorkAsync(
      std::shared_ptr<QorCore::ExecutionQueueItems::MakeRefCountLogs>) override {
    Absent(kName);
  }
  void FlushRefCountLogs(const boost::uuids::uuid&, bool) override { Absent(kName); }
  void ProcessForeignRefCountLogsSync(const QorCore::RefCountLogServiceConfig&) override { Absent(kName); }
  // Not one of the harmless stops: it has a bool to answer and throws instead of making one up.
  // Only StopRefCountLogsProcessing below returns quietly.
  bool StopRefCountLogs(const uint64_t&, const QorRemoteCommon::OverNetworkStructures::ClientId&, uint32_t) override {
    Absent(kName);
  }
  void ResumeRefCountLogs(const uint64_t&, const QorRemoteCommon::OverNetworkStructures::ClientId&) override {
    Absent(kName);
  }
  // Starting throws while the matching stop does not, so a stop without a successful start has to
  // be, and is, accepted.
  void StartRefCountLogsProcessing() override { Absent(kName); }
  // Stopping what never ran is nothing to refuse: the shutdown calls it.
  void StopRefCountLogsProcessing() override {}

 private:
  static constexpr const char* kName = "Ref-count log service";
};

}  // namespace QorTest
