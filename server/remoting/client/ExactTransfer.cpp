/*
 * Moves whole messages over a socket by repeating sendmsg or recv until every byte has gone or a
 * real error ends the loop. Both send forms meet in SendGathered, which works on a list of memory
 * pieces. The Try functions hand back an errno, and the throwing functions turn it into an
 * exception. A failure can come after part of the data has already moved.
 */
#include "server/remoting/client/ExactTransfer.h"

#include "server/remoting/client/NotVeryCriticalRemotingException.h"
#include "server/remoting/client/RemotingException.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace QorRemoteCommon::Remoting {

namespace {

// A socket with a send or receive timeout (or a non-blocking one) may report
// that nothing moved yet: wait until it can go on instead of failing.
bool WaitUntilReady(SocketHandle socket, short events, int& error) {
  pollfd waiting{socket, events, 0};
  // The timeout of -1 waits without limit, so a socket timeout alone never ends a transfer. An
  // error or hang-up also wakes poll, and the caller's next send or recv then reports it.
  while (::poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
  return true;
}

bool MustWait(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Sends the iovecs in order, resuming after partial sends; true when all went.
bool SendGathered(SocketHandle socket, std::vector<iovec>& pieces, int& error) {
  // Index of the first piece not fully sent; everything before it is done.
  size_t first = 0;
  while (first < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    // sendmsg rejects more than IOV_MAX pieces at once, so longer lists go out over several
    // rounds.
    message.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (MustWait(errno)) {
        if (!WaitUntilReady(socket, POLLOUT, error)) return false;
        continue;
      }
      error = errno;
      return false;
    }
    size_t done = static_cast<size_t>(sent);
    // With pieces of 10, 20 and 30 bytes and 15 sent, the first is dropped and the second resumes
    // 5 bytes in with 15 left. This edits the caller's list, not the data.
    while (first < pieces.size() && done >= pieces[first].iov_len) {
      done -= pieces[first].iov_len;
      ++first;
    }
    if (done > 0) {
      pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + done;
      pieces[first].iov_len -= done;
    }
  }
  return true;
}

}  // namespace

bool TrySendExactly(SocketHandle socket, const void* bytes, size_t length, int& error) {
  if (length == 0) return true;
  // iovec has no const form; sendmsg only reads from the memory.
  std::vector<iovec> pieces{iovec{const_cast<void*>(bytes), length}};
  return SendGathered(socket, pieces, error);
}

bool TryReceiveExactly(SocketHandle socket, void* bytes, size_t length, int& error) {
  auto* cursor = static_cast<uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t received = ::recv(socket, cursor, length, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && MustWait(errno)) {
      if (!WaitUntilReady(socket, POLLIN, error)) return false;
      continue;
    }
    if (received <= 0) {
      // length is above zero here, so a result of 0 can only mean that the peer closed; errno is
      // not set in that case.
      error = received == 0 ? 0 : errno;
      return false;
    }
    cursor += received;
    length -= static_cast<size_t>(received);
  }
  return true;
}

void SendExactly(SocketHandle socket, const void* bytes, size_t length) {
  int error = 0;
  if (!TrySendExactly(socket, bytes, length, error)) throw RemotingException(SystemError{error}, "Send failed");
}

void SendExactly(SocketHandle socket, const OverNetworkStructures::NonOwningDataBuffer& buffer) {
  std::vector<iovec> pieces;
  pieces.reserve(buffer.Blocks().size());
  for (const auto& block : buffer.Blocks()) {
    // If every block is empty the list stays empty, and SendGathered succeeds without a system
    // call.
    if (block.Size() > 0) pieces.push_back(iovec{block.Data(), static_cast<size_t>(block.Size())});
  }
  int error = 0;
  if (!SendGathered(socket, pieces, error)) throw RemotingException(SystemError{error}, "Send failed");
}

void ReceiveExactly(SocketHandle socket, void* bytes, size_t length) {
  int error = 0;
  if (!TryReceiveExactly(socket, bytes, length, error)) {
    throw NotVeryCriticalRemotingException(SystemError{error}, "Receive failed");
  }
}

void ReceiveExactly(SocketHandle socket, OverNetworkStructures::NonOwningDataBuffer& buffer, size_t length) {
  // The buffer chooses each destination and count, and the lambda fills it through the pointer
  // overload, whose exception ends the fill.
  buffer.FillAtCursor(length, [socket](uint8_t* destination, size_t count) { ReceiveExactly(socket, destination, count); });
}

}  // namespace QorRemoteCommon::Remoting
