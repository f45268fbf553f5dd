#pragma once
// The checks the remote connection's operations share when they read a reply
// payload (see ReplyReader). Each failed check is a RemotingException 52.
//
// Stateless; any thread.

#include "clients/remote/ReplyReader.h"
#include "qor/QorErrorCodes.h"

#include <cstdint>
#include <vector>

namespace QorRemoteClientCommon {

// A fixed-size reply: true when it carries exactly `size` bytes, false when a
// failed call carries none; any other size is refused.
bool HasFixedPayload(const ReplyReader& reader, uint64_t size);

// A reply whose `size` bytes go to `out` only when the call succeeded: then it
// must carry exactly that many (else refused with `condition`); a failed
// call's payload, of that size or none, is dropped and `out` left alone.
void ReceiveOnSuccess(ReplyReader& reader, void* out, uint64_t size, const char* condition);

// The 62-byte IoRequestHeader that opens a record reply; its RecordsCount must
// be the request's `count`.
void ReceiveRecordsHeader(ReplyReader& reader, uint64_t count);

// The per-record codes of a failed call whose reply carried none: every
// record fails with the call's status.
void FillCodes(std::vector<QorDataStructs::QorErrorCodes>& codes, uint64_t count, uint64_t status);

}  // namespace QorRemoteClientCommon
