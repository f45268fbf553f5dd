#pragma once
// The thread count of every execution queue. A value of this type always holds
// all eleven queue types: it starts from the defaults, and configuration text
// can only overwrite sizes.
//
// A plain value: copyable, no locking.

#include "server/foundation/concurrency/ExecutionQueueType.h"
#include "server/foundation/errors/QorException.h"

#include <cstdint>
#include <unordered_map>

namespace QorMisc {

class ExecutionQueueSizesConfig {
 public:
  using SizeMap = std::unordered_map<ExecutionQueueType, uint32_t>;

  // The default sizes: DataProcessing 1, DataReadingMain 16, DataReadingDsIo 80,
  // DedupeCache 8, DataWriting 32, InlineLogProcessingMain 16,
  // InlineLogProcessingDsIo 80, WriteRefCountLogs 80, MigrateDedupeCacheMain 1,
  // SimpleFileIo 8, DedupedFileIo 8 (one worker would make every client's
  // deduped-file writes wait for each other's).
  ExecutionQueueSizesConfig();

  // The process-wide defaults, built once; configuration objects copy them.
  static const ExecutionQueueSizesConfig& Defaults();

  // Throws ArgumentException (code 8) for a type outside 0..10.
  uint32_t GetSize(ExecutionQueueType type) const;
  void SetSize(ExecutionQueueType type, uint32_t size);
  const SizeMap& GetSizes() const { return _sizes; }

  bool operator==(const ExecutionQueueSizesConfig&) const = default;

 private:
  SizeMap _sizes;
};

}  // namespace QorMisc
