#pragma once
// The checks the remote connection's operations share when they read a reply
// payload (see ReplyReader). Each failed check is a RemotingException 52.
//
// Stateless; any thread.

#include "clients/remote/ReplyReader.h"
#include "qor/QorErrorCodes.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/remoting/client/RemotingErrorRules.h"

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

// Runs the exchange of a call with per-record codes (`codes` already holds
// `count` of them). When it throws (the connection broke, the reply was
// refused) the request may have been carried out, yet no reply says so:
// every record then fails with the code the call returns for the failure,
// instead of keeping whatever the codes held, and the exception goes on.
template <typename Exchange>
uint64_t ExchangeFailingEveryRecord(std::vector<QorDataStructs::QorErrorCodes>& codes, uint64_t count,
                                    Exchange&& exchange) {
  try {
    return exchange();
  } catch (...) {
    FillCodes(codes, count, QorMisc::ClassifyCurrentFailure(QorRemoteCommon::Remoting::ClientBoundaryRules()).Code);
    throw;
  }
}

}  // namespace QorRemoteClientCommon
