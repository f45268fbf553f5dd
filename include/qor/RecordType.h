#pragma once
// The record-type byte that record ids, datastore ids and datastore metadata
// carry. As flags (datastore ids, record ids) a kind is tested by its own bit;
// as a metadata record type the value is exactly 1 or 2.

#include <cstdint>

namespace QorDataStructs {

enum RecordTypeFlags : uint8_t {
  NormalRecordType = 1,
  UglyRecordType = 2,
};

}  // namespace QorDataStructs
