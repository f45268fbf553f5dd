#pragma once
// The read of qor_read_records: the stored records read raw from the server,
// then decrypted and decompressed by the record processor into the host's
// buffer of count x record-size bytes.
//
// Per record, at its own index of the host's buffer and status array:
// - an id that cannot name a record (below 2^52, or its low 52 bits zero):
//   record-size zero bytes, code 0; it is not sent;
// - a record the server could not read: zero bytes and the read's code (52
//   QorRemotingInvalidResponse for 5, which no read answers and the host
//   would take for success);
// - a record read: its plain bytes and the processor's result as an error
//   code (ErrorCodeFromProcessorResult); a record whose stored bytes would
//   lie outside what the server returned gets zeros and 2
//   QorRecordCorrupted.
// Returns the completion code: 0, or the code of a failed read as a whole
// (0x800000, unmapped by the frame, when the id has no descriptor, also when
// no id would have been sent).
//
// The stored bytes land in a scratch buffer of the pool's, and restoring is
// cut into parts shared with idle workers (PartitionedWork.h).
//
// Thread safety: any thread; the read runs on the id's current descriptor
// under a read hold of the registry (ExecuteWithReconnect).

#include "clients/core/DescriptorRegistry.h"
#include "clients/core/ProcessingRuntime.h"
#include "clients/core/ScratchBufferPool.h"
#include "platform/dataprocessor/DataProcessorApi.h"

#include <cstdint>

namespace QorCoreClient {

struct ReadBatch {
  uint8_t InstanceId = 0;
  uint8_t* Data = nullptr;
  const uint64_t* RecordIds = nullptr;
  uint64_t* Statuses = nullptr;
  uint32_t RecordSize = 0;
  uint32_t Count = 0;
  const QorCryptoContext* Crypto = nullptr;
};

class RecordReadPipeline {
 public:
  RecordReadPipeline(DescriptorRegistry& registry, ProcessingRuntime& runtime, ScratchBufferPool& buffers,
                     const QorDataProcessor* processor)
      : registry_(registry), runtime_(runtime), buffers_(buffers), processor_(processor) {}

  uint64_t Read(const ReadBatch& batch) const;

  static bool IsReadable(uint64_t recordId);

 private:
  DescriptorRegistry& registry_;
  ProcessingRuntime& runtime_;
  ScratchBufferPool& buffers_;
  const QorDataProcessor* processor_;
};

}  // namespace QorCoreClient
