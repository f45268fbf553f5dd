/*
 * Sorts a copy of the read list by data offset, then sweeps it once, growing one open range until
 * a record does not fit, which emits that range and opens the next. Sizes and offsets are read
 * through each record's entry pointer, so the entries must stay valid during the call.
 */
#include "server/pipeline/reading/ReadRequestBuilder.h"

#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/errors/Assert.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace QorCore {

template <typename T>
RecordsDataReadRequest<T> ReadRequestBuilder::BuildRecordsDataReadRequest(
    const std::vector<RecordToRead<T>>& readList) const {
  if (readList.empty()) QorMisc::FailAssertion(QOR_FUNCTION_NAME, "false");

  // Entries come from storage: sizes add up in 64 bits, so a range never
  // wraps around and every record's bytes stay inside its range.
  std::vector<RecordToRead<T>> sorted = readList;
  std::sort(sorted.begin(), sorted.end(), [](const RecordToRead<T>& a, const RecordToRead<T>& b) {
    const uint32_t aOffset = a.Entry->DataOffset;
    const uint32_t bOffset = b.Entry->DataOffset;
    if (aOffset != bOffset) return aOffset < bOffset;
    // With a range ending at 100, (100, 0) before (100, 50) lets both join it; the other order
    // would put the empty record behind the new end, 150, and split the range.
    return static_cast<uint32_t>(a.Entry->DataSize) < static_cast<uint32_t>(b.Entry->DataSize);
  });

  RecordsDataReadRequest<T> result;
  RangeRead<T> range;
  uint64_t running = 0;
  // Entries (offset, size) of (0, 10), (10, 20), (10, 20), (40, 5) give a range of 30 bytes with
  // buffer offsets 0, 10, 10 and one of 5 bytes at 40.
  for (RecordToRead<T> record : sorted) {
    const uint32_t offset = record.Entry->DataOffset;
    const uint32_t size = record.Entry->DataSize;
    const uint64_t rangeEnd = static_cast<uint64_t>(range.Offset) + range.Size;
    // Size 0 means no bytes are planned yet: empty records gathered so far stay, and the next
    // record resets the offset.
    if (range.Size == 0) {
      range.Offset = offset;
      range.Size = size;
      record.BufferOffset = 0;
      range.Records.push_back(record);
      running += size;
    } else if (offset == static_cast<uint32_t>(range.Records.back().Entry->DataOffset) &&
               size == static_cast<uint32_t>(range.Records.back().Entry->DataSize)) {
      record.BufferOffset = range.Records.back().BufferOffset;
      range.Records.push_back(record);
    } else if (offset == rangeEnd && static_cast<uint64_t>(range.Size) + size <= std::numeric_limits<uint32_t>::max()) {
      record.BufferOffset = running;
      range.Size += size;
      range.Records.push_back(record);
      running += size;
    } else {
      result.push_back(range);
      range.Records.clear();
      range.Offset = offset;
      range.Size = size;
      record.BufferOffset = 0;
      range.Records.push_back(record);
      running = size;
    }
  }
  // A final range without bytes is left out, and its records with it.
  if (range.Size != 0) result.push_back(range);
  return result;
}

// The template body is visible only here, so each entry kind needs its explicit instantiation.
template RecordsDataReadRequest<QorDataStructs::QorRecordRawMetadata> ReadRequestBuilder::BuildRecordsDataReadRequest(
    const std::vector<RecordToRead<QorDataStructs::QorRecordRawMetadata>>& readList) const;
template RecordsDataReadRequest<QorDataStructs::QorUglyRecordRawMetadata>
ReadRequestBuilder::BuildRecordsDataReadRequest(
    const std::vector<RecordToRead<QorDataStructs::QorUglyRecordRawMetadata>>& readList) const;

}  // namespace QorCore
