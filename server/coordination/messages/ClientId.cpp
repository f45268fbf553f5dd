/*
 * Converts client addresses between text and the packed record, and decides when two client
 * records mean the same client. The address type chosen while parsing steers both the way back to
 * text and the comparison, which IsSameClient falls back on when a service id is unknown.
 */
#include "server/coordination/messages/ClientId.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>

namespace QorRemoteCommon::OverNetworkStructures {

ClientAddress ParseClientAddress(const std::string& text) {
  ClientAddress address;
  boost::system::error_code error;
  const auto v6 = boost::asio::ip::make_address_v6(text, error);
  if (!error) {
    const auto bytes = v6.to_bytes();
    address.AddressType = ClientAddressIpv6;
    std::memcpy(address.Ipv6, bytes.data(), bytes.size());
    address.ScopeId = static_cast<uint32_t>(v6.scope_id());
    return address;
  }
  // Throws the parser's system error for a text that is no address at all.
  const auto v4 = boost::asio::ip::make_address_v4(text);
  const auto bytes = v4.to_bytes();
  address.AddressType = ClientAddressIpv4;
  std::memcpy(address.Ipv4, bytes.data(), bytes.size());
  return address;
}

std::string ClientAddressToText(const ClientAddress& address) {
  if (address.AddressType == ClientAddressIpv6) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.Ipv6, bytes.size());
    return boost::asio::ip::address_v6(bytes, uint32_t{address.ScopeId}).to_string();
  }
  boost::asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), address.Ipv4, bytes.size());
  return boost::asio::ip::address_v4(bytes).to_string();
}

bool operator==(const ClientAddress& left, const ClientAddress& right) {
  if (left.AddressType != right.AddressType) return false;
  if (left.AddressType == ClientAddressIpv6) {
    return std::memcmp(left.Ipv6, right.Ipv6, sizeof(left.Ipv6)) == 0 && left.ScopeId == right.ScopeId;
  }
  return std::memcmp(left.Ipv4, right.Ipv4, sizeof(left.Ipv4)) == 0;
}

bool IsSameClient(const ClientId& left, const ClientId& right) {
  // Not transitive: service 3 at address A matches 255 at A, which matches 4 at A, yet 3 and 4
  // differ. Records can therefore not be grouped or keyed by this test.
  if (left.ServiceId == UnknownServiceId || right.ServiceId == UnknownServiceId) {
    return left.Address == right.Address;
  }
  return left.ServiceId == right.ServiceId;
}

}  // namespace QorRemoteCommon::OverNetworkStructures
