#pragma once
// The 300-byte descriptor of an ugly record (the server's QorUglyRecordMetadata,
// little-endian, packed). Its last 244 bytes (the server's 240-byte extended
// block and the word after it) are four consecutive 61-byte RecordMetadata
// entries; the library processes each of them as a normal record descriptor.
//
//   0  48      Key
//  48  u32     DataSize        stored size of the whole ugly record
//  52  u32     ProcessingInfo
//  56  4 x 61  Descriptors

#include "platform/dataprocessor/RecordMetadata.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace DataProcessor {

#pragma pack(push, 1)
struct UglyRecordMetadata {
  static constexpr size_t kDescriptorCount = 4;

  RecordKey Key;
  uint32_t DataSize = 0;
  uint32_t ProcessingInfo = 0;
  RecordMetadata Descriptors[kDescriptorCount];

  static UglyRecordMetadata Load(const void* entry) {
    UglyRecordMetadata m;
    std::memcpy(&m, entry, sizeof m);
    return m;
  }
  void Store(void* entry) const { std::memcpy(entry, this, sizeof *this); }
};
#pragma pack(pop)

static_assert(sizeof(UglyRecordMetadata) == 300);
static_assert(offsetof(UglyRecordMetadata, Key) == 0);
static_assert(offsetof(UglyRecordMetadata, DataSize) == 48);
static_assert(offsetof(UglyRecordMetadata, ProcessingInfo) == 52);
static_assert(offsetof(UglyRecordMetadata, Descriptors) == 56);

}  // namespace DataProcessor
