/*
 * Copies the statistics to and from raw bytes in the host's own layout and byte order, with no
 * field-by-field conversion.
 */
#include "server/foundation/stats/StatisticsFile.h"

#include <cstring>

namespace QorMisc {

std::array<uint8_t, StatisticsFile::Size> StatisticsFile::Encode() const {
  std::array<uint8_t, Size> bytes;
  std::memcpy(bytes.data(), this, Size);
  return bytes;
}

std::optional<StatisticsFile> StatisticsFile::Decode(const void* data, size_t size) {
  // The copy below reads Size bytes regardless, so a shorter buffer must be turned away first.
  if (size != Size) return std::nullopt;
  StatisticsFile file;
  std::memcpy(&file, data, Size);
  for (uint32_t i = 0; i < QueueStatisticsCount; ++i) {
    if (file.Block.Queues[i].Index != i) return std::nullopt;
  }
  for (uint32_t i = 0; i < OperationStatisticsCount; ++i) {
    if (file.Block.Operations[i].Index != i) return std::nullopt;
  }
  return file;
}

}  // namespace QorMisc
