#pragma once
// Who takes a lock or sends an inter-instance notice: 33 packed little-endian
// bytes, the same in memory and on the wire.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QorDataStructs::Constants {
// The service id of callers inside the process that owns the lock.
inline constexpr uint8_t QorServiceIdLocal = 252;
}  // namespace QorDataStructs::Constants

namespace QorRemoteCommon::OverNetworkStructures {

// The service id of a client whose instance is unknown; such clients are told
// apart by their addresses.
inline constexpr uint8_t UnknownServiceId = 255;

enum ClientAddressType : uint32_t { ClientAddressIpv4 = 0, ClientAddressIpv6 = 1 };

#pragma pack(push, 1)
// An IPv4 or IPv6 address; the fields of the other family are zero. All zero
// is the IPv4 address 0.0.0.0.
struct ClientAddress {
  uint32_t AddressType = ClientAddressIpv4;
  uint8_t Ipv4[4] = {};   // network order
  uint8_t Ipv6[16] = {};  // network order
  uint32_t ScopeId = 0;
};

struct ClientId {
  uint8_t ServiceId = 0;
  ClientAddress Address;
  // The requester number of the lock call or the kind of notice; never part of
  // the client's identity.
  uint32_t Kind = 0;

  ClientId() = default;
  ClientId(uint8_t serviceId, const ClientAddress& address, uint32_t kind)
      : ServiceId(serviceId), Address(address), Kind(kind) {}
};
#pragma pack(pop)

static_assert(sizeof(ClientAddress) == 28);
static_assert(sizeof(ClientId) == 33);
static_assert(offsetof(ClientId, Address) == 1);
static_assert(offsetof(ClientId, Kind) == 29);
static_assert(offsetof(ClientAddress, Ipv4) == 4);
static_assert(offsetof(ClientAddress, Ipv6) == 8);
static_assert(offsetof(ClientAddress, ScopeId) == 24);

// Parses an address text, first as IPv6 (keeping the scope id the text gives)
// and then as IPv4. A text that is neither throws boost::system::system_error.
ClientAddress ParseClientAddress(const std::string& text);

// The usual text form ("10.0.0.5", "fe80::1%3").
std::string ClientAddressToText(const ClientAddress& address);

bool operator==(const ClientAddress& left, const ClientAddress& right);

// Whether two records denote one client: when either service id is unknown
// (255) the addresses decide, otherwise the service ids. Kind never counts.
bool IsSameClient(const ClientId& left, const ClientId& right);

}  // namespace QorRemoteCommon::OverNetworkStructures
