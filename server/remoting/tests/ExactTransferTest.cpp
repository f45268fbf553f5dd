// Whole-message sends and receives of the client: a gathered buffer of many
// blocks arrives whole and in order through partial sends, and a peer that is
// gone shows as an error, never as a signal.

#include "server/remoting/client/ExactTransfer.h"
#include "server/remoting/client/NotVeryCriticalRemotingException.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/tests/RemotingTestSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace QorRemoteCommon::Remoting;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

namespace ExactTransferTest {

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far = std::make_unique<RemotingTest::RawSocket>(fds[1], true);
    // A small send buffer and a send timeout make a large message leave in
    // partial sends, each ended by the timeout after some bytes went.
    const int small = 4096;
    ::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const timeval shortWait{0, 2000};
    ::setsockopt(near, SOL_SOCKET, SO_SNDTIMEO, &shortWait, sizeof(shortWait));
    ::setsockopt(near, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof(shortWait));
  }
  ~Pair() { ::close(near); }

  int near = -1;
  std::unique_ptr<RemotingTest::RawSocket> far;
};

template <typename Call>
void ExpectSocketFailure(Call&& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no failure";
  } catch (const RemotingException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorRemotingGeneralCommunicationError);
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

}  // namespace ExactTransferTest

TEST(ExactTransferTest, GatheredBufferArrivesWholeThroughPartialSends) {
  ExactTransferTest::Pair pair;
  // More blocks than one gathered write takes, of uneven sizes, some empty.
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < 2500; ++i) {
    blocks.emplace_back((i * 37) % 300);
    for (size_t j = 0; j < blocks.back().size(); ++j) blocks.back()[j] = static_cast<uint8_t>(i * 7 + j);
    expected.insert(expected.end(), blocks.back().begin(), blocks.back().end());
  }
  Wire::NonOwningDataBuffer buffer;
  for (const auto& block : blocks) buffer.PushDataBlock(block.data(), block.size());

  std::vector<uint8_t> received(expected.size());
  std::thread reader([&] {
    // A slow reader, so that the sender keeps meeting a full buffer.
    for (size_t offset = 0, reads = 0; offset < received.size(); offset += 997, ++reads) {
      const size_t step = std::min<size_t>(997, received.size() - offset);
      EXPECT_TRUE(pair.far->Receive(received.data() + offset, step));
      if (reads % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  SendExactly(pair.near, buffer);
  reader.join();
  EXPECT_EQ(received, expected);

  // And back into a buffer: prepared blocks first, the rest in one owned block;
  // the receive timeout ends receives with nothing yet to read.
  std::thread writer([&] {
    for (size_t offset = 0, sends = 0; offset < expected.size(); offset += 1500, ++sends) {
      EXPECT_TRUE(pair.far->Send(expected.data() + offset, std::min<size_t>(1500, expected.size() - offset)));
      if (sends % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  uint64_t prepared = 0;
  Wire::NonOwningDataBuffer incoming;
  incoming.PushDataBlock(&prepared);
  ReceiveExactly(pair.near, incoming, expected.size());
  writer.join();
  ASSERT_EQ(incoming.Blocks().size(), 2u);
  EXPECT_EQ(std::memcmp(&prepared, expected.data(), sizeof(prepared)), 0);
  EXPECT_EQ(std::memcmp(incoming.Blocks()[1].Data(), expected.data() + 8, expected.size() - 8), 0);
}

TEST(ExactTransferTest, PeerGoneIsAnErrorNotASignal) {
  {
    ExactTransferTest::Pair pair;
    pair.far->Close();
    const uint8_t bytes[3] = {1, 2, 3};
    ExactTransferTest::ExpectSocketFailure([&] { SendExactly(pair.near, bytes, sizeof(bytes)); },
                                           "Send failed. System error code: " + std::to_string(EPIPE));
    Wire::NonOwningDataBuffer buffer;
    buffer.PushDataBlock(bytes, sizeof(bytes));
    ExactTransferTest::ExpectSocketFailure([&] { SendExactly(pair.near, buffer); }, "Send failed");
  }
  {
    // A receive that meets the end of the stream midway.
    ExactTransferTest::Pair pair;
    ASSERT_TRUE(pair.far->Send("ab", 2));
    pair.far->Close();
    uint8_t bytes[4];
    EXPECT_THROW(ReceiveExactly(pair.near, bytes, sizeof(bytes)), NotVeryCriticalRemotingException);
    ExactTransferTest::ExpectSocketFailure([&] { ReceiveExactly(pair.near, bytes, 1); },
                                           "Receive failed. System error code: 0");
  }
}
