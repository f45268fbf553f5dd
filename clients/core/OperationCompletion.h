#pragma once
// The last step of every asynchronous record operation: per-record host
// statuses, the aggregate status and the host's completion callback.
//
// Any thread; the arrays are the host's and must be valid for `count`
// entries.

#include "qor/ICoreClient.h"

#include <cstdint>

namespace QorCoreClient {

// With errorCode 0: each statuses[i] (a per-record error code on entry)
// becomes its host status and *aggregate the OR of them. Otherwise every
// record and the aggregate take the host status of errorCode. *aggregate is
// 0 for count 0. Then calls callback(context) when a callback is given and
// returns the host status of errorCode.
uint64_t CompleteOperation(uint64_t errorCode, uint64_t* statuses, uint32_t count, uint64_t* aggregate,
                           QorHostCompletionCallback callback, void* context);

}  // namespace QorCoreClient
