#pragma once
// What a remoting listener allows its peers: how long a handshake and each
// request may take to arrive, how long a reply may take to leave, and the
// budget that the buffers of every request it serves are counted against.
//
// Thread safety: a plain value; the budget is shared and thread-safe.

#include "server/foundation/memory/MemoryBudget.h"
#include "server/remoting/listener/TransferDeadline.h"

#include <chrono>
#include <memory>

namespace QorRemoteServer::Remoting {

struct ListenerLimits {
  // From accept to the end of the 30-byte handshake.
  std::chrono::milliseconds HandshakeDeadline{std::chrono::seconds(30)};
  // From the first byte of a request header to the last byte of its payload
  // (by the payload size the header announces), and for every reply by its
  // size.
  TransferDeadline Transfers;
  // Null: the listener makes one of its own with MemoryBudget::DefaultLimit.
  std::shared_ptr<QorMisc::MemoryBudget> Budget;
};

}  // namespace QorRemoteServer::Remoting
