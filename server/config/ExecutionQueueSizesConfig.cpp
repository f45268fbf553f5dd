/*
 * Keeps one thread count per queue type in a map that the constructor fills completely, so that
 * GetSize finds an entry for each valid type and SetSize only overwrites.
 */
#include "server/config/ExecutionQueueSizesConfig.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"

namespace QorMisc {

ExecutionQueueSizesConfig::ExecutionQueueSizesConfig() {
  _sizes[DataProcessing] = 1;
  _sizes[DataReadingMain] = 16;
  _sizes[DataReadingDsIo] = 80;
  _sizes[DedupeCache] = 8;
  _sizes[DataWriting] = 32;
  _sizes[InlineLogProcessingMain] = 16;
  _sizes[InlineLogProcessingDsIo] = 80;
  _sizes[WriteRefCountLogs] = 80;
  _sizes[MigrateDedupeCacheMain] = 1;
  _sizes[SimpleFileIo] = 8;
  _sizes[DedupedFileIo] = 8;
  // The map's size equals the number of distinct types set above, so a queue type added to the
  // count without a default here is caught.
  QOR_ASSERT(_sizes.size() == ExecutionQueuesCount && "Not all default values were set.");
}

const ExecutionQueueSizesConfig& ExecutionQueueSizesConfig::Defaults() {
  static const ExecutionQueueSizesConfig defaults;
  return defaults;
}

uint32_t ExecutionQueueSizesConfig::GetSize(ExecutionQueueType type) const {
  const auto found = _sizes.find(type);
  if (found == _sizes.end()) throw ArgumentException("type");
  return found->second;
}

void ExecutionQueueSizesConfig::SetSize(ExecutionQueueType type, uint32_t size) {
  // Checked before the map is touched, because operator[] would insert an unknown type as an extra
  // entry.
  if (static_cast<uint32_t>(type) >= ExecutionQueuesCount) throw ArgumentException("type");
  _sizes[type] = size;
}

}  // namespace QorMisc
