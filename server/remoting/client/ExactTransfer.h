#pragma once
// Whole-message sends and receives on a connected, blocking client socket.
//
// Sends never raise SIGPIPE: a peer that has gone away shows as EPIPE in a
// RemotingException. A buffer goes out in gathered writes of its blocks, so a
// request of a header and several arrays leaves without being copied together
// and without one packet per block.
//
// Errors: a failed send throws RemotingException (code 50, "Send failed"); a
// failed receive, or a peer that closed the connection before the last byte,
// throws NotVeryCriticalRemotingException (code 50, "Receive failed"). After
// either the stream position is unknown and the socket must not be reused.
//
// Thread safety: one thread per socket at a time.

#include "server/remoting/wire/NonOwningDataBuffer.h"

#include <cstddef>

namespace QorRemoteCommon::Remoting {

// A connected POSIX socket descriptor.
using SocketHandle = int;
inline constexpr SocketHandle InvalidSocket = -1;

// Sends all `length` bytes; length 0 sends nothing.
void SendExactly(SocketHandle socket, const void* bytes, size_t length);
// Sends every block of the buffer, first to last, whatever its cursor.
void SendExactly(SocketHandle socket, const OverNetworkStructures::NonOwningDataBuffer& buffer);

// Receives exactly `length` bytes; length 0 receives nothing.
void ReceiveExactly(SocketHandle socket, void* bytes, size_t length);
// Receives `length` bytes into the buffer at its cursor: into the blocks the
// caller pushed, then into one owned block for whatever does not fit.
void ReceiveExactly(SocketHandle socket, OverNetworkStructures::NonOwningDataBuffer& buffer, size_t length);

// The loops behind the above, for callers with failure texts of their own:
// true when every byte moved; otherwise false with the errno in `error` (0 when
// the peer closed the connection first).
bool TrySendExactly(SocketHandle socket, const void* bytes, size_t length, int& error);
bool TryReceiveExactly(SocketHandle socket, void* bytes, size_t length, int& error);

}  // namespace QorRemoteCommon::Remoting
