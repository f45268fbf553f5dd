#pragma once
// The common base of every dispatcher: the checks and transfers that each
// request goes through before and after its operation.
//
// The listener receives every payload by the rule the dispatcher states in
// PayloadRuleFor (see PayloadRule); a dispatcher's HandleRemoteCall first
// runs the base step with the rule of the request's operation, which refuses
// with RemotingException 51 and the rule's message a payload that the
// listener drained for being too large (or that the rule does not allow),
// and empties an ignored one.
//
// Errors: VerifyRequest throws RemotingException 51 with exactly its
// message; WriteResponse logs "Failed to write response" and rethrows the
// send's RemotingException (code 50).
//
// Thread safety: no state; each call works on its own socket context, one
// request per socket at a time (see ICallsWrapper).

#include "qor/Uuid.h"
#include "server/remoting/listener/ICallsWrapper.h"
#include "server/remoting/listener/OpenSocketContext.h"
#include "server/remoting/listener/PayloadBytes.h"
#include "server/remoting/listener/PayloadRule.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace QorRemoteServer::CallsWrapper {

class CallsWrapperBase : public ICallsWrapper {
 public:
  static constexpr size_t KeptPayloadCapacity = Remoting::KeptPayloadBytes;

  CallsWrapperBase() = default;
  ~CallsWrapperBase() override = default;

  void HandleSocketConnected(const std::shared_ptr<Remoting::OpenSocketContext>&) override {}

  // Returns when `condition` holds, else throws RemotingException 51 with
  // exactly `message`.
  static void VerifyRequest(bool condition, const char* message);

 protected:
  // Frees a payload vector above KeptPayloadCapacity when the request ends,
  // however it ends (the listener does so too after every call), unless
  // dismissed: a wrapper that dismisses it once a call was served leaves the
  // payload to the listener, which keeps a large one, counted, for the
  // connection's next large request.
  class LargePayloadRelease {
   public:
    explicit LargePayloadRelease(Remoting::OpenSocketContext& socketContext) : socketContext_(socketContext) {}
    ~LargePayloadRelease() {
      if (!dismissed_) Remoting::ReleaseLargePayload(socketContext_.Payload);
    }
    LargePayloadRelease(const LargePayloadRelease&) = delete;
    LargePayloadRelease& operator=(const LargePayloadRelease&) = delete;

    void Dismiss() { dismissed_ = true; }

   private:
    Remoting::OpenSocketContext& socketContext_;
    bool dismissed_ = false;
  };

  // The base step: the header's signature (a wrong one fails an assertion),
  // then CheckPayload.
  void HandleRemoteCall(Remoting::OpenSocketContext& socketContext, const PayloadRule& rule);

  // Leaves Payload holding exactly the request's payload when the rule keeps
  // it, else empty; a payload the rule keeps but the listener did not is
  // refused with the rule's message.
  static void CheckPayload(Remoting::OpenSocketContext& socketContext, const PayloadRule& rule);

  // Sends the reply under the socket's reply deadline, logging a failure.
  static void WriteResponse(Remoting::OpenSocketContext& socketContext,
                            const QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer& reply);

  // The peer's address as the storage API carries it: the socket address
  // structure (family, port, address...) in 28 bytes, zero-filled.
  static std::array<uint8_t, 28> RemoteEndpointBytes(const Remoting::OpenSocketContext& socketContext);
  static QorDataStructs::Uuid ToUuid(const QorRemoteCommon::OverNetworkStructures::SessionId& sessionId);
};

}  // namespace QorRemoteServer::CallsWrapper
