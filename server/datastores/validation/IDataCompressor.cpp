#include "server/datastores/validation/IDataCompressor.h"

#include "server/foundation/errors/QorException.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace QorCore {

void IDataCompressor::CheckRoom(uint64_t count, uint32_t recordSize, uint64_t dataRoom) {
  // A count the library refuses anyway must not wrap the product.
  if (count > std::numeric_limits<uint32_t>::max()) throw QorMisc::ArgumentException("count");
  if (dataRoom < count * recordSize) throw QorMisc::ArgumentException("dataOut");
}

uint64_t IDataCompressor::ProcessRecordsForWriteInto(const uint8_t* records, uint64_t count, uint32_t recordSize,
                                                     uint32_t processingFlags, const void* key, uint8_t* dataOut,
                                                     uint64_t dataRoom,
                                                     std::vector<QorDataStructs::QorRecordMetadata>& metadataOut,
                                                     std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const {
  CheckRoom(count, recordSize, dataRoom);
  std::vector<uint8_t> data;
  ProcessRecordsForWrite(records, count, recordSize, processingFlags, key, data, metadataOut, errorsOut);
  if (data.size() > dataRoom) throw std::logic_error("stored records larger than their batch");
  if (!data.empty()) std::memcpy(dataOut, data.data(), data.size());
  return data.size();
}

void IDataCompressor::ProcessRecordsForReadInto(const uint8_t* processedData,
                                                const std::vector<QorDataStructs::QorRecordMetadata>& metadataIn,
                                                std::vector<QorDataStructs::QorRecordMetadata>& metadataCopy,
                                                uint64_t count, uint32_t recordSize, const void* key,
                                                uint8_t* dataOut, uint64_t dataRoom,
                                                std::vector<QorDataStructs::QorErrorCodes>& errorsOut) const {
  CheckRoom(count, recordSize, dataRoom);
  std::vector<uint8_t> data;
  ProcessRecordsForRead(processedData, metadataIn, metadataCopy, count, recordSize, key, data, errorsOut);
  if (data.size() != count * recordSize) throw std::logic_error("restored records not the size of their batch");
  if (!data.empty()) std::memcpy(dataOut, data.data(), data.size());
}

}  // namespace QorCore
