#pragma once
// Where one record's data lies in a caller's write buffer and where it belongs
// in the contiguous form the write pipeline reads. The same 12 bytes travel in
// the remoting protocol's raw-record write requests, after the record metadata
// array.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct RecordDataDescriptor {
  uint32_t SourceOffset = 0;
  uint32_t TargetOffset = 0;
  uint32_t Size = 0;

  bool operator==(const RecordDataDescriptor&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(RecordDataDescriptor) == 12);
static_assert(offsetof(RecordDataDescriptor, TargetOffset) == 4);
static_assert(offsetof(RecordDataDescriptor, Size) == 8);

}  // namespace QorDataStructs

typedef QorDataStructs::RecordDataDescriptor QorRecordDataDescriptor;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorRecordDataDescriptor {
  uint32_t SourceOffset;
  uint32_t TargetOffset;
  uint32_t Size;
} QorRecordDataDescriptor;
#pragma pack(pop)
_Static_assert(sizeof(QorRecordDataDescriptor) == 12, "QorRecordDataDescriptor");
#endif
