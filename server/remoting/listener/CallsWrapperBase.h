#pragma once
// The common base of every dispatcher: the checks and transfers that each
// request goes through before and after its operation.
//
// A dispatcher's HandleRemoteCall first runs the base step with the payload
// rule of the request's operation: the payload is received whole (kept) or
// read and thrown away (drained), never past what the rule allows. A payload
// larger than the rule's maximum is drained through a fixed 64 KiB buffer and
// refused with RemotingException 51 carrying the rule's message, so a peer
// can make the server allocate at most what the operation may need, and the
// socket stays in step for the next request.
//
// Receiving: a receive of 0 bytes is a closed connection, and no bytes for
// the stall timeout (60 s) is a lost one; both, like any socket error, throw
// NotVeryCriticalRemotingException (code 50, logged with "Failed to read
// payload for operation: %d"), after which the listener ends the socket.
// Waiting is done in poll(), so no io thread spins on a silent peer.
//
// Between requests a socket's payload vector keeps at most KeptPayloadCapacity
// bytes: a larger one is freed when its request ends (LargePayloadRelease).
//
// Errors: as above; VerifyRequest throws RemotingException 51 with exactly its
// message; WriteResponse logs "Failed to write response" and rethrows the
// send's RemotingException (code 50).
//
// Thread safety: no state besides the stall timeout; each call works on its
// own socket context, one request per socket at a time (see ICallsWrapper).

#include "qor/Uuid.h"
#include "server/remoting/listener/ICallsWrapper.h"
#include "server/remoting/listener/OpenSocketContext.h"
#include "server/remoting/listener/PayloadBytes.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace QorRemoteServer::CallsWrapper {

// How the payload of one operation is received.
struct PayloadRule {
  // Payloads above this many bytes are drained and refused.
  uint64_t MaximumSize = 0;
  // The text of that refusal (and of the operation's own size checks).
  const char* RefusalMessage = "Payload size mismatch";
  // False: the operation reads no payload; whatever comes is drained.
  bool Keep = true;

  // The operation reads at most `maximumSize` bytes; its handler checks the
  // exact size.
  static constexpr PayloadRule Kept(uint64_t maximumSize, const char* message) { return {maximumSize, message, true}; }
  static constexpr PayloadRule Ignored() {
    return {std::numeric_limits<uint64_t>::max(), "Payload size mismatch", false};
  }
};

class CallsWrapperBase : public ICallsWrapper {
 public:
  static constexpr size_t DrainChunkSize = 64 * 1024;
  static constexpr size_t KeptPayloadCapacity = Remoting::LargePayloadBytes;
  static constexpr std::chrono::milliseconds DefaultStallTimeout{std::chrono::seconds(60)};

  explicit CallsWrapperBase(std::chrono::milliseconds stallTimeout = DefaultStallTimeout);
  ~CallsWrapperBase() override = default;

  void HandleSocketConnected(const std::shared_ptr<Remoting::OpenSocketContext>&) override {}

  // Returns when `condition` holds, else throws RemotingException 51 with
  // exactly `message`.
  static void VerifyRequest(bool condition, const char* message);

 protected:
  // Frees a payload vector above KeptPayloadCapacity when the request ends,
  // however it ends.
  class LargePayloadRelease {
   public:
    explicit LargePayloadRelease(Remoting::OpenSocketContext& socketContext) : socketContext_(socketContext) {}
    ~LargePayloadRelease();
    LargePayloadRelease(const LargePayloadRelease&) = delete;
    LargePayloadRelease& operator=(const LargePayloadRelease&) = delete;

   private:
    Remoting::OpenSocketContext& socketContext_;
  };

  // The base step: the header's signature (a wrong one fails an assertion),
  // then ReadPayload.
  void HandleRemoteCall(Remoting::OpenSocketContext& socketContext, const PayloadRule& rule);

  // Leaves Payload holding exactly the request's payload when the rule keeps
  // it, else empty. PayloadSize 0 empties it: nothing of an earlier request
  // can be read as this one's.
  void ReadPayload(Remoting::OpenSocketContext& socketContext, const PayloadRule& rule);

  // Sends the reply, logging a failure.
  static void WriteResponse(Remoting::OpenSocketContext& socketContext,
                            const QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer& reply);

  // The peer's address as the storage API carries it: the socket address
  // structure (family, port, address...) in 28 bytes, zero-filled.
  static std::array<uint8_t, 28> RemoteEndpointBytes(const Remoting::OpenSocketContext& socketContext);
  static QorDataStructs::Uuid ToUuid(const QorRemoteCommon::OverNetworkStructures::SessionId& sessionId);

 private:
  // Receives exactly `length` bytes into `bytes`.
  void Receive(Remoting::OpenSocketContext& socketContext, uint8_t* bytes, uint64_t length) const;
  void Drain(Remoting::OpenSocketContext& socketContext, uint64_t length) const;

  const std::chrono::milliseconds stallTimeout_;
};

}  // namespace QorRemoteServer::CallsWrapper
