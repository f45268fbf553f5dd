/*
 * Looks up the machine's own name, resolves it to IPv4 strings and picks one to present. The
 * functions share no state: PickLocalAddress does no lookup and works on the list its caller
 * passes.
 */
#include "server/foundation/util/LocalAddresses.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace QorMisc {

std::string GetLocalHostName() { return boost::asio::ip::host_name(); }

std::vector<std::string> GetLocalIpv4Addresses() { return GetLocalIpv4Addresses(GetLocalHostName()); }

std::vector<std::string> GetLocalIpv4Addresses(const std::string& hostName) {
  // Never run: the resolver only needs a context to exist, and the resolve call below blocks until
  // it has its answer.
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  // Throws boost::system::system_error for the operation "resolve".
  const auto results =
      resolver.resolve(boost::asio::ip::tcp::v4(), hostName, "", boost::asio::ip::resolver_base::address_configured);
  std::vector<std::string> addresses;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (address.is_v4()) addresses.push_back(address.to_v4().to_string());
  }
  return addresses;
}

std::string PickLocalAddress(const std::vector<std::string>& addresses) {
  // A prefix test: "110.0.0.1" or "192.10.0.5" are not on that network.
  for (const auto& address : addresses) {
    if (address.starts_with("10.0.")) return address;
  }
  // Also the result for an empty list; being loopback, it reaches only this machine.
  return "127.0.0.1";
}

}  // namespace QorMisc
