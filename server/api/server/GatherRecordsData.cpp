#include "server/api/server/GatherRecordsData.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace QorServer {

namespace {

[[noreturn]] void Refuse(const std::string& text) {
  throw QorMisc::QorException(QorDataStructs::QorInvalidParameter, text);
}

// Zeroes the bytes of `gathered` that no descriptor's target range covers, so
// that no old heap content reaches a stored record. Descriptors come in
// target order as a rule; others are sorted first (one allocation per call).
void ZeroUncovered(uint8_t* gathered, uint64_t total, const QorDataStructs::RecordDataDescriptor* descriptors,
                   uint64_t count) {
  auto zeroGaps = [&](auto begin, auto end, auto offsetOf, auto sizeOf) {
    uint64_t covered = 0;
    for (auto it = begin; it != end; ++it) {
      const uint64_t offset = offsetOf(*it);
      const uint64_t size = sizeOf(*it);
      if (size == 0) continue;
      if (offset > covered) std::memset(gathered + covered, 0, offset - covered);
      covered = std::max(covered, offset + size);
    }
    if (total > covered) std::memset(gathered + covered, 0, total - covered);
  };
  bool ordered = true;
  for (uint64_t i = 1; i < count && ordered; ++i) ordered = descriptors[i - 1].TargetOffset <= descriptors[i].TargetOffset;
  if (ordered) {
    zeroGaps(descriptors, descriptors + count, [](const auto& d) { return uint64_t{d.TargetOffset}; },
             [](const auto& d) { return uint64_t{d.Size}; });
    return;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(count);
  for (uint64_t i = 0; i < count; ++i) ranges.emplace_back(descriptors[i].TargetOffset, descriptors[i].Size);
  std::sort(ranges.begin(), ranges.end());
  zeroGaps(ranges.begin(), ranges.end(), [](const auto& r) { return r.first; }, [](const auto& r) { return r.second; });
}

}  // namespace

template <typename T>
QorMisc::OwnedOrBorrowedBytes GatherRecordsData(const uint8_t* data,
                                                const QorDataStructs::RecordDataDescriptor* descriptors,
                                                const T* records, uint64_t count, uint64_t dedupedDataSize) {
  // Without the records their sizes are unknown: nothing can be checked.
  if (records == nullptr && count != 0) {
    Refuse(QorMisc::FormatString("The metadata of %llu records to write is missing", count));
  }
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) total += records[i].DataSize;
  const uint64_t available = data == nullptr ? 0 : dedupedDataSize;
  if (descriptors == nullptr) {
    // The write path reads every record's bytes from the caller's buffer and
    // is never told its size: a buffer short of them is refused here, before
    // a byte past it is read.
    if (total > available) {
      Refuse(QorMisc::FormatString("Records data of %llu bytes does not fit a data buffer of %llu bytes", total,
                                   available));
    }
    return QorMisc::OwnedOrBorrowedBytes::Borrow(data, available);
  }

  if (total > std::numeric_limits<uint32_t>::max()) {
    Refuse(QorMisc::FormatString("Records data of %llu bytes does not fit in 32 bits", total));
  }
  // Contiguous only where the buffer is there: without one, the descriptors'
  // checks below refuse records with data.
  if (total == dedupedDataSize && total <= available) return QorMisc::OwnedOrBorrowedBytes::Borrow(data, available);

  for (uint64_t i = 0; i < count; ++i) {
    const QorDataStructs::RecordDataDescriptor descriptor = descriptors[i];
    const uint64_t recordSize = records[i].DataSize;
    if (descriptor.Size != recordSize || uint64_t{descriptor.SourceOffset} + descriptor.Size > available ||
        uint64_t{descriptor.TargetOffset} + descriptor.Size > total) {
      Refuse(QorMisc::FormatString(
          "Record data descriptor %llu (source offset %u, target offset %u, size %u) does not fit a record of %llu "
          "bytes, a data buffer of %llu bytes and gathered data of %llu bytes",
          i, descriptor.SourceOffset, descriptor.TargetOffset, descriptor.Size, recordSize, available, total));
    }
  }

  // Not zeroed as a whole: the descriptors normally cover every byte, and only
  // the gaps they leave are zeroed below.
  auto gathered = QorMisc::OwnedOrBorrowedBytes::AllocateUninitialized(total);
  for (uint64_t i = 0; i < count; ++i) {
    const QorDataStructs::RecordDataDescriptor descriptor = descriptors[i];
    if (descriptor.Size != 0) {
      std::memcpy(gathered.Data() + descriptor.TargetOffset, data + descriptor.SourceOffset, descriptor.Size);
    }
  }
  ZeroUncovered(gathered.Data(), total, descriptors, count);
  return gathered;
}

template QorMisc::OwnedOrBorrowedBytes GatherRecordsData<QorDataStructs::QorRecordMetadata>(
    const uint8_t*, const QorDataStructs::RecordDataDescriptor*, const QorDataStructs::QorRecordMetadata*, uint64_t,
    uint64_t);
template QorMisc::OwnedOrBorrowedBytes GatherRecordsData<QorDataStructs::QorUglyRecordMetadata>(
    const uint8_t*, const QorDataStructs::RecordDataDescriptor*, const QorDataStructs::QorUglyRecordMetadata*,
    uint64_t, uint64_t);

}  // namespace QorServer
