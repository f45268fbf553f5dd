#pragma once
// Has the system probe an accepted socket while it is idle, so that a peer
// whose machine went silent (power lost, cable pulled: no end of the
// connection is ever sent) loses the socket within a bound instead of
// keeping it, and whatever the server keeps for it, for ever.
//
// Probes start after half of `within` of silence, four of them share the
// other half, and data left unacknowledged for `within` ends the socket too
// (a peer that fell silent with a reply under way would otherwise be
// retransmitted to for a quarter of an hour, without a probe). Every span is
// whole seconds, at least 1 s and at most what the system takes (32767 s).
//
// Errors: none thrown; false (errno set) when an option is refused or the
// socket is not open.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace QorRemoteServer::Remoting {

bool ProbeForSilence(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds within);

}  // namespace QorRemoteServer::Remoting
