#pragma once
// The two on-disk forms of the datastore metadata cache (little-endian,
// packed, no gaps):
//
// Persist file "qor-ds-md-cache.bin", written at shutdown and read at start:
//   PersistFileHead (16 bytes), then per entry, least recently used first,
//   PersistEntryHead (16 bytes) followed by BlobLength bytes of the entry's
//   datastore metadata blob (DatastoreMetadataFormat.h).
//
// File-cache file "datastores/<id in decimal>", one per datastore evicted
// from memory: FileCacheHeader (39 bytes) followed by one 75-byte
// QorRecordRawMetadata per record slot 1..SlotCount, the slot of index i at
// 39 + 75 x (i - 1), an absent record as 75 zero bytes. Every slot has its
// fixed place so single records can be read alone.

#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/metadata/DatastoreHeader.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorCore {

#pragma pack(push, 1)
struct PersistFileHead {
  static constexpr size_t Size = 16;

  uint64_t EntryCount = 0;
  // The in-memory cache's capacity when the file was written; it wins over
  // the configured one when the file is read.
  uint64_t Capacity = 0;

  static PersistFileHead ReadFrom(const uint8_t* bytes) {
    PersistFileHead head;
    std::memcpy(static_cast<void*>(&head), bytes, Size);
    return head;
  }
  void WriteTo(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }
};

struct PersistEntryHead {
  static constexpr size_t Size = 16;
  // No datastore blob is longer: a header, 65535 normal entries and the footer.
  static constexpr uint64_t MaxBlobLength =
      DatastoreMetadataBlobOverhead + 65535ull * sizeof(QorDataStructs::QorRecordRawMetadata);

  uint64_t DatastoreId = 0;
  uint64_t BlobLength = 0;

  static PersistEntryHead ReadFrom(const uint8_t* bytes) {
    PersistEntryHead head;
    std::memcpy(static_cast<void*>(&head), bytes, Size);
    return head;
  }
  void WriteTo(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }
};

// Bytes 0-36 are those of the metadata's own header copy (magic, constant,
// datastore id, record type, zombie flag and code, entry bytes as the copy
// holds them); the u16 at 37 is the number of record slots that follow, not
// the number of records present.
struct FileCacheHeader {
  static constexpr size_t Size = QorDataStructs::DatastoreHeader::Size;
  static constexpr size_t EntrySize = sizeof(QorDataStructs::QorRecordRawMetadata);

  QorDataStructs::DatastoreHeader Header;

  uint16_t SlotCount() const { return Header.EntryCount; }

  // The only valid length of a file with this header.
  uint64_t FileSize() const { return FileSizeFor(SlotCount()); }
  static constexpr uint64_t FileSizeFor(uint16_t slots) { return Size + static_cast<uint64_t>(slots) * EntrySize; }
  // Where the entry of a 1-based record index starts.
  static constexpr uint64_t EntryOffset(uint16_t index) {
    return Size + (static_cast<uint64_t>(index) - 1) * EntrySize;
  }

  // A header is worth reading when it carries the datastore magic, a known
  // record type and at least one slot.
  bool IsPlausible() const {
    return Header.Magic == QorDataStructs::DatastoreHeader::MagicValue &&
           (Header.RecordType == 1 || Header.RecordType == 2) && Header.EntryCount != 0;
  }

  static FileCacheHeader Make(const QorDataStructs::DatastoreHeader& metadataHeader, uint16_t slots) {
    FileCacheHeader header{metadataHeader};
    header.Header.EntryCount = slots;
    return header;
  }
  static FileCacheHeader ReadFrom(const uint8_t* bytes) {
    return FileCacheHeader{QorDataStructs::DatastoreHeader::ReadFrom(bytes)};
  }
  void WriteTo(uint8_t* bytes) const { Header.WriteTo(bytes); }
};
#pragma pack(pop)

static_assert(sizeof(PersistFileHead) == PersistFileHead::Size);
static_assert(offsetof(PersistFileHead, Capacity) == 8);
static_assert(sizeof(PersistEntryHead) == PersistEntryHead::Size);
static_assert(offsetof(PersistEntryHead, BlobLength) == 8);
static_assert(sizeof(FileCacheHeader) == 39);
static_assert(FileCacheHeader::EntryOffset(1) == 39);
static_assert(FileCacheHeader::FileSizeFor(2) == 39 + 150);

}  // namespace QorCore
