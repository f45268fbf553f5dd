#pragma once
// How the listener receives the payload of one request, as its calls wrapper
// states it for the request's header (ICallsWrapper::PayloadRuleFor): kept up
// to a maximum, or read and thrown away. A payload above the maximum is
// drained too, and the wrapper refuses it with the rule's message, so a peer
// can make the server hold at most what the operation may need while the
// socket stays in step for the next request.

#include <cstdint>
#include <limits>

namespace QorRemoteServer::CallsWrapper {

struct PayloadRule {
  // What a wrapper that states no rule of its own allows.
  static constexpr uint64_t DefaultMaximumSize = 64 * 1024;

  // Payloads above this many bytes are drained and refused.
  uint64_t MaximumSize = DefaultMaximumSize;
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

  // Whether a payload of `size` bytes is received into memory.
  constexpr bool Keeps(uint64_t size) const { return Keep && size <= MaximumSize; }
};

}  // namespace QorRemoteServer::CallsWrapper
