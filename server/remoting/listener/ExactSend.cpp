#include "server/remoting/listener/ExactSend.h"

#include "server/remoting/client/RemotingException.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace QorRemoteServer::Remoting {

using QorRemoteCommon::Remoting::RemotingException;
using QorRemoteCommon::Remoting::SystemError;

namespace {

// Blocks per sendmsg; the system takes at most IOV_MAX (1024).
constexpr size_t EsBlocksPerSend = 64;

// Sends every byte of `blocks` (consumed as they leave) on `descriptor`,
// waiting for room with poll until `deadline`. The descriptor is
// non-blocking at the system level (asio sets it so for its asynchronous
// reads), and asio's own synchronous write would wait without limit.
void EsSendAll(int descriptor, std::vector<iovec>& blocks, std::chrono::steady_clock::time_point deadline) {
  size_t first = 0;
  while (first < blocks.size()) {
    msghdr message{};
    message.msg_iov = blocks.data() + first;
    message.msg_iovlen = std::min(blocks.size() - first, EsBlocksPerSend);
    const ssize_t sent = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      auto left = static_cast<size_t>(sent);
      while (first < blocks.size() && left >= blocks[first].iov_len) {
        left -= blocks[first].iov_len;
        ++first;
      }
      if (left > 0) {
        blocks[first].iov_base = static_cast<uint8_t*>(blocks[first].iov_base) + left;
        blocks[first].iov_len -= left;
      }
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) throw RemotingException(SystemError{error}, std::strerror(error));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw RemotingException(SystemError{ETIMEDOUT}, "The peer did not take the reply in time");
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd waiting{descriptor, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(wait, 0x7FFFFFFF)));
    if (ready < 0 && errno != EINTR) throw RemotingException(SystemError{errno}, std::strerror(errno));
    // Ready, timed out (the next pass decides) or an error the next send
    // reports.
  }
}

void EsSend(boost::asio::ip::tcp::socket& socket, std::vector<iovec>& blocks, uint64_t total,
            const TransferDeadline& deadline) {
  if (total == 0) return;
  if (!socket.is_open()) throw RemotingException(SystemError{EBADF}, std::strerror(EBADF));
  EsSendAll(socket.native_handle(), blocks, std::chrono::steady_clock::now() + deadline.For(total));
}

}  // namespace

void SendExactly(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, const void* bytes, size_t length,
                 const TransferDeadline& deadline) {
  std::vector<iovec> blocks{iovec{const_cast<void*>(bytes), length}};
  EsSend(*socket, blocks, length, deadline);
}

void SendExactly(const QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer& buffer,
                 const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, const TransferDeadline& deadline) {
  std::vector<iovec> blocks;
  blocks.reserve(buffer.Blocks().size());
  uint64_t total = 0;
  for (const auto& block : buffer.Blocks()) {
    if (block.Size() == 0) continue;
    blocks.push_back(iovec{block.Data(), static_cast<size_t>(block.Size())});
    total += block.Size();
  }
  EsSend(*socket, blocks, total, deadline);
}

}  // namespace QorRemoteServer::Remoting
