#pragma once
// The 61-byte descriptor of one normal record as qor_data_processor writes it
// and reads it back (the server's QorRecordMetadata, little-endian, packed):
//
//   0  48  Key             RecordKey (SHA-256 | MD5 of the plain record)
//  48  u32 ProcessingWord  CRC-32C (Castagnoli) of the stored bytes
//  52  u8  ProcessingByte  high nibble: format version (1); low nibble: the
//                          codec of the stored bytes (Compression::AlgorithmCode;
//                          caNone when the record was stored raw)
//  53  u32 ProcessingInfo  bits 0-23: unprocessed (record) size; bits 24-31:
//                          mode byte, bit 2 (value 4) = encrypted; the other
//                          mode bits are written 0 and refused when set
//  57  u32 DataSize        stored size: the bytes the record occupies in the
//                          processed data, never more than the record size
//
// The datastores keep ProcessingInfo split into its low 24 bits and its top
// byte; validation reads the encryption bit from that byte. Entries are read
// and written with Load/Store (memcpy), never by casting the caller's buffer.

#include "platform/dataprocessor/RecordKey.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace DataProcessor {

static_assert(std::endian::native == std::endian::little, "the record layouts are little-endian");

#pragma pack(push, 1)
struct RecordMetadata {
  static constexpr uint32_t kUnprocessedSizeMask = 0xFFFFFF;
  // The largest record size the 24-bit unprocessed-size field can carry.
  static constexpr uint32_t kMaxRecordSize = kUnprocessedSizeMask;
  static constexpr uint8_t kModeEncrypted = 0x04;
  static constexpr uint8_t kFormatVersion = 1;

  RecordKey Key;
  uint32_t ProcessingWord = 0;
  uint8_t ProcessingByte = 0;
  uint32_t ProcessingInfo = 0;
  uint32_t DataSize = 0;

  uint32_t UnprocessedSize() const { return ProcessingInfo & kUnprocessedSizeMask; }
  uint8_t Mode() const { return static_cast<uint8_t>(ProcessingInfo >> 24); }
  bool IsEncrypted() const { return (Mode() & kModeEncrypted) != 0; }
  uint8_t FormatVersion() const { return static_cast<uint8_t>(ProcessingByte >> 4); }
  uint8_t Codec() const { return static_cast<uint8_t>(ProcessingByte & 0x0F); }
  uint32_t Checksum() const { return ProcessingWord; }

  // Fills everything but the key for a record stored as `storedSize` bytes.
  void SetStored(uint32_t recordSize, bool encrypted, uint8_t codec, uint32_t checksum, uint32_t storedSize) {
    ProcessingWord = checksum;
    ProcessingByte = static_cast<uint8_t>((kFormatVersion << 4) | (codec & 0x0F));
    ProcessingInfo = (recordSize & kUnprocessedSizeMask) | (encrypted ? uint32_t{kModeEncrypted} << 24 : 0u);
    DataSize = storedSize;
  }

  static RecordMetadata Load(const void* entry) {
    RecordMetadata m;
    std::memcpy(&m, entry, sizeof m);
    return m;
  }
  void Store(void* entry) const { std::memcpy(entry, this, sizeof *this); }
};
#pragma pack(pop)

static_assert(sizeof(RecordMetadata) == 61);
static_assert(offsetof(RecordMetadata, Key) == 0);
static_assert(offsetof(RecordMetadata, ProcessingWord) == 48);
static_assert(offsetof(RecordMetadata, ProcessingByte) == 52);
static_assert(offsetof(RecordMetadata, ProcessingInfo) == 53);
static_assert(offsetof(RecordMetadata, DataSize) == 57);

}  // namespace DataProcessor
