#pragma once
// The C entry points of qor_data_processor, as the core client calls them.
// They run the same record processing as RecordProcessingPipeline (see its
// header for the record format), so records written here read back through
// the pipeline class and the other way round, given the same 32-byte key.
//
// Handles: a data processor holds a compression setting; a crypto context
// holds an AES-256 key. Both are immutable once made, may be shared by any
// number of threads, and are freed by their Destroy function (null accepted).
//
// Results: every function returns a DataProcessorStatus. When a batch
// function refuses its batch (null handle or buffer while count > 0, record
// size 0 or above 16777215) it returns dpsInvalidArgument and, when the
// result array is there, sets every record's result to peBatchRefused, so a
// caller that looks only at the per-record results sees the failure too.
// Otherwise it returns dpsSuccess and one PipelineErrors.h word per record.
// No exception leaves these functions.

#include "platform/dataprocessor/AlgorithmDescription.h"
#include "platform/dataprocessor/DataProcessorExport.h"

#include <cstdint>

extern "C" {

struct QorDataProcessor;
struct QorCryptoContext;

enum DataProcessorStatus : int32_t {
  dpsSuccess = 0,
  dpsInvalidArgument = 1,
  dpsUnknownAlgorithm = 2,
  dpsOutOfMemory = 3,
  dpsDigestFailed = 4,
  dpsInternalError = 5,
};

// Writes the library's default compression setting: {caLzo, 0}.
QOR_DATA_PROCESSOR_API int32_t GetDefaultCompressionAlgorithm(Compression::AlgorithmDescription* algorithm);

// Makes a data processor with a copy of `algorithm`. `threadCount` and
// `options` describe the caller (hardware threads; the core client passes 1
// as options); this library processes every batch on the calling thread, so
// neither changes its work. On failure `*processor` is set to null.
QOR_DATA_PROCESSOR_API int32_t CreateDataProcessor(uint32_t threadCount, uint8_t options,
                                                   const Compression::AlgorithmDescription* algorithm,
                                                   QorDataProcessor** processor);
QOR_DATA_PROCESSOR_API void DestroyDataProcessor(QorDataProcessor* processor);

// One 48-byte key per record (MD5 in bytes 32-47, zeros in 0-31).
QOR_DATA_PROCESSOR_API int32_t DataProcessorCalculateDedupeKeys(const void* records, void* keys, uint64_t* results,
                                                                uint32_t count, uint32_t recordSize,
                                                                const QorDataProcessor* processor);

// `compress`: nonzero to try the processor's codec, 0 to store every record
// raw. `crypto`: encryption key, or null. `processed`: room for count x
// recordSize bytes; the stored records land there back to back. `metadata`:
// count 61-byte entries. `computeKey`: MD5 into key bytes 32-47 (done anyway
// for encrypted records); `calculateSha256`: SHA-256 into key bytes 0-31.
QOR_DATA_PROCESSOR_API int32_t DataProcessorProcessRecordsForWrite(uint8_t compress, const QorCryptoContext* crypto,
                                                                   const void* records, void* processed,
                                                                   void* metadata, uint64_t* results, uint32_t count,
                                                                   uint32_t recordSize, uint8_t computeKey,
                                                                   uint8_t calculateSha256,
                                                                   const QorDataProcessor* processor);

// Restores each record into its recordSize slot of `records` (zero-filled
// when the record fails). `crypto`: the key the records were written with,
// or null.
QOR_DATA_PROCESSOR_API int32_t DataProcessorProcessRecordsForRead(const QorCryptoContext* crypto,
                                                                  const void* processed, void* records,
                                                                  const void* metadata, uint64_t* results,
                                                                  uint32_t count, uint32_t recordSize,
                                                                  const QorDataProcessor* processor);

// Makes a crypto context from a `keySize`-byte key, which must be 32 bytes
// (AES-256) and not all zero (32 zero bytes mean "no key" throughout the
// system). `options` is reserved and must be 0. On failure `*context` is set
// to null. The key is wiped from memory when the context is destroyed.
QOR_DATA_PROCESSOR_API int32_t CreateCryptoContext(const void* key, QorCryptoContext** context, uint32_t keySize,
                                                   uint32_t options);
QOR_DATA_PROCESSOR_API void DestroyCryptoContext(QorCryptoContext* context);

// The standard MD5 (RFC 1321) of `size` bytes, of any size, into `digest`
// (16 bytes). dpsSuccess, dpsInvalidArgument (null digest, or null data with
// a size), or dpsDigestFailed.
QOR_DATA_PROCESSOR_API int32_t CalculateLargeMD5Digest(const void* data, uint64_t size, uint8_t* digest);

}  // extern "C"
