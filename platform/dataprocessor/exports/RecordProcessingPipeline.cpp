/*
 * The C++ face of the batch functions: the constructor checks and copies the codec setting and
 * key, and the const batch methods then use them unchanged. Each batch method calls CheckBatch
 * before handing the buffers on. Unlike in the C entry points, a refused batch reaches the caller
 * as a PipelineException, and nothing here marks the errors array for it.
 */
#include "platform/dataprocessor/RecordProcessingPipeline.h"

#include "platform/dataprocessor/PipelineException.h"
#include "platform/dataprocessor/detail/RecordProcessor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

using namespace DataProcessorDetail;

RecordProcessingPipeline::RecordProcessingPipeline(const void* encryptionKey, const void* reserved,
                                                   uint32_t reservedSize,
                                                   const Compression::AlgorithmDescription* algorithm) {
  // The setting is required even when no compression is wanted; such a caller passes caNone.
  if (algorithm == nullptr) throw Exceptions::PipelineException("No compression algorithm given");
  if (reserved != nullptr || reservedSize != 0) {
    throw Exceptions::PipelineException("The reserved pipeline arguments must be null and 0");
  }
  // Checked once here, so the batch methods can use algorithm_ without checking it again.
  CheckAlgorithm(*algorithm);
  algorithm_ = *algorithm;
  // The key is copied after the last check that can throw. The destructor does not run for an
  // object whose constructor threw, so a key copied earlier would be left in memory without being
  // wiped.
  if (encryptionKey != nullptr) {
    // Reads key_.size() bytes with no length from the caller to check against, so the buffer must
    // be at least that long.
    std::memcpy(key_.data(), encryptionKey, key_.size());
    // 32 zero bytes mean "no key" throughout the system.
    hasKey_ = std::any_of(key_.begin(), key_.end(), [](uint8_t b) { return b != 0; });
  }
}

RecordProcessingPipeline::~RecordProcessingPipeline() { OPENSSL_cleanse(key_.data(), key_.size()); }

void RecordProcessingPipeline::CalculateDedupeKeys(const void* records, void* keys, uint64_t* errors, uint32_t count,
                                                   uint32_t recordSize) const {
  // With a count of 0 this accepts even null buffers, and the call after it does nothing.
  CheckBatch(count, recordSize, {records, keys, errors});
  // Neither the key nor the codec goes in, so pipelines with different settings give the same
  // dedupe keys for the same records.
  CalculateKeys(records, keys, errors, count, recordSize);
}

void RecordProcessingPipeline::ProcessRecordsForWrite(const void* records, void* processed, void* metadata,
                                                      uint64_t* errors, uint32_t count, uint32_t recordSize,
                                                      bool computeKey, bool calculateSha256) const {
  CheckBatch(count, recordSize, {records, processed, metadata, errors});
  // The codec is only tried for each record, but processed still needs room for count x recordSize
  // bytes, since a record can be stored at full size.
  ProcessForWrite(Key(), algorithm_, records, processed, metadata, errors, count, recordSize, computeKey,
                  calculateSha256);
}

void RecordProcessingPipeline::ProcessRecordsForRead(const void* processed, void* records, const void* metadata,
                                                     uint64_t* errors, uint32_t count, uint32_t recordSize) const {
  CheckBatch(count, recordSize, {processed, records, metadata, errors});
  // algorithm_ is left out on purpose of the call: the codec comes from each record's metadata, so
  // a pipeline set to caLzo also restores caZStd records.
  ProcessForRead(Key(), processed, records, metadata, errors, count, recordSize);
}

void RecordProcessingPipeline::ValidateChecksums(const void* processed, const void* metadata, uint64_t* errors,
                                                 uint32_t count, uint32_t recordSize) const {
  CheckBatch(count, recordSize, {processed, metadata, errors});
  // Nothing is handed back but the error words. Without a key, encrypted records get only the
  // layout and checksum checks, not the comparison with their hashes.
  Validate(Key(), processed, metadata, errors, count, recordSize);
}
