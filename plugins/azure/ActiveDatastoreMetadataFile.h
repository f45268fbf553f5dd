#pragma once
// The local mirror file of an active datastore's metadata. Little-endian,
// packed:
//   0  u64 total file size, this header included
//   8  u32 record type (1 normal, 2 ugly)
//   12 u16 CRC-16/XMODEM of bytes 16 to the end
//   14 u16 unused (written 0, ignored)
//   16 u64 block counter, u64 data size, u8 storage-account id, u8 instance
//      id, u64 datastore number, u64 max size, u64 max block size, u32
//      parallel write threads (ActiveDatastoreMetadataFixedFields, to 62)
//   62 the active datastores path, its bytes then one zero byte
//      the data-block ids, each as UTF-16 units then a zero unit, the list
//      ended by one more zero unit; a block not confirmed is written as the
//      marker "-" (never a Base64 character), so it cannot end the list and
//      the confirmed ids after it survive
//      u8 zombie flag, u64 zombie error code
//      the record entries, 75 bytes each (none for ugly records)
// Decode never reads outside its input: a file shorter than its header,
// whose size or CRC does not match, whose path or id list lacks its
// terminator, whose tail is not whole entries or holds an entry of index 0,
// is refused. Plain values; not synchronised.

#include "qor/QorRecordRawMetadata.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace QorAzure {

#pragma pack(push, 1)
struct ActiveDatastoreMetadataFileHeader {
  uint64_t TotalSize = 0;
  uint32_t RecordType = 0;
  uint16_t Crc = 0;
  uint16_t Unused = 0;
};
struct ActiveDatastoreMetadataFixedFields {
  uint64_t BlockCounter = 0;
  uint64_t DataSize = 0;
  uint8_t StorageAccountId = 0;
  uint8_t InstanceId = 0;
  uint64_t DatastoreNumber = 0;
  uint64_t MaxSize = 0;
  uint64_t MaxBlockSize = 0;
  uint32_t ParallelWriteThreads = 0;
};
#pragma pack(pop)
static_assert(sizeof(ActiveDatastoreMetadataFileHeader) == 16);
static_assert(sizeof(ActiveDatastoreMetadataFixedFields) == 46);
static_assert(offsetof(ActiveDatastoreMetadataFixedFields, StorageAccountId) == 16);
static_assert(offsetof(ActiveDatastoreMetadataFixedFields, DatastoreNumber) == 18);
static_assert(offsetof(ActiveDatastoreMetadataFixedFields, ParallelWriteThreads) == 42);

struct ActiveDatastoreMetadataFile {
  static constexpr const char* UnconfirmedMarker = "-";
  static constexpr size_t EntrySize = sizeof(QorDataStructs::QorRecordRawMetadata);

  enum class DecodeError { None, SizeOrChecksum, Structure };

  uint32_t RecordType = 1;
  ActiveDatastoreMetadataFixedFields Fixed;
  std::string StoragePath;
  std::vector<std::string> BlockIds;  // "" for a block not confirmed
  uint8_t ZombieFlag = 0;
  uint64_t ZombieErrorCode = 0;
  // The raw entries (EntrySize bytes each), in ascending record index.
  std::vector<uint8_t> Entries;

  std::vector<uint8_t> Encode() const;
  // Fills `file` from `bytes`; on an error `file` is unspecified.
  static DecodeError Decode(std::span<const uint8_t> bytes, ActiveDatastoreMetadataFile& file);
};

}  // namespace QorAzure
