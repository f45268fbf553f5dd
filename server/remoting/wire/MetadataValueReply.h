#pragma once
// The 1168-byte metadata value block: the reply of GetMetadataValue (code 61)
// and the tail of every MetadataValueRequest. Name and Value are
// NUL-terminated within their fields (a value of at most 1023 characters);
// a reply's Name is empty and its CallerId repeats the request's. Packed,
// little-endian.

#include "qor/Uuid.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct MetadataValueReply {
  static constexpr size_t NameCapacity = 128;
  static constexpr size_t ValueCapacity = 1024;

  char Name[NameCapacity] = {};
  char Value[ValueCapacity] = {};
  QorDataStructs::Uuid CallerId{};
};
#pragma pack(pop)

static_assert(sizeof(MetadataValueReply) == 1168);
static_assert(offsetof(MetadataValueReply, Value) == 128);
static_assert(offsetof(MetadataValueReply, CallerId) == 1152);

}  // namespace QorRemoteCommon::OverNetworkStructures
