#pragma once
// Whether the storage API could listen on an address and port: a socket is
// bound there (as the listener binds it, SO_REUSEADDR on) and closed again.
// A server checks this before it starts its services, so that a port in use
// or an address that is not this machine's fails the start at once, naming
// the address and the system's reason, instead of after every service
// started. Another process may still take the port between the check and
// the listener's own bind; the listener then fails as before.

#include <cstdint>
#include <string>

namespace QorRemoteServer {

// `address` is an IPv4 or IPv6 literal, or empty for every IPv4 interface;
// `port` 1 to 65535. Throws RemotingException 105 (QorFailedToStartListener)
// "Cannot listen on <address>:<port>: <reason>" when it could not listen.
void CheckListenAddress(const std::string& address, int port);

// "<address>:<port>" as the messages write it: "0.0.0.0" for every IPv4
// interface, an IPv6 address in brackets.
std::string FormatListenAddress(const std::string& address, int port);

}  // namespace QorRemoteServer
