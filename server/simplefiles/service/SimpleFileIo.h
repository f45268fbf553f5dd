#pragma once
// Reads and writes of simple files (types 20 and 21, queue "SimpleFileIo",
// which is declared over SimpleFileIo and SimpleFileIoResult). The buffer is
// borrowed from the caller: the destination of a read, the source of a write.
//
// A plain request (no chunks) transfers ByteCount bytes at Offset. A chunked
// request transfers its chunks in list order, one after another in the
// buffer; its Offset, ByteCount and SeekOrigin are 0 and it counts no
// elements.

#include "qor/SimpleFileChunk.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/simplefiles/service/SimpleFilePath.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::ExecutionQueueItems {

// The marker of queue 9 "SimpleFileIo": the base of every item and result of
// the simple file service.
class SimpleFileServiceItem {
 public:
  virtual ~SimpleFileServiceItem() = default;
};

class SimpleFileIo : public SimpleFileServiceItem, public QorMisc::ExecutionQueueItem {
 public:
  SimpleFileIo(void* buffer, uint64_t offset, uint32_t byteCount, const SimpleFilePath& path, uint32_t seekOrigin,
               std::vector<SimpleFileChunk> chunks)
      : Buffer(buffer),
        Offset(offset),
        ByteCount(byteCount),
        Path(path),
        SeekOrigin(seekOrigin),
        Chunks(std::move(chunks)) {}

  // The bytes of a plain request; 0 for a chunked one.
  uint64_t ElementsCount() const override { return ByteCount; }
  uint32_t ElementWeight() const override { return 1; }

  bool IsChunked() const { return !Chunks.empty(); }

  void* Buffer;
  uint64_t Offset;
  uint32_t ByteCount;
  SimpleFilePath Path;
  uint32_t SeekOrigin;
  std::vector<SimpleFileChunk> Chunks;
};

class SimpleFileRead : public SimpleFileIo {
 public:
  using SimpleFileIo::SimpleFileIo;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::SimpleFileRead); }
};

class SimpleFileWrite : public SimpleFileIo {
 public:
  using SimpleFileIo::SimpleFileIo;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::SimpleFileWrite); }
};

class SimpleFileIoResult : public SimpleFileServiceItem {
 public:
  explicit SimpleFileIoResult(QorDataStructs::QorErrorCodes outcome = QorDataStructs::QorNoError)
      : Outcome(outcome) {}

  QorDataStructs::QorErrorCodes Outcome;
};

}  // namespace QorCore::ExecutionQueueItems
