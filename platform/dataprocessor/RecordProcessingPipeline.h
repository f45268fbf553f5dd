#pragma once
// RecordProcessingPipeline: the C++ face of qor_data_processor, as the server
// calls it. A pipeline is made for one batch operation (or a few) with an
// optional encryption key and a compression setting, and is const afterwards:
// any number of threads may call one pipeline at once.
//
// What the library does to a record (the same for the C entry points of
// DataProcessorApi.h, so that records written by a client read back here):
//  - Key (48 bytes, RecordKey.h): MD5 of the plain record in bytes 32-47 (the
//    dedupe key), SHA-256 of the plain record in bytes 0-31 when asked, else
//    zeros.
//  - Compression: none, LZO1X-1 (liblzo2) or zstd at the setting's level
//    (level 0 is zstd's default, levels outside zstd's range are held to it;
//    LZO has no levels). A record whose compressed form is not smaller than
//    the record is stored raw.
//  - Encryption, when a key is given: AES-256-CTR over the stored bytes with
//    the record's MD5 as counter block, so sizes never grow. Equal records
//    give equal stored bytes under one key.
//  - Stored size: at most the record size, so a batch's processed data never
//    exceed count x record size.
//  - Metadata (61 bytes, RecordMetadata.h): CRC-32C of the stored bytes in
//    ProcessingWord, format version and codec in ProcessingByte, record size
//    and the encryption bit (bit 26) in ProcessingInfo, stored size in
//    DataSize. A record is always restored with the codec recorded there,
//    whatever this pipeline's setting is.
//  - Results: one PipelineErrors.h word per record (0 = processed). Reads
//    and validation check the checksum first, then restore the record and
//    compare it with the hashes present in its key.
//    Decompression is bounds-safe: a corrupt record gives its error bit and
//    a zero-filled slot, never a write outside its slot. The processed data
//    must hold the stored bytes the metadata describe (each record's DataSize,
//    back to back); nothing beyond count x record size bytes is ever read.
//
// Whole-batch errors throw Exceptions::PipelineException: an unknown
// algorithm (constructor); a null buffer while count > 0, a record size of 0
// or above 16777215 (operations). A count of 0 does nothing.

#include "platform/dataprocessor/AlgorithmDescription.h"
#include "platform/dataprocessor/DataProcessorExport.h"

#include <array>
#include <cstdint>

class QOR_DATA_PROCESSOR_API RecordProcessingPipeline {
 public:
  // `encryptionKey`: 32 bytes (AES-256), copied; null, or 32 zero bytes, for
  // no encryption. `reserved`/`reservedSize`: unused by this library and
  // required to be null and 0. `algorithm`: copied; the codec and level that
  // writes use. Reads and validation follow each record's metadata instead.
  RecordProcessingPipeline(const void* encryptionKey, const void* reserved, uint32_t reservedSize,
                           const Compression::AlgorithmDescription* algorithm);
  ~RecordProcessingPipeline();
  RecordProcessingPipeline(const RecordProcessingPipeline&) = delete;
  RecordProcessingPipeline& operator=(const RecordProcessingPipeline&) = delete;

  // One 48-byte key per record into `keys` (MD5 in bytes 32-47, zeros in
  // 0-31), one result word per record into `errors`.
  void CalculateDedupeKeys(const void* records, void* keys, uint64_t* errors, uint32_t count,
                           uint32_t recordSize) const;

  // Stores the records' processed bytes back to back from the start of
  // `processed` (room for count x recordSize bytes) and fills one metadata
  // entry per record; DataSize of each is its stored size. `computeKey`: MD5
  // into key bytes 32-47 (always done for encrypted records, whose counter
  // block it is); `calculateSha256`: SHA-256 into key bytes 0-31. A failed
  // record gets an all-zero entry and takes no bytes.
  void ProcessRecordsForWrite(const void* records, void* processed, void* metadata, uint64_t* errors,
                              uint32_t count, uint32_t recordSize, bool computeKey, bool calculateSha256) const;

  // Restores each record into its recordSize slot of `records` from the
  // processed bytes laid out as ProcessRecordsForWrite wrote them, and checks
  // it against the checksum and the hashes present in its key. An encrypted
  // record needs the key (else peAes256Failed).
  void ProcessRecordsForRead(const void* processed, void* records, const void* metadata, uint64_t* errors,
                             uint32_t count, uint32_t recordSize) const;

  // Checks each stored record against its metadata: format, layout and
  // checksum; records that can be restored (not encrypted, or with the key)
  // are restored and checked against their hashes as a read would.
  void ValidateChecksums(const void* processed, const void* metadata, uint64_t* errors, uint32_t count,
                         uint32_t recordSize) const;

 private:
  const uint8_t* Key() const { return hasKey_ ? key_.data() : nullptr; }

  std::array<uint8_t, 32> key_{};
  bool hasKey_ = false;
  Compression::AlgorithmDescription algorithm_;
};
