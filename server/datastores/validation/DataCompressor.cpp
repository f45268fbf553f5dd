#include "server/datastores/validation/DataCompressor.h"

#include "platform/dataprocessor/PipelineErrors.h"
#include "platform/dataprocessor/RecordProcessingPipeline.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace QorCore {

namespace {

using QorDataStructs::QorErrorCodes;

constexpr uint32_t LzoFlag = 0x2;
constexpr uint32_t ZStdFlag = 0x8;

// The call's copy of the caller's key; Get() is null for an all-zero key.
class LocalKey {
 public:
  explicit LocalKey(const void* key) {
    if (key != nullptr) std::memcpy(bytes_.data(), key, bytes_.size());
    present_ = std::any_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b != 0; });
  }
  const void* Get() const { return present_ ? bytes_.data() : nullptr; }

 private:
  std::array<uint8_t, 32> bytes_{};
  bool present_ = false;
};

uint32_t LibraryCount(uint64_t count) {
  if (count > std::numeric_limits<uint32_t>::max()) throw QorMisc::ArgumentException("count");
  return static_cast<uint32_t>(count);
}

void CheckMetadata(const std::vector<QorDataStructs::QorRecordMetadata>& metadata, uint64_t count) {
  if (metadata.size() < count) throw QorMisc::ArgumentException("metadata");
}

std::unique_ptr<RecordProcessingPipeline> MakePipeline(const LocalKey& key,
                                                       const Compression::AlgorithmDescription& algorithm) {
  return std::make_unique<RecordProcessingPipeline>(key.Get(), nullptr, 0, &algorithm);
}

}  // namespace

DataCompressor::DataCompressor(const Compression::AlgorithmDescription* pipelineSettings)
    : pipelineSettings_(*pipelineSettings) {
  errorFlagMap_ = {
      {DataProcessor::peNone, QorDataStructs::QorNoError},
      {DataProcessor::peBatchRefused, QorDataStructs::QorGenericError},
      {DataProcessor::peUnknownFormat, QorDataStructs::QorGenericError},
      {DataProcessor::peResources, QorDataStructs::QorStdError},
      {DataProcessor::peLayout, QorDataStructs::QorPipelineBlockNotAligned},
      {DataProcessor::peChecksumMismatch, QorDataStructs::QorPipelineChecksumMismatch},
      {DataProcessor::peHashMismatch, QorDataStructs::QorPipelineHashMismatch},
      {DataProcessor::peMd5Failed, QorDataStructs::QorPipelineMd5Failed},
      {DataProcessor::peSha256Failed, QorDataStructs::QorPipelineSha256Failed},
      {DataProcessor::peCompressionFailed, QorDataStructs::QorPipelineCompressionFailed},
      {DataProcessor::peAes256Failed, QorDataStructs::QorPipelineAes256Failed},
  };
}

Compression::AlgorithmDescription DataCompressor::AlgorithmForFlags(uint32_t processingFlags) const {
  if ((processingFlags & LzoFlag) != 0) return {Compression::caLzo, pipelineSettings_.level};
  if ((processingFlags & ZStdFlag) != 0) return {Compression::caZStd, pipelineSettings_.level};
  return {Compression::caNone, 0};
}

void DataCompressor::MapErrorCodes(const std::vector<uint64_t>& pipelineErrors,
                                   std::vector<QorErrorCodes>& qorErrors) const {
  QOR_ASSERT(pipelineErrors.size() == qorErrors.size());
  for (size_t i = 0; i < pipelineErrors.size(); ++i) {
    auto found = errorFlagMap_.find(pipelineErrors[i]);
    qorErrors[i] = found == errorFlagMap_.end() ? QorDataStructs::QorPipelineUnknownError : found->second;
  }
}

void DataCompressor::CalculateDedupeKeys(const uint8_t* records, uint64_t count, uint32_t recordSize,
                                         uint32_t processingFlags, const void* key,
                                         std::vector<QorDataStructs::QorRecordKey>& keysOut,
                                         std::vector<QorErrorCodes>& errorsOut) const {
  const uint32_t libraryCount = LibraryCount(count);
  const LocalKey localKey(key);
  const Compression::AlgorithmDescription algorithm = AlgorithmForFlags(processingFlags);
  auto pipeline = MakePipeline(localKey, algorithm);
  std::vector<uint64_t> pipelineErrors(count, 0);
  keysOut.assign(count, QorDataStructs::QorRecordKey{});
  errorsOut.resize(count);
  pipeline->CalculateDedupeKeys(records, keysOut.data(), pipelineErrors.data(), libraryCount, recordSize);
  MapErrorCodes(pipelineErrors, errorsOut);
}

uint64_t DataCompressor::ProcessRecordsForWriteInto(const uint8_t* records, uint64_t count, uint32_t recordSize,
                                                    uint32_t processingFlags, const void* key, uint8_t* dataOut,
                                                    uint64_t dataRoom,
                                                    std::vector<QorDataStructs::QorRecordMetadata>& metadataOut,
                                                    std::vector<QorErrorCodes>& errorsOut) const {
  const uint32_t libraryCount = LibraryCount(count);
  CheckRoom(count, recordSize, dataRoom);
  const LocalKey localKey(key);
  const Compression::AlgorithmDescription algorithm = AlgorithmForFlags(processingFlags);
  auto pipeline = MakePipeline(localKey, algorithm);
  std::vector<uint64_t> pipelineErrors(count, 0);
  metadataOut.resize(count);
  errorsOut.resize(count);
  // The library packs the stored records from the start of dataOut and
  // writes every byte it counts in the entries' DataSize.
  pipeline->ProcessRecordsForWrite(records, dataOut, metadataOut.data(), pipelineErrors.data(), libraryCount,
                                   recordSize, true, true);
  // 64-bit: the stored bytes of a large batch can exceed 4 GiB.
  uint64_t storedBytes = 0;
  for (const auto& metadata : metadataOut) storedBytes += metadata.DataSize;
  MapErrorCodes(pipelineErrors, errorsOut);
  return storedBytes;
}

void DataCompressor::ProcessRecordsForWrite(const uint8_t* records, uint64_t count, uint32_t recordSize,
                                            uint32_t processingFlags, const void* key, std::vector<uint8_t>& dataOut,
                                            std::vector<QorDataStructs::QorRecordMetadata>& metadataOut,
                                            std::vector<QorErrorCodes>& errorsOut) const {
  LibraryCount(count);
  dataOut.resize(count * recordSize);
  dataOut.resize(ProcessRecordsForWriteInto(records, count, recordSize, processingFlags, key, dataOut.data(),
                                            dataOut.size(), metadataOut, errorsOut));
}

void DataCompressor::ProcessRecordsForReadInto(const uint8_t* processedData,
                                               const std::vector<QorDataStructs::QorRecordMetadata>& metadataIn,
                                               std::vector<QorDataStructs::QorRecordMetadata>& metadataCopy,
                                               uint64_t count, uint32_t recordSize, const void* key,
                                               uint8_t* dataOut, uint64_t dataRoom,
                                               std::vector<QorErrorCodes>& errorsOut) const {
  const uint32_t libraryCount = LibraryCount(count);
  CheckMetadata(metadataIn, count);
  CheckRoom(count, recordSize, dataRoom);
  const LocalKey localKey(key);
  auto pipeline = MakePipeline(localKey, pipelineSettings_);
  std::vector<uint64_t> pipelineErrors(count, 0);
  errorsOut.resize(count);
  if (&metadataCopy != &metadataIn) metadataCopy = metadataIn;
  // The library writes every slot: the restored record, or zeros when it fails.
  pipeline->ProcessRecordsForRead(processedData, dataOut, metadataCopy.data(), pipelineErrors.data(), libraryCount,
                                  recordSize);
  MapErrorCodes(pipelineErrors, errorsOut);
}

void DataCompressor::ProcessRecordsForRead(const uint8_t* processedData,
                                           const std::vector<QorDataStructs::QorRecordMetadata>& metadataIn,
                                           std::vector<QorDataStructs::QorRecordMetadata>& metadataCopy,
                                           uint64_t count, uint32_t recordSize, const void* key,
                                           std::vector<uint8_t>& dataOut, std::vector<QorErrorCodes>& errorsOut) const {
  LibraryCount(count);
  CheckMetadata(metadataIn, count);
  dataOut.resize(count * recordSize);
  ProcessRecordsForReadInto(processedData, metadataIn, metadataCopy, count, recordSize, key, dataOut.data(),
                            dataOut.size(), errorsOut);
}

void DataCompressor::ValidateChecksums(const uint8_t* processedData,
                                       const std::vector<QorDataStructs::QorRecordMetadata>& metadata, uint64_t count,
                                       uint32_t recordSize, const void* key,
                                       std::vector<QorErrorCodes>& errorsOut) const {
  const uint32_t libraryCount = LibraryCount(count);
  CheckMetadata(metadata, count);
  const LocalKey localKey(key);
  auto pipeline = MakePipeline(localKey, pipelineSettings_);
  std::vector<uint64_t> pipelineErrors(count, 0);
  errorsOut.resize(count);
  pipeline->ValidateChecksums(processedData, metadata.data(), pipelineErrors.data(), libraryCount, recordSize);
  MapErrorCodes(pipelineErrors, errorsOut);
}

}  // namespace QorCore
