#pragma once
// This machine's IPv4 addresses, and the one an instance presents to other
// instances.

#include <string>
#include <vector>

namespace QorMisc {

// The host's name as gethostname gives it. Throws boost::system::system_error
// when it cannot be read.
std::string GetLocalHostName();

// The IPv4 addresses the host name resolves to (configured address families
// only), dotted-decimal, in the resolver's order; possibly empty. A name that
// does not resolve throws boost::system::system_error ("resolve").
std::vector<std::string> GetLocalIpv4Addresses();
std::vector<std::string> GetLocalIpv4Addresses(const std::string& hostName);

// The first address of the private 10.0.0.0/16 network ("10.0." at the start),
// else "127.0.0.1".
std::string PickLocalAddress(const std::vector<std::string>& addresses);

}  // namespace QorMisc
