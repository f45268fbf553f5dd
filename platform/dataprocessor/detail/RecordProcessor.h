#pragma once
// The batch work behind both faces of qor_data_processor (the C++ pipeline
// class and the C entry points). Every function processes `count` records of
// `recordSize` bytes and writes one PipelineError word per record; a record
// that fails never stops the others.
//
// Buffers (sizes the caller guarantees):
//   records    count x recordSize plain bytes, record i at i x recordSize
//   processed  the stored bytes of the records back to back, record i right
//              after record i-1, each as long as its metadata's DataSize;
//              writes need room for count x recordSize, and reads never look
//              past count x recordSize, whatever the metadata claim
//   metadata   count 61-byte RecordMetadata entries
//   keys       count 48-byte RecordKey entries
//
// CheckBatch throws Exceptions::PipelineException for a batch that cannot be
// processed; a count of 0 is always accepted and does nothing. The functions
// keep no state between calls and are safe to call from several threads.

#include "platform/dataprocessor/AlgorithmDescription.h"

#include <cstdint>
#include <initializer_list>

namespace DataProcessorDetail {

// Throws for an algorithm code the library does not know.
void CheckAlgorithm(const Compression::AlgorithmDescription& algorithm);

// Throws when count > 0 and a pointer is null or recordSize is 0 or above
// the 24-bit limit of the metadata.
void CheckBatch(uint32_t count, uint32_t recordSize, std::initializer_list<const void*> buffers);

// Keys with the MD5 of every record in bytes 32-47 and zeros in bytes 0-31.
void CalculateKeys(const void* records, void* keys, uint64_t* errors, uint32_t count, uint32_t recordSize);

// `key`: 32-byte AES-256 key, or null for no encryption. `algorithm`: codec
// to try (caNone stores every record raw). `computeKey`: put the MD5 into key
// bytes 32-47 (it is put there anyway when the record is encrypted, since it
// is the record's counter block). `calculateSha256`: put the SHA-256 into key
// bytes 0-31. A failed record gets an all-zero metadata entry and no bytes.
void ProcessForWrite(const uint8_t* key, const Compression::AlgorithmDescription& algorithm, const void* records,
                     void* processed, void* metadata, uint64_t* errors, uint32_t count, uint32_t recordSize,
                     bool computeKey, bool calculateSha256);

// Restores every record into its slot of `records` with the codec its
// metadata names. The slot of a failed record is zero-filled.
void ProcessForRead(const uint8_t* key, const void* processed, void* records, const void* metadata,
                    uint64_t* errors, uint32_t count, uint32_t recordSize);

// Checks layout and checksum of every record; a record that can be restored
// (not encrypted, or `key` given) is also restored and checked against the
// hashes in its key.
void Validate(const uint8_t* key, const void* processed, const void* metadata, uint64_t* errors, uint32_t count,
              uint32_t recordSize);

}  // namespace DataProcessorDetail
