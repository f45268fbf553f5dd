/*
 * Runs the sends and receives on a borrowed socket through one wrapper that records a failure
 * before rethrowing it; the destructor then reports that record to the session along with the
 * socket. A reply is read either in two calls, header and then payload into a vector, or in one
 * call into blocks the caller prepared. usable_ only ever goes from true to false, so a later
 * success cannot undo an earlier failure.
 */
#include "server/remoting/client/RemoteContext.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/remoting/client/RemotingException.h"

#include <utility>

namespace QorRemoteCommon::Remoting {

using OverNetworkStructures::NonOwningDataBuffer;
using OverNetworkStructures::ResponseHeaderCommon;

RemoteContext::RemoteContext(SocketHandle socket, ReturnCallback returnCallback)
    : socket_(socket), returnCallback_(std::move(returnCallback)) {}

RemoteContext::~RemoteContext() {
  if (returnCallback_) {
    // The session's bookkeeping does not throw; a destructor must not either.
    try {
      returnCallback_(socket_, usable_);
    } catch (...) {
    }
    returnCallback_ = nullptr;
  }
}

// The catch-all matters: a failed assertion or a failed allocation in the middle of a reply leaves
// unread bytes behind just as a socket error does.
template <typename Operation>
void RemoteContext::Guarded(Operation&& operation) {
  try {
    operation();
  } catch (...) {
    usable_ = false;
    throw;
  }
}

void RemoteContext::SendRequest(const std::vector<uint8_t>& request) {
  Guarded([&] { SendExactly(socket_, request.data(), request.size()); });
}

void RemoteContext::SendRequest(const NonOwningDataBuffer& request) {
  Guarded([&] { SendExactly(socket_, request); });
}

void RemoteContext::ReadReponseHeader(ResponseHeaderCommon& responseHeader) {
  Guarded([&] {
    ReceiveExactly(socket_, &responseHeader, sizeof(responseHeader));
    QOR_ASSERT(responseHeader.ResponseHeader.IsCorrect() && "Response header should have correct signature");
  });
}

void RemoteContext::ReadResponsePayload(const ResponseHeaderCommon& header, std::vector<uint8_t>& out,
                                        uint64_t maximumPayloadSize) {
  const uint64_t payloadSize = header.PayloadSize;
  if (payloadSize == 0) return;
  Guarded([&] {
    // Checked inside Guarded because the refused payload is still unread in the stream, so the
    // socket must not be lent again. With a maximum of 100, a size of 100 passes and 101 throws.
    if (payloadSize > maximumPayloadSize) {
      throw RemotingException(QorDataStructs::QorRemotingInvalidResponse,
                              QorMisc::FormatString("Response payload of %d bytes is larger than the %d bytes expected",
                                                    payloadSize, maximumPayloadSize));
    }
    out.resize(static_cast<size_t>(payloadSize));
    ReceiveExactly(socket_, out.data(), out.size());
  });
}

void RemoteContext::ReadResponse(NonOwningDataBuffer& responseBuffer) {
  Guarded([&] {
    constexpr size_t headerSize = sizeof(ResponseHeaderCommon);
    QOR_ASSERT(responseBuffer.AvailableLength() >= headerSize);
    ReceiveExactly(socket_, responseBuffer, headerSize);
    const ResponseHeaderCommon* header = responseBuffer.At<ResponseHeaderCommon>(0);
    QOR_ASSERT(header != nullptr);
    // With 149 bytes prepared and a 49-byte header, a payload of 100 bytes fits and one of 101
    // fails here.
    QOR_ASSERT(responseBuffer.AvailableLength() >= header->PayloadSize);
    ReceiveExactly(socket_, responseBuffer, static_cast<size_t>(header->PayloadSize));
  });
}

}  // namespace QorRemoteCommon::Remoting
