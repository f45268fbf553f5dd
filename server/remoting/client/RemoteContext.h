#pragma once
// One socket lent by a session for one exchange: send a request, read its
// whole reply, let the context go. Destroying the context gives the socket
// back to its session.
//
// A failed operation (send or receive error, a response header with a wrong
// signature, a reply larger than the caller prepared or allows) leaves the
// stream out of step: the context then gives its socket back as unusable, and
// the session closes and drops it instead of lending it again. Every such
// failure is thrown to the caller: RemotingException (code 50) for socket
// errors, NotVeryCriticalRemotingException for receive failures,
// AssertionFailedException for a bad signature or a reply that does not fit
// the prepared buffer, RemotingException 52 for a payload above the caller's
// maximum.
//
// Thread safety: one thread at a time; the context belongs to its borrower.

#include "server/remoting/client/ExactTransfer.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace QorRemoteCommon::Remoting {

class RemoteContext {
 public:
  // Gives the socket back; `usable` is false after a failed operation.
  using ReturnCallback = std::function<void(SocketHandle socket, bool usable)>;

  RemoteContext(SocketHandle socket, ReturnCallback returnCallback);
  ~RemoteContext();
  RemoteContext(const RemoteContext&) = delete;
  RemoteContext& operator=(const RemoteContext&) = delete;

  SocketHandle GetSocket() const { return socket_; }
  // False once an operation failed.
  bool IsUsable() const { return usable_; }
  // For a caller whose own checks find the stream out of step (a reply it
  // refuses, a payload it did not read): the socket goes back as unusable.
  void MarkUnusable() { usable_ = false; }

  // A request built as one byte vector.
  void SendRequest(const std::vector<uint8_t>& request);
  // Every block of the buffer, whatever its cursor.
  void SendRequest(const OverNetworkStructures::NonOwningDataBuffer& request);

  // Receives the 49-byte header and checks its signature.
  void ReadReponseHeader(OverNetworkStructures::ResponseHeaderCommon& responseHeader);
  // Receives the header's PayloadSize bytes into `out` (resized to fit); a
  // payload of 0 bytes leaves `out` untouched. A PayloadSize above
  // `maximumPayloadSize` is refused (RemotingException 52) before anything
  // is allocated or received.
  void ReadResponsePayload(const OverNetworkStructures::ResponseHeaderCommon& header, std::vector<uint8_t>& out,
                           uint64_t maximumPayloadSize);
  // Receives a header and its payload into the blocks the caller pushed: a
  // ResponseHeaderCommon first, then room for the expected reply. A payload
  // that does not fit fails the assertion before any of it is read. A
  // shorter one (a header-only error answer, say) is no failure: it fills
  // only its own bytes and leaves the rest of the blocks as they were, so the
  // caller uses the reply only when the header's PayloadSize is its full
  // size. Checks neither the signature nor the header's fields: the caller
  // does.
  void ReadResponse(OverNetworkStructures::NonOwningDataBuffer& responseBuffer);

 private:
  // Runs one operation; a failure marks the socket unusable and propagates.
  template <typename Operation>
  void Guarded(Operation&& operation);

  SocketHandle socket_;
  ReturnCallback returnCallback_;
  bool usable_ = true;
};

}  // namespace QorRemoteCommon::Remoting
