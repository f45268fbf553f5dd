#include "server/api/server/GatherRecordsData.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <cstring>
#include <limits>
#include <memory>

namespace QorServer {

namespace {

[[noreturn]] void Refuse(const std::string& text) {
  throw QorMisc::QorException(QorDataStructs::QorInvalidParameter, text);
}

}  // namespace

template <typename T>
QorMisc::OwnedOrBorrowedBytes GatherRecordsData(const uint8_t* data,
                                                const QorDataStructs::RecordDataDescriptor* descriptors,
                                                const T* records, uint64_t count, uint64_t dedupedDataSize) {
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
  if (total == dedupedDataSize) return QorMisc::OwnedOrBorrowedBytes::Borrow(data, available);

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

  // Zero-filled: bytes that no descriptor covers must not carry old heap
  // content into stored records.
  auto gathered = QorMisc::OwnedOrBorrowedBytes::Allocate(total);
  for (uint64_t i = 0; i < count; ++i) {
    const QorDataStructs::RecordDataDescriptor descriptor = descriptors[i];
    if (descriptor.Size != 0) {
      std::memcpy(gathered.Data() + descriptor.TargetOffset, data + descriptor.SourceOffset, descriptor.Size);
    }
  }
  return gathered;
}

template QorMisc::OwnedOrBorrowedBytes GatherRecordsData<QorDataStructs::QorRecordMetadata>(
    const uint8_t*, const QorDataStructs::RecordDataDescriptor*, const QorDataStructs::QorRecordMetadata*, uint64_t,
    uint64_t);
template QorMisc::OwnedOrBorrowedBytes GatherRecordsData<QorDataStructs::QorUglyRecordMetadata>(
    const uint8_t*, const QorDataStructs::RecordDataDescriptor*, const QorDataStructs::QorUglyRecordMetadata*,
    uint64_t, uint64_t);

}  // namespace QorServer
