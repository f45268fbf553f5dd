/*
 * Pins the byte layout of the request, response and handshake headers, and the behaviour of the
 * block buffer and the fixed text reader. The header tests copy an object's memory through BytesOf
 * and compare it with vectors built by hand, so a moved, resized or reordered field fails.
 * Multi-byte values are expected low byte first, which ties these tests to little-endian hosts.
 * The buffer tests depend on call order: blocks are pushed first, and each Fill continues where
 * the previous one stopped.
 */
#include "server/remoting/wire/FixedTextField.h"
#include "server/remoting/wire/HandshakeRequestHeader.h"
#include "server/remoting/wire/HandshakeResponseHeader.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/RequestHeaderCommon.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace QorRemoteCommon::OverNetworkStructures;

namespace {

// Copies the object representation, so padding would show up as extra bytes instead of being
// hidden by a field-by-field comparison.
template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Sixteen different bytes, 0xA0 to 0xAF, so a shifted or reversed session id cannot compare equal.
SessionId SampleSession() {
  SessionId id{};
  for (uint8_t i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

}  // namespace

TEST(WireHeadersTest, StopInstanceRequestIsByteExact) {
  const RequestHeaderCommon header(SampleSession(), StopInstance, RemoteClientServiceId, 0);
  std::vector<uint8_t> expected = {'I', 'X', 'O', 'R', 'E', 'M', 'O', 'T', 'E', 'R', 'E', 'Q', 0};
  expected.insert(expected.end(), 8, 0);
  for (uint8_t i = 0; i < 16; ++i) expected.push_back(static_cast<uint8_t>(0xA0 + i));
  // The message code takes four bytes, low byte first (0x1F, 0, 0, 0), and the service id 0xFA one
  // byte at offset 13 + 8 + 16 + 4 = 41.
  for (uint8_t b : {0x1F, 0x00, 0x00, 0x00, 0xFA}) expected.push_back(b);
  expected.insert(expected.end(), 8, 0);
  expected.push_back(0);
  // Checks the hand-built vector itself: 13 + 8 + 16 + 5 + 8 + 1 = 51.
  ASSERT_EQ(expected.size(), 51u);
  EXPECT_EQ(BytesOf(header), expected);
  EXPECT_TRUE(header.RequestHeader.IsCorrect());
}

TEST(WireHeadersTest, HandshakeIsByteExact) {
  const HandshakeRequestHeader greeting(SampleSession(), 0x2A);
  std::vector<uint8_t> expected = {'I', 'X', 'O', 'R', 'E', 'M', 'O', 'T', 'E', 'R', 'E', 'Q', 0};
  for (uint8_t i = 0; i < 16; ++i) expected.push_back(static_cast<uint8_t>(0xA0 + i));
  expected.push_back(0x2A);
  ASSERT_EQ(expected.size(), 30u);
  EXPECT_EQ(BytesOf(greeting), expected);

  // A receiver prepares the signature, a zero session id and no service.
  const HandshakeRequestHeader prepared;
  // Only the 13 signature bytes are kept from the greeting; 16 zeros and the 255 bring the length
  // back to 30.
  std::vector<uint8_t> preparedBytes(expected.begin(), expected.begin() + 13);
  preparedBytes.insert(preparedBytes.end(), 16, 0);
  preparedBytes.push_back(255);
  EXPECT_EQ(BytesOf(prepared), preparedBytes);

  HandshakeResponseHeader answer;
  EXPECT_EQ(BytesOf(answer), std::vector<uint8_t>(8, 0));
  answer.Result = 45;
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments.
  EXPECT_EQ(BytesOf(answer), (std::vector<uint8_t>{45, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WireHeadersTest, DefaultsAreWhatReceiversPrepare) {
  const RequestHeaderCommon request;
  std::vector<uint8_t> expected(51, 0);
  // Offset 41 is the service id, the one field whose default is not zero. The signature stays zero
  // too, so IsCorrect() fails until real bytes arrive.
  expected[41] = 255;
  EXPECT_EQ(BytesOf(request), expected);
  EXPECT_FALSE(request.RequestHeader.IsCorrect());

  const ResponseHeaderCommon response;
  const auto bytes = BytesOf(response);
  // Comparing 13 bytes takes in the literal's own terminating zero, which is part of the
  // signature.
  EXPECT_EQ(std::memcmp(bytes.data(), "IXOREMOTERES", 13), 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 13, bytes.end()), std::vector<uint8_t>(36, 0));
  EXPECT_TRUE(response.ResponseHeader.IsCorrect());
}

TEST(WireHeadersTest, SignatureChecksAllThirteenBytes) {
  ResponseHeaderCommon header(SampleSession(), LockDatastoreForCompaction, 0, 28);
  EXPECT_TRUE(header.ResponseHeader.IsCorrect());
  header.ResponseHeader.Bytes[12] = 'X';  // the terminating zero replaced
  EXPECT_FALSE(header.ResponseHeader.IsCorrect());
  // Restores the whole signature, so that the next failure comes from byte 9 alone and not from
  // the byte 12 changed above.
  header.ResponseHeader = ResponseSignature::Expected();
  header.ResponseHeader.Bytes[9] = 'Q';  // a request signature is not a response signature
  EXPECT_FALSE(header.ResponseHeader.IsCorrect());

  const auto bytes = BytesOf(ResponseHeaderCommon(SampleSession(), 28, -3, 0x0102));
  int64_t result = 0;
  // Result starts at 13 + 16 + 4 = 33, which is not aligned for an int64_t, so it is copied out
  // and not read through a cast pointer.
  std::memcpy(&result, bytes.data() + 33, 8);
  EXPECT_EQ(result, -3);
  EXPECT_EQ(bytes[29], 28);
  // PayloadSize follows at 33 + 8 = 41; 0x0102 travels as 0x02, then 0x01.
  EXPECT_EQ(bytes[41], 0x02);
  EXPECT_EQ(bytes[42], 0x01);
}

TEST(NonOwningDataBufferTest, AvailableLengthFollowsTheCursor) {
  NonOwningDataBuffer buffer;
  EXPECT_EQ(buffer.AvailableLength(), 0u);
  ResponseHeaderCommon header;
  std::array<uint8_t, 28> reply{};
  buffer.PushDataBlock(&header);
  buffer.PushDataBlock<uint8_t>(nullptr, 0);  // an empty block is allowed and passed over
  buffer.PushDataBlock(reply.data(), reply.size());
  EXPECT_EQ(buffer.Blocks().size(), 3u);
  // 49 header bytes + 0 + 28 reply bytes = 77.
  EXPECT_EQ(buffer.AvailableLength(), 77u);

  const ResponseHeaderCommon sent(SampleSession(), UnlockDatastoreForCompaction, 0, 28);
  buffer.Fill(&sent, sizeof(sent));
  EXPECT_EQ(buffer.AvailableLength(), 28u);
  EXPECT_EQ(buffer.CurrentBlock(), 2u);  // the empty block was skipped at once
  EXPECT_EQ(BytesOf(header), BytesOf(sent));

  std::array<uint8_t, 28> payload;
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
  buffer.Fill(payload.data(), 10);
  // The second call resumes at offset 10 of the same block, and 10 + 18 fills it exactly.
  buffer.Fill(payload.data() + 10, 18);
  EXPECT_EQ(buffer.AvailableLength(), 0u);
  EXPECT_EQ(reply, payload);
  EXPECT_EQ(buffer.Blocks().size(), 3u);  // nothing allocated while prepared blocks had room
}

TEST(NonOwningDataBufferTest, FillBeyondPreparedBlocksAppendsOneOwnedBlock) {
  NonOwningDataBuffer buffer;
  uint32_t prepared = 0;
  buffer.PushDataBlock(&prepared);
  const std::array<uint8_t, 10> incoming = {1, 0, 0, 0, 5, 6, 7, 8, 9, 10};
  // The first 4 of the 10 bytes go to `prepared`, which reads 1, 0, 0, 0 as 1; the remaining 6
  // need a block that the buffer allocates and owns.
  buffer.Fill(incoming.data(), incoming.size());
  EXPECT_EQ(prepared, 1u);
  ASSERT_EQ(buffer.Blocks().size(), 2u);
  EXPECT_TRUE(buffer.Blocks()[1].Owns());
  EXPECT_EQ(buffer.Blocks()[1].Size(), 6u);
  EXPECT_EQ(std::memcmp(buffer.Blocks()[1].Data(), incoming.data() + 4, 6), 0);
  // Offsets run across blocks: 9 - 4 = 5 is the last byte of the owned block, which holds 10.
  EXPECT_EQ(*buffer.At<uint8_t>(9), 10);
}

TEST(NonOwningDataBufferTest, AtLooksUpWithinOneBlock) {
  ResponseHeaderCommon header(SampleSession(), 27, 0, 28);
  std::array<uint8_t, 28> reply{};
  NonOwningDataBuffer buffer;
  buffer.PushDataBlock(&header);
  buffer.PushDataBlock(reply.data(), reply.size());
  EXPECT_EQ(buffer.At<ResponseHeaderCommon>(0), &header);
  EXPECT_EQ(buffer.At<uint8_t>(49), reply.data());  // a boundary offset is read from the next block
  // The header covers offsets 0 to 48 and the reply 49 to 76, so 77 is the first offset past the
  // end and yields null, not an exception.
  EXPECT_EQ(buffer.At<uint8_t>(76), reply.data() + 27);
  EXPECT_EQ(buffer.At<uint8_t>(77), nullptr);
  EXPECT_EQ(buffer.At<uint64_t>(1000), nullptr);

  // A structure split over two blocks cannot be returned as one pointer.
  std::array<uint8_t, 40> first{};
  std::array<uint8_t, 9> second{};
  NonOwningDataBuffer split;
  split.PushDataBlock(first.data(), first.size());
  split.PushDataBlock(second.data(), second.size());
  // The blocks hold 40 + 9 = 49 bytes, enough for the header in total, but only 40 of them are
  // contiguous.
  EXPECT_THROW(split.At<ResponseHeaderCommon>(0), AssertionFailedException);
}

TEST(NonOwningDataBufferTest, NullBlockWithCountIsRefused) {
  NonOwningDataBuffer buffer;
  EXPECT_THROW(buffer.PushDataBlock<uint32_t>(nullptr, 2), AssertionFailedException);
  // The refusal must leave the buffer unchanged, with no half-added block.
  EXPECT_TRUE(buffer.Blocks().empty());
  EXPECT_EQ(buffer.AvailableLength(), 0u);
}

TEST(NonOwningDataBufferTest, OwnershipOfBlocks) {
  std::array<uint8_t, 4> callers = {9, 8, 7, 6};
  ResponseHeaderCommon* copy = nullptr;
  {
    NonOwningDataBuffer buffer;
    buffer.PushDataBlock(callers.data(), callers.size());
    copy = buffer.PushOwnedDataBlock<ResponseHeaderCommon>(SampleSession(), 29, 7, 41);
    EXPECT_TRUE(buffer.Blocks()[1].Owns());
    EXPECT_EQ(buffer.At<ResponseHeaderCommon>(4), copy);
    EXPECT_TRUE(copy->ResponseHeader.IsCorrect());
    // The braces make an aligned temporary, because EXPECT_EQ takes its arguments by reference and
    // Result sits at an unaligned offset of a packed header.
    EXPECT_EQ(int64_t{copy->Result}, 7);
    EXPECT_EQ(uint64_t{copy->PayloadSize}, 41u);

    // Moving a buffer or a block hands the owned bytes over; ASan reports a
    // double free or a leak if they are released twice or never.
    NonOwningDataBuffer moved(std::move(buffer));
    auto block = NonOwningDataBuffer::DataBlock::Allocate(3);
    NonOwningDataBuffer::DataBlock target(std::move(block));
    EXPECT_EQ(block.Data(), nullptr);
    EXPECT_EQ(block.Size(), 0u);
    EXPECT_FALSE(block.Owns());
    EXPECT_TRUE(target.Owns());
    // The owned header keeps its address across the move, so `copy` is still valid while `moved`
    // lives.
    EXPECT_EQ(moved.At<ResponseHeaderCommon>(4), copy);
  }
  // Runs after the buffers are destroyed: a block the caller supplied is neither freed nor
  // changed.
  EXPECT_EQ(callers, (std::array<uint8_t, 4>{9, 8, 7, 6}));
}

TEST(FixedTextFieldTest, TextEndsAtTheFirstZeroByteInsideItsField) {
  struct Case {
    std::vector<char> Field;
    std::optional<std::string> Text;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {{'a', 'b', 0, 'c'}, "ab"},
      {{0, 'x', 'y', 'z'}, ""},
      {{'a', 'b', 'c', 0}, "abc"},
      // No zero byte: the bytes after the field are never looked at.
      {{'a', 'b', 'c', 'd'}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A zero right after the field, which a reader past its end would take.
    std::vector<char> bytes = c.Field;
    bytes.push_back(0);
    const auto text = ReadFixedTextField(bytes.data(), c.Field.size());
    EXPECT_EQ(text.has_value(), c.Text.has_value()) << std::string(c.Field.begin(), c.Field.end());
    // A mismatch is already reported above; this guard avoids dereferencing an empty optional.
    if (text && c.Text) {
      EXPECT_EQ(std::string(*text), *c.Text);
    }
  }
  char path[255];
  std::memset(path, 'p', sizeof(path));
  // The array overload deduces the capacity of 255. With no zero byte the field is refused; a zero
  // in the last place leaves 254 characters.
  EXPECT_FALSE(ReadFixedTextField(path).has_value());
  path[254] = 0;
  EXPECT_EQ(ReadFixedTextField(path)->size(), 254u);
}
