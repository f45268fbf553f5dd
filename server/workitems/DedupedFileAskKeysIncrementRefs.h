#pragma once
// Matches record keys of a deduped file against the dedupe cache and adds
// references to the records found (type 24, queue "DedupedFileIo"); the file
// keeps the ids found under WriteId for the write that follows. Keys and chunk
// descriptors are borrowed. Its result is DedupedFileWriteResult.

#include "qor/DedupedFileTypes.h"
#include "qor/QorRecordKey.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/workitems/DedupedFileWrite.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>

namespace QorCore::ExecutionQueueItems {

class DedupedFileAskKeysIncrementRefs : public DedupedFileServiceItem, public QorMisc::ExecutionQueueItem {
 public:
  DedupedFileAskKeysIncrementRefs(const QorRemoteCommon::WriteSession& session,
                                  const QorDataStructs::QorRecordKey* recordKeys, int32_t refCountMode,
                                  uint64_t keysCount, uint64_t writeId, const QorDataStructs::DedupedFileHandle& file,
                                  uint64_t chunksCount, const QorDataStructs::ChunkDescriptor* chunks)
      : Session(session),
        RecordKeys(recordKeys),
        RefCountMode(refCountMode),
        KeysCount(keysCount),
        WriteId(writeId),
        File(file),
        ChunksCount(chunksCount),
        Chunks(chunks) {}

  uint64_t ElementsCount() const override { return KeysCount; }
  uint32_t ElementWeight() const override { return 48; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DedupedFileAskKeysIncrementRefs); }

  QorRemoteCommon::WriteSession Session;
  const QorDataStructs::QorRecordKey* RecordKeys;
  // 1 when ref-count logs are enabled, 2 otherwise.
  int32_t RefCountMode;
  uint64_t KeysCount;
  uint64_t WriteId;
  QorDataStructs::DedupedFileHandle File;
  uint64_t ChunksCount;
  const QorDataStructs::ChunkDescriptor* Chunks;
};

}  // namespace QorCore::ExecutionQueueItems
