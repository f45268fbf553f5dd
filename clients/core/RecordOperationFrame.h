#pragma once
// The common shape of the asynchronous record slots: check, shortcut, look
// up, post; and on a pool thread run, complete, call back.
//
// PostRecordOperation, on the calling thread, in this order:
// 1. a null aggregate or per-record pointer, or `ArgumentsValid` false:
//    InvalidParameter (0x200000000), nothing else;
// 2. no worker pool (before qor_initialize, after qor_shutdown), or no
//    record processor when `NeedsProcessor`: InvalidOperation
//    (0x1000000000000000), nothing posted, no callback;
// 3. count 0: the callback at once on this thread, 0, the aggregate untouched;
// 4. `LooksUpInstance` and no descriptor for the id: 0x800000, no callback;
// 5. posts the task and returns 0.
//
// The task runs the operation and ends with CompleteOperation with the
// operation's code, whatever happens: an exception out of the operation
// becomes its code by the common rule (server/foundation/errors/
// ErrorCodeOf.h: a QorException its own, AssertionFailedException 76
// included, std::bad_alloc 122, a failed memory mapping 123, another
// std::exception 10, anything else 9), so every posted task calls the
// callback exactly once.
//
// Thread safety: any thread. The host's arrays and context must stay valid
// until the callback has run.

#include "clients/core/CoreClientState.h"
#include "clients/core/DescriptorRegistry.h"
#include "qor/ICoreClient.h"
#include "platform/dataprocessor/DataProcessorApi.h"

#include <cstdint>
#include <functional>

namespace QorCoreClient {

struct RecordSlotCall {
  uint8_t InstanceId = 0;
  uint32_t Count = 0;
  // False when a pointer the slot needs (besides the two status arrays) is
  // null or a size is 0.
  bool ArgumentsValid = true;
  bool NeedsProcessor = false;
  // Slot 13 reports an unknown id through its callback instead: its
  // operation's code 0x800000 (no descriptor) then reaches every record and
  // the aggregate as the host status 0x800000 itself.
  bool LooksUpInstance = true;
  QorHostCompletionCallback Callback = nullptr;
  void* Context = nullptr;
  uint64_t* Aggregate = nullptr;
  uint64_t* Statuses = nullptr;
};

// Runs on a pool thread with the descriptor the slot found (null when it did
// not look) and the record processor (null unless one exists). Writes its
// per-record error codes into the statuses and returns its QorErrorCodes
// value.
using RecordOperation = std::function<uint64_t(const DescriptorPtr& posted, const QorDataProcessor* processor)>;

uint64_t PostRecordOperation(CoreClientState& state, const RecordSlotCall& call, RecordOperation operation);

// The code of `operation`, or of the exception it throws (as above).
uint64_t ErrorCodeOfCall(const std::function<uint64_t()>& operation) noexcept;

}  // namespace QorCoreClient
