#include "server/remoting/listener/ExactSend.h"

#include "server/remoting/client/RemotingException.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace QorRemoteServer::Remoting {

using QorRemoteCommon::Remoting::RemotingException;
using QorRemoteCommon::Remoting::SystemError;

namespace {

// asio sends with MSG_NOSIGNAL and, on a socket left non-blocking by its
// asynchronous reads, waits for room instead of failing with EAGAIN.
template <typename Buffers>
void WriteAll(boost::asio::ip::tcp::socket& socket, const Buffers& buffers) {
  boost::system::error_code error;
  boost::asio::write(socket, buffers, error);
  if (error) throw RemotingException(SystemError{error.value()}, error.message());
}

}  // namespace

void SendExactly(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, const void* bytes, size_t length) {
  if (length == 0) return;
  WriteAll(*socket, boost::asio::const_buffer(bytes, length));
}

void SendExactly(const QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer& buffer,
                 const std::shared_ptr<boost::asio::ip::tcp::socket>& socket) {
  std::vector<boost::asio::const_buffer> blocks;
  blocks.reserve(buffer.Blocks().size());
  for (const auto& block : buffer.Blocks()) {
    if (block.Length > 0) blocks.emplace_back(block.Data, static_cast<size_t>(block.Length));
  }
  if (blocks.empty()) return;
  WriteAll(*socket, blocks);
}

}  // namespace QorRemoteServer::Remoting
