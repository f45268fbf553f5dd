#include "clients/core/RecordReadPipeline.h"

#include "clients/core/HostStatusConversion.h"
#include "clients/core/PartitionedWork.h"
#include "clients/core/ReconnectingCall.h"
#include "qor/ApiClientExports.h"
#include "qor/QorErrorCodes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace QorCoreClient {

namespace {

constexpr uint64_t kReadIdLowBits = (uint64_t{1} << 52) - 1;

}  // namespace

bool RecordReadPipeline::IsReadable(uint64_t recordId) {
  return recordId >= (uint64_t{1} << 52) && (recordId & kReadIdLowBits) != 0;
}

uint64_t RecordReadPipeline::Read(const ReadBatch& batch) const {
  const uint32_t count = batch.Count;
  const size_t recordSize = batch.RecordSize;
  std::vector<QorDataStructs::QorRecordId> readIds;
  readIds.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (IsReadable(batch.RecordIds[i])) readIds.push_back(QorDataStructs::QorRecordId{batch.RecordIds[i]});
  }
  const size_t r = readIds.size();

  const ScratchBufferPool::Buffer stored = buffers_.Take(r * recordSize);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(r);
  std::vector<uint64_t> readCodes(r, QorDataStructs::QorNoError);
  int32_t dataLength = 0;
  if (r != 0) {
    const uint64_t code = ExecuteWithReconnect(registry_, batch.InstanceId, [&](const QorConnectioneDescriptor& d) {
      return ReadRawRecords(d.StorageApi, &d.ClientId, static_cast<int32_t>(batch.RecordSize), static_cast<int32_t>(r),
                            readIds.data(), stored.Data(), metadata.data(), &dataLength, readCodes.data());
    });
    if (code != QorDataStructs::QorNoError) return code;
  } else {
    // Nothing to send, but an instance that does not exist still fails the
    // read rather than handing back zeros as its records.
    uint64_t status = 0;
    if (registry_.FindLocked(batch.InstanceId, status) == nullptr) return status;
  }

  // The server packs the bytes of the records it read, in order; what it
  // says about their sizes is checked against what it returned.
  const uint64_t available = std::min<uint64_t>(static_cast<uint64_t>(std::max(dataLength, 0)), r * recordSize);
  // offsets[j]: where readable record j's stored bytes begin.
  const std::vector<uint64_t> offsets = PlaceReadRecords(r, metadata.data(), available, readCodes.data());
  std::vector<QorDataStructs::QorRecordMetadata> readable;
  readable.reserve(offsets.size());
  for (size_t k = 0; k < r; ++k) {
    if (readCodes[k] == QorDataStructs::QorNoError) readable.push_back(metadata[k]);
  }
  const size_t m = readable.size();

  // Everything read and readable: the processor writes into the host's buffer.
  const bool direct = m == count;
  const ScratchBufferPool::Buffer plain = buffers_.Take(direct ? 0 : m * recordSize);
  uint8_t* target = direct ? batch.Data : plain.Data();
  std::vector<uint64_t> results(m, 0);
  const size_t parts = PartsForRecords(m, recordSize);
  RunPartitioned(
      parts,
      [&](size_t part) {
        const size_t first = PartBegin(m, part, parts);
        const size_t end = PartBegin(m, part + 1, parts);
        if (first != end &&
            DataProcessorProcessRecordsForRead(
                batch.Crypto, stored.Data() + offsets[first], target + first * recordSize, readable.data() + first,
                results.data() + first, static_cast<uint32_t>(end - first), batch.RecordSize, processor_) != 0) {
          std::fill(results.begin() + static_cast<std::ptrdiff_t>(first),
                    results.begin() + static_cast<std::ptrdiff_t>(end), uint64_t{1});
        }
      },
      [this](std::function<void()> helper) { return runtime_.PostHelper(std::move(helper)); });

  size_t k = 0;
  size_t j = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* slot = batch.Data + i * recordSize;
    if (!IsReadable(batch.RecordIds[i])) {
      std::memset(slot, 0, recordSize);
      batch.Statuses[i] = QorDataStructs::QorNoError;
      continue;
    }
    const uint64_t readCode = readCodes[k++];
    if (readCode != QorDataStructs::QorNoError) {
      std::memset(slot, 0, recordSize);
      // 5 means success to the host, yet answers matches and writes only: a
      // read answered so delivered nothing, which must not pass for zeros.
      batch.Statuses[i] =
          readCode == QorDataStructs::QorRecordInPendingCache ? QorDataStructs::QorRemotingInvalidResponse : readCode;
      continue;
    }
    if (!direct) std::memcpy(slot, plain.Data() + j * recordSize, recordSize);
    batch.Statuses[i] = ErrorCodeFromProcessorResult(results[j++]);
  }
  return QorDataStructs::QorNoError;
}

}  // namespace QorCoreClient
