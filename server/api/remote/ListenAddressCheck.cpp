/*
 * Tests whether a TCP listener could start on an address and port by opening, binding and
 * listening on a short-lived socket, and turns the first step that fails into one exception that
 * names the endpoint.
 */
#include "server/api/remote/ListenAddressCheck.h"

#include "server/remoting/client/RemotingException.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace QorRemoteServer {

std::string FormatListenAddress(const std::string& address, int port) {
  const std::string host = address.empty() ? std::string("0.0.0.0") : address;
  // Among address literals only IPv6 has colons, so "::1" with port 8080 gives "[::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void CheckListenAddress(const std::string& address, int port) {
  using tcp = boost::asio::ip::tcp;
  const auto fail = [&](const std::string& reason) {
    throw QorRemoteCommon::Remoting::RemotingException(
        QorDataStructs::QorFailedToStartListener,
        "Cannot listen on " + FormatListenAddress(address, port) + ": " + reason);
  };
  if (port <= 0 || port > 65535) fail("the port must be from 1 to 65535");
  boost::system::error_code error;
  // Starts as any IPv4 address; a parsed address replaces it and so also decides the protocol the
  // probe opens with.
  tcp::endpoint endpoint(tcp::v4(), static_cast<uint16_t>(port));
  if (!address.empty()) {
    const auto parsed = boost::asio::ip::make_address(address, error);
    if (error) fail("\"" + address + "\" is not an IPv4 or IPv6 address");
    endpoint.address(parsed);
  }
  boost::asio::io_context context;
  tcp::acceptor probe(context);
  probe.open(endpoint.protocol(), error);
  // Each step runs only while error is clear, so the reason reported is that of the first failure.
  if (!error) probe.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) probe.bind(endpoint, error);
  if (!error) probe.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) fail(error.message());
  probe.close(error);
}

}  // namespace QorRemoteServer
