#include "server/pipeline/reading/ReadRequestBuilder.h"

#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/errors/Assert.h"

#include <algorithm>

namespace QorCore {

template <typename T>
RecordsDataReadRequest<T> ReadRequestBuilder::BuildRecordsDataReadRequest(
    const std::vector<RecordToRead<T>>& readList) const {
  if (readList.empty()) QorMisc::FailAssertion(QOR_FUNCTION_NAME, "false");

  std::vector<RecordToRead<T>> sorted = readList;
  std::sort(sorted.begin(), sorted.end(), [](const RecordToRead<T>& a, const RecordToRead<T>& b) {
    return static_cast<uint32_t>(a.Entry->DataOffset) < static_cast<uint32_t>(b.Entry->DataOffset);
  });

  RecordsDataReadRequest<T> result;
  RangeRead<T> range;
  uint64_t running = 0;
  for (RecordToRead<T> record : sorted) {
    const uint32_t offset = record.Entry->DataOffset;
    const uint32_t size = record.Entry->DataSize;
    if (range.Size == 0) {
      range.Offset = offset;
      range.Size = size;
      record.BufferOffset = 0;
      range.Records.push_back(record);
      running += size;
    } else if (offset == static_cast<uint32_t>(range.Records.back().Entry->DataOffset)) {
      record.BufferOffset = range.Records.back().BufferOffset;
      range.Records.push_back(record);
    } else if (offset == static_cast<uint32_t>(range.Offset + range.Size)) {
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
  if (range.Size != 0) result.push_back(range);
  return result;
}

template RecordsDataReadRequest<QorDataStructs::QorRecordRawMetadata>
ReadRequestBuilder::BuildRecordsDataReadRequest(
    const std::vector<RecordToRead<QorDataStructs::QorRecordRawMetadata>>& readList) const;
template RecordsDataReadRequest<QorDataStructs::QorUglyRecordRawMetadata>
ReadRequestBuilder::BuildRecordsDataReadRequest(
    const std::vector<RecordToRead<QorDataStructs::QorUglyRecordRawMetadata>>& readList) const;

}  // namespace QorCore
