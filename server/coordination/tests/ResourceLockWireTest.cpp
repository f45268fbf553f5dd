// The lock request and reply payloads travel as their bytes: every field at
// its offset, names zero-terminated inside their field, and payloads of any
// other size refused.

#include "server/coordination/messages/ResourceLockRequest.h"
#include "server/coordination/messages/ResourceLockResponse.h"
#include "server/foundation/errors/Assert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace LockWire = QorRemoteCommon::OverNetworkStructures::QorResourceLock;
namespace WireIds = QorRemoteCommon::OverNetworkStructures;

namespace ResourceLockWireTest {

// Copies the object representation, so any padding the compiler put between fields would show up
// in the size and offsets checked below.
template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// The range is not checked: offset plus length must stay within bytes.
std::vector<uint8_t> WireSlice(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
  return {bytes.begin() + static_cast<ptrdiff_t>(offset), bytes.begin() + static_cast<ptrdiff_t>(offset + length)};
}

// Sixteen consecutive values, so a shifted or reordered id can't compare equal; 0xA0 gives 0xA0 to
// 0xAF.
boost::uuids::uuid CountingId(uint8_t first) {
  boost::uuids::uuid id{};
  for (size_t i = 0; i < id.size(); ++i) id.data[i] = static_cast<uint8_t>(first + i);
  return id;
}

}  // namespace ResourceLockWireTest

using ResourceLockWireTest::BytesOf;

TEST(ResourceLockWireTest, RequestTravelsAsItsHundredTwentyFiveBytes) {
  const auto id = ResourceLockWireTest::CountingId(0xA0);
  const LockWire::ResourceLockRequest request(2, 2, u"42", WireIds::ClientId(3, {}, 4), 10, id);
  const auto bytes = BytesOf(request);
  ASSERT_EQ(bytes.size(), 125u);
  // Two little-endian four-byte fields, then the name from offset 8 in two-byte characters: '4' is
  // 0x34, '2' is 0x32, and the zero character ends at 14.
  EXPECT_EQ(ResourceLockWireTest::WireSlice(bytes, 0, 14),
            (std::vector<uint8_t>{2, 0, 0, 0, 2, 0, 0, 0, 0x34, 0, 0x32, 0, 0, 0}));
  // The name field spans 64 bytes, 8 to 72, and its unused tail must be zero rather than leftover
  // memory.
  EXPECT_EQ(ResourceLockWireTest::WireSlice(bytes, 14, 58), std::vector<uint8_t>(58, 0));  // the rest of the name field
  // The client id starts right after the name, unaligned: 3 at 72, 28 zero bytes for the empty
  // middle part, then 4 at 101.
  EXPECT_EQ(bytes[72], 3);
  EXPECT_EQ(ResourceLockWireTest::WireSlice(bytes, 73, 28), std::vector<uint8_t>(28, 0));
  EXPECT_EQ(ResourceLockWireTest::WireSlice(bytes, 101, 4), (std::vector<uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(ResourceLockWireTest::WireSlice(bytes, 105, 4), (std::vector<uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(ResourceLockWireTest::WireSlice(bytes, 109, 16), BytesOf(id));

  const auto decoded = LockWire::ResourceLockRequest::Decode(bytes.data(), bytes.size());
  ASSERT_TRUE(decoded.has_value());
  // Comparing whole images covers every field without needing an accessor for each.
  EXPECT_EQ(BytesOf(*decoded), bytes);
  EXPECT_EQ(decoded->Name(), std::u16string(u"42"));
}

TEST(ResourceLockWireTest, NamesMustKeepTheirZeroCharacter) {
  // The field holds 32 characters, so 31 is the longest name that leaves room for the zero; 32
  // must throw.
  const std::u16string longest(31, u'x');
  const LockWire::ResourceLockRequest fits(5, 2, longest, {}, 10, {});
  EXPECT_EQ(fits.Name(), longest);
  EXPECT_THROW(LockWire::ResourceLockRequest(5, 2, std::u16string(32, u'x'), {}, 10, {}), AssertionFailedException);

  // A peer's field without a zero is no name, and nothing past it is read.
  auto bytes = BytesOf(fits);
  // Only low bytes are written, since the high bytes of the 'x' characters and of the terminator
  // are already zero. The last step, offset 70, overwrites the terminator itself.
  for (size_t offset = 8; offset < 72; offset += 2) bytes[offset] = 'y';
  const auto unterminated = LockWire::ResourceLockRequest::Decode(bytes.data(), bytes.size());
  ASSERT_TRUE(unterminated.has_value());
  EXPECT_FALSE(unterminated->Name().has_value());
  // Characters after the zero carry no meaning.
  bytes[8 + 2 * 3] = 0;
  // Character 3 sits at offset 14, so the name ends after three 'y' although more follow.
  bytes[8 + 2 * 3 + 1] = 0;
  EXPECT_EQ(LockWire::ResourceLockRequest::Decode(bytes.data(), bytes.size())->Name(), std::u16string(u"yyy"));
}

TEST(ResourceLockWireTest, PayloadsOfAnotherSizeAreRefused) {
  // Larger than every size tried, so even a decoder that wrongly accepted one would read inside
  // the buffer.
  const std::vector<uint8_t> bytes(130, 0);
  // Zero and the neighbours of 28 and 125: none matches either payload, so both decoders must
  // refuse each one.
  for (size_t size : {size_t{0}, size_t{27}, size_t{29}, size_t{124}, size_t{126}}) {
    EXPECT_EQ(LockWire::ResourceLockRequest::Decode(bytes.data(), size).has_value(), size == 125) << size;
    EXPECT_EQ(LockWire::ResourceLockResponse::Decode(bytes.data(), size).has_value(), size == 28) << size;
  }
  EXPECT_TRUE(LockWire::ResourceLockRequest::Decode(bytes.data(), 125).has_value());
  EXPECT_TRUE(LockWire::ResourceLockResponse::Decode(bytes.data(), 28).has_value());
  // The size is right here, so only the null pointer can cause the refusal.
  EXPECT_FALSE(LockWire::ResourceLockRequest::Decode(nullptr, 125).has_value());
}

TEST(ResourceLockWireTest, ResponseTravelsAsItsTwentyEightBytes) {
  const auto id = ResourceLockWireTest::CountingId(1);
  const LockWire::ResourceLockResponse response(LockWire::ResourceLockNotGrantedYet, 73, id);
  const auto bytes = BytesOf(response);
  ASSERT_EQ(bytes.size(), 28u);
  // Status 3 in four bytes, then 73 with zeros up to offset 12, where the id begins; 12 + 16 makes
  // 28.
  EXPECT_EQ(ResourceLockWireTest::WireSlice(bytes, 0, 12), (std::vector<uint8_t>{3, 0, 0, 0, 73, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ResourceLockWireTest::WireSlice(bytes, 12, 16), BytesOf(id));
  const auto decoded = LockWire::ResourceLockResponse::Decode(bytes.data(), bytes.size());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(BytesOf(*decoded), bytes);
}
