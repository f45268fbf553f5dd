#pragma once
// One request/response exchange of the remote connection: borrows a socket of
// the session from the process-wide transport (waiting while all are lent),
// sends the request, reads the reply with a ReplyReader and gives the socket
// back. The reply's PayloadSize is held to `maximumPayload`, the most the
// operation can legitimately answer, before any of it is read; `parse` reads
// the payload, and the whole payload must have been read when it returns.
// Returns the reply's status.
//
// Errors: everything the borrow, the send, the reader or `parse` throws
// propagates; the socket then goes back as unusable and the session drops it
// (a session without sockets fails later borrows at once).
//
// Thread safety: any thread; each exchange has a socket of its own.

#include "clients/remote/ReplyReader.h"
#include "clients/remote/RequestBuilder.h"
#include "server/remoting/client/RemoteClient.h"

#include <cstdint>
#include <memory>

namespace QorRemoteClientCommon {

template <typename Parse>
uint64_t RemoteExchange(const RequestBuilder& request, uint64_t maximumPayload, Parse&& parse) {
  const std::shared_ptr<QorRemoteCommon::Remoting::RemoteContext> context =
      QorRemoteCommon::Remoting::RemoteClient::GetRemoteContext(request.GetSessionId());
  try {
    context->SendRequest(request.Request());
    ReplyReader reader(*context, request.Operation());
    ReplyReader::Require(reader.PayloadSize() <= maximumPayload, "responseHeader->PayloadSize <= maximumPayload");
    parse(reader);
    reader.Finish();
    return reader.Status();
  } catch (...) {
    context->MarkUnusable();
    throw;
  }
}

// An exchange whose reply carries no payload.
inline uint64_t RemoteExchange(const RequestBuilder& request) {
  return RemoteExchange(request, 0, [](ReplyReader&) {});
}

}  // namespace QorRemoteClientCommon
