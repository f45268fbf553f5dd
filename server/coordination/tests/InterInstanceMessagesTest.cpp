/*
 * Pins the byte layout of messages that instances exchange, and the rule by which two client ids
 * count as the same. Each layout test fills a record, copies its memory out with BytesOf and
 * compares it with bytes written out by hand or built field by field by ClientIdBytes. Since the
 * comparison is on raw memory, a moved, resized or padded field shows up as a mismatch.
 */
#include "server/coordination/messages/ClientId.h"
#include "server/coordination/messages/CompactionNotificationRequest.h"
#include "server/coordination/messages/CompactionNotificationResponse.h"
#include "server/coordination/messages/InstanceNotificationResponse.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <cstring>
#include <vector>

namespace InterInstanceMessagesTest {

using namespace QorRemoteCommon::OverNetworkStructures;

namespace {

// Copies the object's memory as it is, so T must be trivially copyable.
template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// A ClientId as it travels: service id, address (type, IPv4, IPv6, scope id), kind.
std::vector<uint8_t> ClientIdBytes(uint8_t serviceId, uint32_t type, std::vector<uint8_t> ipv4,
                                   std::vector<uint8_t> ipv6, uint32_t scopeId, uint32_t kind) {
  std::vector<uint8_t> bytes{serviceId};
  auto appendU32 = [&](uint32_t value) {
    // Lowest byte first, whatever the host's order: 7 becomes 7, 0, 0, 0.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  appendU32(type);
  // Pads a shorter list with zeros, so a caller can pass {} for the address family it does not
  // use; the total stays 1 + 4 + 4 + 16 + 4 + 4 = 33 bytes.
  ipv4.resize(4);
  ipv6.resize(16);
  bytes.insert(bytes.end(), ipv4.begin(), ipv4.end());
  bytes.insert(bytes.end(), ipv6.begin(), ipv6.end());
  appendU32(scopeId);
  appendU32(kind);
  return bytes;
}

}  // namespace

TEST(InterInstanceMessagesTest, ClientIdTravelsAsItsThirtyThreeBytes) {
  const ClientId v4(3, ParseClientAddress("10.0.0.5"), 7);
  EXPECT_EQ(BytesOf(v4), ClientIdBytes(3, 0, {10, 0, 0, 5}, {}, 0, 7));

  // An IPv6 address travels with type 1 and four zero IPv4 bytes, and the number after % becomes
  // the scope id.
  const ClientId v6(9, ParseClientAddress("fe80::1%3"), 5);
  std::vector<uint8_t> ipv6(16, 0);
  ipv6[0] = 0xFE;
  ipv6[1] = 0x80;
  ipv6[15] = 1;
  EXPECT_EQ(BytesOf(v6), ClientIdBytes(9, 1, {}, ipv6, 3, 5));

  // Read back from the wire, the record keeps every field.
  ClientId read;
  const auto wire = BytesOf(v6);
  std::memcpy(&read, wire.data(), wire.size());
  EXPECT_EQ(read.ServiceId, 9);
  EXPECT_EQ(read.Address, v6.Address);
  // The braces copy Kind into a temporary: it starts at byte 29 of the record, unaligned, and
  // EXPECT_EQ takes its arguments by reference.
  EXPECT_EQ(uint32_t{read.Kind}, 5u);
  // The scope may print as an interface name; it parses back to the same id.
  EXPECT_EQ(ParseClientAddress(ClientAddressToText(read.Address)), v6.Address);
  EXPECT_EQ(ClientAddressToText(v4.Address), "10.0.0.5");
  EXPECT_EQ(ClientAddressToText(ClientAddress{}), "0.0.0.0");

  EXPECT_THROW(ParseClientAddress("not an address"), boost::system::system_error);
}

TEST(InterInstanceMessagesTest, ClientIdentityIsTheServiceIdUnlessItIsUnknown) {
  const ClientAddress a = ParseClientAddress("10.0.0.5");
  const ClientAddress b = ParseClientAddress("10.0.0.6");
  struct Case {
    ClientId left;
    ClientId right;
    bool same;
  };
  const Case cases[] = {
      {{3, a, 1}, {3, b, 2}, true},  // kind and address do not count between known instances
      {{3, a, 1}, {4, a, 1}, false},
      {{UnknownServiceId, a, 0}, {3, a, 0}, true},  // an unknown id is told by its address
      {{UnknownServiceId, a, 0}, {UnknownServiceId, b, 0}, false},
      {{3, a, 0}, {UnknownServiceId, b, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSameClient(c.left, c.right), c.same) << int{c.left.ServiceId} << " vs " << int{c.right.ServiceId};
    // Asked the other way round as well, since the answer must not depend on which side holds the
    // unknown id.
    EXPECT_EQ(IsSameClient(c.right, c.left), c.same);
  }
}

TEST(InterInstanceMessagesTest, CompactionNoticePayloadsAndRepliesKeepTheirLayout) {
  CompactionNotificationRequest request;
  request.ClientId = ClientId(3, ClientAddress{}, 3);
  // Gives each byte of the id its own value, A0 to AF, so that a shifted or swapped byte is seen.
  for (uint8_t i = 0; i < 16; ++i) request.OperationId.data[i] = static_cast<uint8_t>(0xA0 + i);
  request.DatastoreId = 0x0102030405060708ULL;
  request.Reason = 6;
  const auto bytes = BytesOf(request);
  // 4 + 33 + 16 + 8 + 4 + 4 = 69: the client id starts at byte 4, the operation id at 37, the
  // datastore id at 53 and the reason at 61.
  ASSERT_EQ(bytes.size(), 69u);
  // The test sets neither this field nor the last one; 1 and 10 are what a new request holds.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 37), ClientIdBytes(3, 0, {}, {}, 0, 3));
  EXPECT_EQ(bytes[37], 0xA0);
  EXPECT_EQ(bytes[52], 0xAF);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 53, bytes.begin() + 61),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 61, bytes.end()), (std::vector<uint8_t>{6, 0, 0, 0, 10, 0, 0, 0}));

  CompactionNotificationResponse reply;
  reply.OperationId = request.OperationId;
  reply.ErrorCode = 58;
  reply.Result = InterInstanceCommunication::WenkFailed;
  const auto replyBytes = BytesOf(reply);
  ASSERT_EQ(replyBytes.size(), 28u);
  // Starts after the 16 bytes of the operation id: 58 fills eight bytes and WenkFailed travels as
  // 4.
  EXPECT_EQ(std::vector<uint8_t>(replyBytes.begin() + 16, replyBytes.end()),
            (std::vector<uint8_t>{58, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}));

  InstanceNotificationResponse started;
  started.ClientId = ClientId(3, ParseClientAddress("10.0.0.5"), 7);
  started.ErrorCode = -1;
  const auto startedBytes = BytesOf(started);
  ASSERT_EQ(startedBytes.size(), 41u);
  EXPECT_EQ(std::vector<uint8_t>(startedBytes.begin(), startedBytes.begin() + 33),
            ClientIdBytes(3, 0, {10, 0, 0, 5}, {}, 0, 7));
  // -1 in two's complement sets all 64 bits, so the eight bytes of the error code are FF.
  EXPECT_EQ(std::vector<uint8_t>(startedBytes.begin() + 33, startedBytes.end()), std::vector<uint8_t>(8, 0xFF));
}

}  // namespace InterInstanceMessagesTest
