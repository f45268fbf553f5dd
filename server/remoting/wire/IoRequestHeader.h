#pragma once
// The 62 bytes that open the payload of every record request (write, read,
// delete, keys, metadata, match, references, validate, flush, compaction) and
// of their replies. Travels as its bytes: packed, little-endian.
//
//    0 i32      RecordsCount     N: records, ids or keys in the arrays after it
//    4 u32      RecordSize       nominal data size of one record
//    8 u32      DedupedDataSize  bytes of a write's data block
//   12 u8[32]   PipelineKey      handed to record validation; all zero: none
//   44 u8[16]   WriteSessionId   the client's write session
//   60 u8       Dedupe           1: a write looks its records up first
//   61 u8       Reserved         sent as 1, never read
//
// A count from a peer is signed and unbounded: receivers check it before they
// compute with it.

#include "qor/Uuid.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct IoRequestHeader {
  static constexpr size_t PipelineKeySize = 32;

  int32_t RecordsCount = 0;
  uint32_t RecordSize = 0;
  uint32_t DedupedDataSize = 0;
  std::array<uint8_t, PipelineKeySize> PipelineKey{};
  QorDataStructs::Uuid WriteSessionId{};
  uint8_t Dedupe = 0;
  uint8_t Reserved = 0;

  // The header of a reply: the count and record size given, no data, no key,
  // no session, Dedupe and Reserved 1.
  static IoRequestHeader ForReply(int32_t recordsCount, uint32_t recordSize) {
    IoRequestHeader header;
    header.RecordsCount = recordsCount;
    header.RecordSize = recordSize;
    header.Dedupe = 1;
    header.Reserved = 1;
    return header;
  }
};
#pragma pack(pop)

static_assert(sizeof(IoRequestHeader) == 62);
static_assert(offsetof(IoRequestHeader, RecordSize) == 4);
static_assert(offsetof(IoRequestHeader, DedupedDataSize) == 8);
static_assert(offsetof(IoRequestHeader, PipelineKey) == 12);
static_assert(offsetof(IoRequestHeader, WriteSessionId) == 44);
static_assert(offsetof(IoRequestHeader, Dedupe) == 60);
static_assert(offsetof(IoRequestHeader, Reserved) == 61);

}  // namespace QorRemoteCommon::OverNetworkStructures
