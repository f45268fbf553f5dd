#pragma once
// The server's record-processing adapter over qor_data_processor (see
// IDataCompressor). Every call builds its own RecordProcessingPipeline with
// the call's key (none when all 32 bytes are zero) and algorithm, sizes the
// output containers once, and maps the library's per-record error words to
// error codes by exact value:
//   0 -> QorNoError, 0x2 and 0x4 -> QorGenericError, 0x8 -> QorStdError,
//   0x10 -> QorPipelineBlockNotAligned, 0x20 -> QorPipelineChecksumMismatch,
//   0x40 -> QorPipelineHashMismatch, 0x80 -> QorPipelineMd5Failed,
//   0x100 -> QorPipelineSha256Failed, 0x200 -> QorPipelineCompressionFailed,
//   0x400 -> QorPipelineAes256Failed, any other word (several bits at once
//   included) -> QorPipelineUnknownError.
//
// Keys and writes take their codec from the processing flags at the
// configured level; reads and validation restore each record with the codec
// recorded in its metadata, so a record written with zstd reads back through
// an adapter configured for LZO.
//
// Refused before the library is called: a count above 4294967295 (the
// library counts records in 32 bits) and metadata shorter than count
// (QorMisc::ArgumentException "count" / "metadata").
//
// The configuration is copied at construction; a later reload does not reach
// an existing adapter. Calls from several threads at once are allowed.

#include "server/datastores/validation/IDataCompressor.h"

#include <tsl/robin_map.h>

#include <cstdint>
#include <vector>

namespace QorCore {

class DataCompressor final : public IDataCompressor {
 public:
  explicit DataCompressor(const Compression::AlgorithmDescription* pipelineSettings);

  void CalculateDedupeKeys(const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t processingFlags,
                           const void* key, std::vector<QorDataStructs::QorRecordKey>& keysOut,
                           std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const override;
  void ProcessRecordsForWrite(const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t processingFlags,
                              const void* key, std::vector<uint8_t>& dataOut,
                              std::vector<QorDataStructs::QorRecordMetadata>& metadataOut,
                              std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const override;
  void ProcessRecordsForRead(const uint8_t* processedData,
                             const std::vector<QorDataStructs::QorRecordMetadata>& metadataIn,
                             std::vector<QorDataStructs::QorRecordMetadata>& metadataCopy, uint64_t count,
                             uint32_t recordSize, const void* key, std::vector<uint8_t>& dataOut,
                             std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const override;
  // In place: nothing of the caller's room is zeroed or copied.
  uint64_t ProcessRecordsForWriteInto(const uint8_t* records, uint64_t count, uint32_t recordSize,
                                      uint32_t processingFlags, const void* key, uint8_t* dataOut, uint64_t dataRoom,
                                      std::vector<QorDataStructs::QorRecordMetadata>& metadataOut,
                                      std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const override;
  void ProcessRecordsForReadInto(const uint8_t* processedData,
                                 const std::vector<QorDataStructs::QorRecordMetadata>& metadataIn,
                                 std::vector<QorDataStructs::QorRecordMetadata>& metadataCopy, uint64_t count,
                                 uint32_t recordSize, const void* key, uint8_t* dataOut, uint64_t dataRoom,
                                 std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const override;
  void ValidateChecksums(const uint8_t* processedData, const std::vector<QorDataStructs::QorRecordMetadata>& metadata,
                         uint64_t count, uint32_t recordSize, const void* key,
                         std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const override;
  const Compression::AlgorithmDescription* GetPipelineSettings() const override { return &pipelineSettings_; }

  // The description writes use for `processingFlags`.
  Compression::AlgorithmDescription AlgorithmForFlags(uint32_t processingFlags) const;
  // Fills `errorsOut` from the library's words; both must have one entry per
  // record (assertion "pipelineErrors.size() == qorErrors.size()").
  void MapErrorCodes(const std::vector<uint64_t>& pipelineErrors,
                     std::vector<QorDataStructs::QorErrorCodes>& qorErrors) const;

 private:
  tsl::robin_map<uint64_t, QorDataStructs::QorErrorCodes> errorFlagMap_;
  Compression::AlgorithmDescription pipelineSettings_;
};

}  // namespace QorCore
