#pragma once
// The common fields of the data processing service's work items (queue
// "DataProcessing"). Record data are borrowed from the caller; the 32-byte
// encryption key is copied (all zero: no encryption).
//
// RecordsProcessingRequest: plain records (count records of RecordSize bytes,
// back to back) and the processing flags (0x2 selects LZO, 0x8 zstd; LZO wins
// when both are set; neither: no compression).
// ProcessedRecordsRequest: stored records as ProcessRecordsForWrite packed
// them, with their metadata, which the item owns.

#include "qor/QorRecordMetadata.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::ExecutionQueueItems {

using EncryptionKey = std::array<uint8_t, 32>;

class RecordsProcessingRequest : public QorMisc::ExecutionQueueItem, public DataProcessingServiceItem {
 public:
  RecordsProcessingRequest(const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t processingFlags,
                           const EncryptionKey& key)
      : Records(records), Count(count), RecordSize(recordSize), ProcessingFlags(processingFlags), Key(key) {}

  uint64_t ElementsCount() const override { return Count; }
  uint32_t ElementWeight() const override { return RecordSize; }

  const uint8_t* Records;
  uint64_t Count;
  uint32_t RecordSize;
  uint32_t ProcessingFlags;
  EncryptionKey Key;
};

class ProcessedRecordsRequest : public QorMisc::ExecutionQueueItem, public DataProcessingServiceItem {
 public:
  ProcessedRecordsRequest(const uint8_t* processedData, std::vector<QorDataStructs::QorRecordMetadata> metadata,
                          uint64_t count, uint32_t recordSize, const EncryptionKey& key)
      : ProcessedData(processedData), Metadata(std::move(metadata)), Count(count), RecordSize(recordSize), Key(key) {}

  uint64_t ElementsCount() const override { return Count; }
  uint32_t ElementWeight() const override { return RecordSize; }

  const uint8_t* ProcessedData;
  std::vector<QorDataStructs::QorRecordMetadata> Metadata;
  uint64_t Count;
  uint32_t RecordSize;
  EncryptionKey Key;
};

}  // namespace QorCore::ExecutionQueueItems
