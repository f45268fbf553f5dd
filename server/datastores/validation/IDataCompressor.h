#pragma once
// The server's bridge to the record-processing library qor_data_processor:
// record keys, compression and encryption for storing, restoring, checksum
// validation. Results go into the caller's containers, which each operation
// resizes (a std::vector zero-fills what it grows by: the ...Into forms
// write record bytes into the caller's own, uninitialised memory instead);
// per-record failures come back as error codes (never as exceptions), one per
// record in record order.
//
// Shared arguments: `records` are count records of recordSize bytes back to
// back; `key` points at a 32-byte encryption key, all zero for none;
// `processingFlags` (keys and writes only): 0x2 selects LZO, else 0x8 zstd,
// else no compression, at the configured level (level 0 without
// compression). Reads and validation restore every record with the codec it
// was written with.
//
// Whole-batch failures are exceptions: Exceptions::PipelineException from the
// library (a null buffer while count > 0, a record size of 0 or above
// 16777215), QorMisc::ArgumentException (a count above 4294967295, metadata
// shorter than count), std::bad_alloc. The containers' contents are then not
// to be relied on.
//
// Thread safety: implementations hold only constant state; any number of
// threads may call at once.

#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "platform/dataprocessor/AlgorithmDescription.h"
#include "server/foundation/errors/QorErrorCodes.h"

#include <cstdint>
#include <vector>

namespace QorCore {

class IDataCompressor {
 public:
  virtual ~IDataCompressor() = default;

  // keysOut: count record keys; errorsOut: count codes.
  virtual void CalculateDedupeKeys(const uint8_t* records, uint64_t count, uint32_t recordSize,
                                   uint32_t processingFlags, const void* key,
                                   std::vector<QorDataStructs::QorRecordKey>& keysOut,
                                   std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const = 0;
  // dataOut: the stored records packed back to back, exactly the sum of the
  // metadata's DataSize and never more than count x recordSize bytes;
  // metadataOut: count entries; errorsOut: count codes.
  virtual void ProcessRecordsForWrite(const uint8_t* records, uint64_t count, uint32_t recordSize,
                                      uint32_t processingFlags, const void* key, std::vector<uint8_t>& dataOut,
                                      std::vector<QorDataStructs::QorRecordMetadata>& metadataOut,
                                      std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const = 0;
  // metadataIn: the count entries ProcessRecordsForWrite wrote; copied into
  // metadataCopy unless both are the same vector. dataOut: count x recordSize
  // restored bytes (a failed record's slot is zero-filled).
  virtual void ProcessRecordsForRead(const uint8_t* processedData,
                                     const std::vector<QorDataStructs::QorRecordMetadata>& metadataIn,
                                     std::vector<QorDataStructs::QorRecordMetadata>& metadataCopy, uint64_t count,
                                     uint32_t recordSize, const void* key, std::vector<uint8_t>& dataOut,
                                     std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const = 0;
  // As ProcessRecordsForWrite, into the caller's `dataRoom` bytes at `dataOut`
  // (at least count x recordSize, else QorMisc::ArgumentException "dataOut"
  // before anything is written), which need not be initialised: returns the
  // stored bytes, all written. The default goes through the vector form and
  // copies; DataCompressor writes in place.
  virtual uint64_t ProcessRecordsForWriteInto(const uint8_t* records, uint64_t count, uint32_t recordSize,
                                              uint32_t processingFlags, const void* key, uint8_t* dataOut,
                                              uint64_t dataRoom,
                                              std::vector<QorDataStructs::QorRecordMetadata>& metadataOut,
                                              std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const;
  // As ProcessRecordsForRead, into the caller's `dataRoom` bytes at `dataOut`
  // (checked as above), which need not be initialised: every one of the
  // count x recordSize bytes is written, a failed record's slot with zeros.
  virtual void ProcessRecordsForReadInto(const uint8_t* processedData,
                                         const std::vector<QorDataStructs::QorRecordMetadata>& metadataIn,
                                         std::vector<QorDataStructs::QorRecordMetadata>& metadataCopy, uint64_t count,
                                         uint32_t recordSize, const void* key, uint8_t* dataOut, uint64_t dataRoom,
                                         std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const;
  virtual void ValidateChecksums(const uint8_t* processedData,
                                 const std::vector<QorDataStructs::QorRecordMetadata>& metadata, uint64_t count,
                                 uint32_t recordSize, const void* key,
                                 std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const = 0;
  // The configured algorithm and level.
  virtual const Compression::AlgorithmDescription* GetPipelineSettings() const = 0;

 protected:
  // The ...Into forms' checks of the caller's room (and of a count that would
  // wrap it); QorMisc::ArgumentException "count" / "dataOut".
  static void CheckRoom(uint64_t count, uint32_t recordSize, uint64_t dataRoom);
};

}  // namespace QorCore
