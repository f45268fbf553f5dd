// What the listener allows its peers: requests that stall or drip hold no
// io thread and lose their socket at their deadline; buffers counted against
// the memory budget, waited for without a thread and refused as busy (123)
// when no room comes in time; replies a peer does not read given up at
// their deadline.

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ListenerLimitsTest {

using QorRemoteServer::Remoting::ListenerLimits;
using QorRemoteServer::Remoting::RemoteServer;
using RemotingTest::RawSocket;
using RemotingTest::TestCallsWrapper;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kKiB = 1024;

ListenerLimits Limits(std::chrono::milliseconds base, std::chrono::milliseconds perMiB, uint64_t budget) {
  ListenerLimits limits;
  limits.HandshakeDeadline = base;
  limits.Transfers.Base = base;
  limits.Transfers.PerMiB = perMiB;
  limits.Budget = QorMisc::MemoryBudget::Create(budget);
  return limits;
}

class Listener {
 public:
  Listener(uint32_t ioThreads, const ListenerLimits& limits)
      : wrapper(std::make_shared<TestCallsWrapper>()),
        port(RemotingTest::FreePort()),
        server(std::make_unique<RemoteServer>(port, wrapper, ioThreads, limits)) {}

  std::unique_ptr<RawSocket> Join(uint8_t session = 1, int receiveBuffer = 0) {
    auto socket = std::make_unique<RawSocket>(port, receiveBuffer);
    EXPECT_EQ(socket->Handshake(RemotingTest::SessionOf(session)), std::optional<uint64_t>(0));
    return socket;
  }

  std::shared_ptr<TestCallsWrapper> wrapper;
  int port;
  std::unique_ptr<RemoteServer> server;
};

// The reply's header, after the request was sent whole.
std::optional<Wire::ResponseHeaderCommon> Request(RawSocket& socket, int32_t operation,
                                                  const std::vector<uint8_t>& payload) {
  if (!socket.SendRequest(socket.Session(), operation, payload)) return std::nullopt;
  return socket.ReceiveValue<Wire::ResponseHeaderCommon>();
}

// An echo on `socket`, answered whole and unchanged.
bool Echoes(RawSocket& socket, const std::vector<uint8_t>& payload) {
  const auto header = Request(socket, TestCallsWrapper::Echo, payload);
  if (!header || int64_t{header->Result} != 0 || uint64_t{header->PayloadSize} != payload.size()) return false;
  std::vector<uint8_t> echoed(payload.size());
  return socket.Receive(echoed.data(), echoed.size()) && echoed == payload;
}

// Whether the peer has closed `fd` (without waiting).
bool ClosedByPeer(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, 0) <= 0) return false;
  uint8_t byte = 0;
  const ssize_t received = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(ListenerLimitsTest, StalledAndDrippingRequestsHoldNoThreadAndLoseTheirSocketAtTheirDeadline) {
  // One io thread: a peer that held it would stop everyone.
  constexpr auto kDeadline = 3s;
  Listener listener(1, Limits(kDeadline, 1s, 64 << 20));
  const Wire::RequestHeaderCommon header(RemotingTest::SessionOf(1), TestCallsWrapper::Echo, 7, 100);
  std::vector<std::unique_ptr<RawSocket>> stalled;
  std::vector<std::unique_ptr<RawSocket>> dripping;
  const auto opened = Clock::now();
  for (int i = 0; i < 24; ++i) {
    // Mid-payload, mid-header, and silent right after the header.
    stalled.push_back(listener.Join());
    ASSERT_TRUE(stalled.back()->SendValue(header));
    ASSERT_TRUE(stalled.back()->Send(std::vector<uint8_t>(50, 1).data(), 50));
    stalled.push_back(listener.Join());
    ASSERT_TRUE(stalled.back()->Send(&header, 20));
    stalled.push_back(listener.Join());
    ASSERT_TRUE(stalled.back()->SendValue(header));
    dripping.push_back(listener.Join());
    ASSERT_TRUE(dripping.back()->SendValue(header));
  }
  // A byte at a time, fast enough to keep any per-byte timer from firing.
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (auto& socket : dripping) {
        const uint8_t byte = 7;
        ::send(socket->Fd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // Fresh clients are served throughout.
  int probes = 0;
  auto latest = Clock::now() - opened;
  std::vector<bool> closed(stalled.size() + dripping.size(), false);
  const auto all = [&](size_t i) -> RawSocket& {
    return i < stalled.size() ? *stalled[i] : *dripping[i - stalled.size()];
  };
  while (std::count(closed.begin(), closed.end(), true) < static_cast<long>(closed.size()) &&
         Clock::now() - opened < kDeadline + RemotingTest::Patience) {
    const auto probeStart = Clock::now();
    ++probes;
    auto fresh = listener.Join(2);
    EXPECT_TRUE(Echoes(*fresh, {1, 2, 3}));
    EXPECT_LT(Clock::now() - probeStart, 2s) << "a fresh client waited";
    for (size_t i = 0; i < closed.size(); ++i) {
      if (closed[i] || !ClosedByPeer(all(i).Fd())) continue;
      closed[i] = true;
      latest = Clock::now() - opened;
      // Not before the deadline: a peer is given all of it.
      EXPECT_GE(Clock::now() - opened, kDeadline - 500ms) << i;
    }
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  drip.join();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), static_cast<long>(closed.size()));
  EXPECT_LT(latest, kDeadline + RemotingTest::Patience / 2);
  // None of them ever reached the calls wrapper: only the probes did.
  EXPECT_EQ(listener.wrapper->Calls(), probes);
  EXPECT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 0; }));
  EXPECT_EQ(listener.server->Budget()->Reserved(), 0u);
}

TEST(ListenerLimitsTest, APayloadThatDoesNotFitWaitsForRoomWithoutAThread) {
  // Two io threads: one for the held call, one for everything else.
  Listener listener(2, Limits(RemotingTest::Patience, 1s, 1024 * kKiB));
  listener.wrapper->SetMaximumPayload(4 << 20);
  // A held call keeps 600 KiB; the next 600 KiB must wait.
  auto holding = listener.Join();
  ASSERT_TRUE(
      holding->SendRequest(RemotingTest::SessionOf(1), TestCallsWrapper::Hold, std::vector<uint8_t>(600 * kKiB, 1)));
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->HoldingLocked() == 1; }));
  EXPECT_EQ(listener.server->Budget()->Reserved(), 600 * kKiB);
  auto waiting = listener.Join();
  const std::vector<uint8_t> second(600 * kKiB, 2);
  std::optional<Wire::ResponseHeaderCommon> secondHeader;
  std::thread sender([&] { secondHeader = Request(*waiting, TestCallsWrapper::Echo, second); });
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->Budget()->WaitingCount() == 1; }));
  // The wait holds no thread: the other one serves a request that needs no
  // memory.
  auto probe = listener.Join(3);
  EXPECT_TRUE(Echoes(*probe, {}));
  EXPECT_EQ(listener.wrapper->Calls(), 2);
  listener.wrapper->Release();
  sender.join();
  ASSERT_TRUE(secondHeader.has_value());
  EXPECT_EQ(int64_t{secondHeader->Result}, 0);
  ASSERT_EQ(uint64_t{secondHeader->PayloadSize}, second.size());
  std::vector<uint8_t> echoed(second.size());
  ASSERT_TRUE(waiting->Receive(echoed.data(), echoed.size()));
  EXPECT_EQ(echoed, second);
  EXPECT_TRUE(RemotingTest::Eventually([&] { return listener.server->Budget()->Reserved() == 0; }));
}

TEST(ListenerLimitsTest, NoRoomInTimeOrTooLargeForTheBudgetIsAnsweredBusyAfterThePayload) {
  Listener listener(2, Limits(500ms, 100ms, 1024 * kKiB));
  listener.wrapper->SetMaximumPayload(4 << 20);
  auto socket = listener.Join();
  // More than the whole budget: answered at once, the payload drained.
  auto header = Request(*socket, TestCallsWrapper::Echo, std::vector<uint8_t>(2 << 20, 1));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(int64_t{header->Result}, QorDataStructs::QorNoResources);
  EXPECT_EQ(uint64_t{header->PayloadSize}, 0u);
  EXPECT_TRUE(Echoes(*socket, {4, 5}));

  // A held call keeps the room; the next request waits its deadline out.
  auto holding = listener.Join();
  ASSERT_TRUE(
      holding->SendRequest(RemotingTest::SessionOf(1), TestCallsWrapper::Hold, std::vector<uint8_t>(800 * kKiB, 1)));
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->HoldingLocked() == 1; }));
  const auto started = Clock::now();
  header = Request(*socket, TestCallsWrapper::Echo, std::vector<uint8_t>(300 * kKiB, 2));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(int64_t{header->Result}, QorDataStructs::QorNoResources);
  EXPECT_GE(Clock::now() - started, 500ms);
  // In step: the socket serves on, within what is free.
  EXPECT_TRUE(Echoes(*socket, {6}));
  EXPECT_EQ(listener.wrapper->Calls(), 3);
  listener.wrapper->Release();
  ASSERT_TRUE(holding->ReceiveValue<Wire::ResponseHeaderCommon>().has_value());
}

TEST(ListenerLimitsTest, TheCallsWorkingBytesAreCountedAndWaitedFor) {
  Listener listener(2, Limits(RemotingTest::Patience, 1s, 1024 * kKiB));
  listener.wrapper->SetWorkingBytes(700 * kKiB);
  auto holding = listener.Join();
  ASSERT_TRUE(holding->SendRequest(RemotingTest::SessionOf(1), TestCallsWrapper::Hold, std::vector<uint8_t>(100, 1)));
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->HoldingLocked() == 1; }));
  EXPECT_EQ(listener.server->Budget()->Reserved(), 700 * kKiB + 100);
  // The second one's payload is in, its working bytes wait.
  auto waiting = listener.Join();
  bool echoed = false;
  std::thread sender([&] { echoed = Echoes(*waiting, std::vector<uint8_t>(100, 2)); });
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->Budget()->WaitingCount() == 1; }));
  EXPECT_EQ(listener.server->Budget()->Reserved(), 700 * kKiB + 200);
  EXPECT_EQ(listener.wrapper->Calls(), 1);
  listener.wrapper->Release();
  sender.join();
  EXPECT_TRUE(echoed);
  // Working bytes larger than the budget can never be had: busy at once,
  // with or without a payload.
  listener.wrapper->SetWorkingBytes(2 << 20);
  for (const auto& payload : {std::vector<uint8_t>{}, std::vector<uint8_t>{9}}) {
    const auto header = Request(*waiting, TestCallsWrapper::Echo, payload);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(int64_t{header->Result}, QorDataStructs::QorNoResources);
  }
  listener.wrapper->SetWorkingBytes(0);
  EXPECT_TRUE(Echoes(*waiting, {}));
  EXPECT_EQ(listener.server->Budget()->Reserved(), 0u);
}

TEST(ListenerLimitsTest, AClientThatReadItsLastReplyIsAnsweredBusyEvenRightAfterALargeOne) {
  // The busy answer leaves only if the socket has room for it at once. A
  // client that read its last reply whole has acknowledged all of it with
  // its next request, so however large that reply was, a busy answer finds
  // room and the client learns "busy, retry" rather than losing the socket.
  Listener listener(2, Limits(RemotingTest::Patience, 1s, 1024 * kKiB));
  auto socket = listener.Join();
  const int64_t replyBytes = 16 << 20;
  std::vector<uint8_t> flood(sizeof(replyBytes));
  std::memcpy(flood.data(), &replyBytes, sizeof(replyBytes));
  std::vector<uint8_t> reply(static_cast<size_t>(replyBytes));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    listener.wrapper->SetWorkingBytes(0);
    auto header = Request(*socket, TestCallsWrapper::Flood, flood);
    ASSERT_TRUE(header.has_value());
    ASSERT_EQ(uint64_t{header->PayloadSize}, reply.size());
    ASSERT_TRUE(socket->Receive(reply.data(), reply.size()));
    // Working bytes beyond the whole budget: answered busy at once, with no
    // payload to drain meanwhile.
    listener.wrapper->SetWorkingBytes(2 << 20);
    header = Request(*socket, TestCallsWrapper::Echo, {});
    ASSERT_TRUE(header.has_value()) << "the socket ended instead of a busy answer";
    EXPECT_EQ(int64_t{header->Result}, QorDataStructs::QorNoResources);
  }
  EXPECT_EQ(listener.server->SessionsCount(), 1u);
}

TEST(ListenerLimitsTest, StoppingEndsRequestsThatWaitForMemory) {
  auto listener = std::make_unique<Listener>(2, Limits(RemotingTest::Patience, 1s, 1024 * kKiB));
  listener->wrapper->SetMaximumPayload(4 << 20);
  auto holding = listener->Join();
  ASSERT_TRUE(
      holding->SendRequest(RemotingTest::SessionOf(1), TestCallsWrapper::Hold, std::vector<uint8_t>(800 * kKiB, 1)));
  ASSERT_TRUE(listener->wrapper->WaitFor([&] { return listener->wrapper->HoldingLocked() == 1; }));
  auto waiting = listener->Join();
  ASSERT_TRUE(
      waiting->SendValue(Wire::RequestHeaderCommon(RemotingTest::SessionOf(1), TestCallsWrapper::Echo, 7, 800 * kKiB)));
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener->server->Budget()->WaitingCount() == 1; }));
  const auto budget = listener->server->Budget();
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    listener->wrapper->Release();
  });
  const auto started = Clock::now();
  listener->server.reset();
  EXPECT_LT(Clock::now() - started, RemotingTest::Patience / 2);
  release.join();
  EXPECT_TRUE(waiting->PeerCloses());
  EXPECT_EQ(budget->Reserved(), 0u);
  EXPECT_EQ(budget->WaitingCount(), 0u);
}

TEST(ListenerLimitsTest, LargeBuffersStayWithIdleConnectionsWithinTheBudgetAndMakeRoomForOthers) {
  constexpr uint64_t kMiB = 1024 * kKiB;
  // A request that found no room would be answered busy after 2 s plus 1 s
  // per MiB.
  Listener listener(2, Limits(2s, 1s, 8 * kMiB));
  listener.wrapper->SetMaximumPayload(8 * kMiB);
  const auto budget = listener.server->Budget();
  // A connection's large buffer stays, counted, and serves its next large
  // payload that fits in it.
  auto first = listener.Join();
  ASSERT_TRUE(Echoes(*first, std::vector<uint8_t>(3 * kMiB, 1)));
  const uint8_t* buffer = listener.wrapper->LastPayload();
  EXPECT_TRUE(RemotingTest::Eventually([&] { return budget->Reserved() == 3 * kMiB; }));
  ASSERT_TRUE(Echoes(*first, std::vector<uint8_t>(2 * kMiB, 2)));
  EXPECT_EQ(listener.wrapper->LastPayload(), buffer);
  EXPECT_TRUE(RemotingTest::Eventually([&] { return budget->Reserved() == 3 * kMiB; }));
  // One too small for the next payload is replaced, not added to; small
  // payloads leave it alone.
  ASSERT_TRUE(Echoes(*first, std::vector<uint8_t>(4 * kMiB, 3)));
  ASSERT_TRUE(Echoes(*first, {3}));
  EXPECT_TRUE(RemotingTest::Eventually([&] { return budget->Reserved() == 4 * kMiB; }));
  // Four more connections each send one large payload and go idle; every
  // one is served although the kept buffers fill the budget.
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (uint8_t i = 0; i < 4; ++i) {
    idle.push_back(listener.Join(static_cast<uint8_t>(10 + i)));
    const auto started = Clock::now();
    ASSERT_TRUE(Echoes(*idle.back(), std::vector<uint8_t>(2 * kMiB, static_cast<uint8_t>(4 + i)))) << i;
    EXPECT_LT(Clock::now() - started, 2s) << "waited for a buffer an idle connection kept";
    EXPECT_LE(budget->Reserved(), budget->Limit());
  }
  // A payload that needs nearly the whole budget is served at once too: the
  // idle connections give their buffers up.
  auto large = listener.Join(20);
  const auto started = Clock::now();
  ASSERT_TRUE(Echoes(*large, std::vector<uint8_t>(7 * kMiB, 9)));
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(RemotingTest::Eventually([&] { return budget->Reserved() == 7 * kMiB; }));
  // The connections whose buffers went are served as before.
  ASSERT_TRUE(Echoes(*first, std::vector<uint8_t>(kMiB + 1, 5)));
  for (auto& socket : idle) EXPECT_TRUE(Echoes(*socket, {6}));
  // Nothing stays counted once the connections are gone.
  first.reset();
  idle.clear();
  large.reset();
  EXPECT_TRUE(RemotingTest::Eventually([&] { return budget->Reserved() == 0 && budget->WaitingCount() == 0; }));
}

TEST(ListenerLimitsTest, CallsThatNeedWorkingMemoryLeaveKeptBuffersAloneWhileThereIsRoom) {
  constexpr uint64_t kMiB = 1024 * kKiB;
  Listener listener(2, Limits(2s, 1s, 16 * kMiB));
  listener.wrapper->SetMaximumPayload(8 * kMiB);
  // Every call asks for working memory, as a write asks for its replies.
  listener.wrapper->SetWorkingBytes(64 * kKiB);
  const auto budget = listener.server->Budget();
  auto writer = listener.Join();
  auto other = listener.Join(2);
  ASSERT_TRUE(Echoes(*writer, std::vector<uint8_t>(3 * kMiB, 1)));
  ASSERT_TRUE(Echoes(*other, std::vector<uint8_t>(2 * kMiB, 2)));
  const uint8_t* buffer = listener.wrapper->LastPayload();
  // Calls of both connections, one after another, each with its working
  // memory: the other connection's buffer stays counted and serves its next
  // payload.
  for (uint8_t round = 0; round < 3; ++round) {
    ASSERT_TRUE(Echoes(*writer, std::vector<uint8_t>(2 * kMiB + round, round)));
    EXPECT_TRUE(RemotingTest::Eventually([&] { return budget->Reserved() == 5 * kMiB; })) << int{round};
    ASSERT_TRUE(Echoes(*other, std::vector<uint8_t>(kMiB + kKiB * (round + 1), round)));
    EXPECT_EQ(listener.wrapper->LastPayload(), buffer) << int{round};
  }
}

TEST(ListenerLimitsTest, AReplyThePeerDoesNotReadIsGivenUpAtItsDeadline) {
  // One io thread, held by the send until the reply's deadline.
  Listener listener(1, Limits(1s, 1ms, 64 << 20));
  auto reader = listener.Join();
  const uint64_t replyBytes = uint64_t{64} << 20;
  ASSERT_TRUE(reader->SendRequest(RemotingTest::SessionOf(1), TestCallsWrapper::Flood,
                                  RemotingTest::CodePayload(static_cast<int64_t>(replyBytes))));
  // The reader reads nothing; its socket goes at the deadline, and the io
  // thread serves others again.
  auto other = listener.Join(3);
  EXPECT_TRUE(Echoes(*other, {1}));
  EXPECT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 1; }));
}

TEST(ListenerLimitsTest, ABusyAnswerThePeerHasNoRoomForEndsItsSocketInsteadOfHoldingAnIoThread) {
  // Deadlines far beyond the test's patience: an io thread that waited for
  // the peer to take the answer would stall every other connection.
  Listener listener(2, Limits(10min, 1s, 1024 * kKiB));
  listener.wrapper->SetMaximumPayload(4 << 20);
  // One such peer for each io thread (sockets are dealt out in turn): it
  // leaves its replies unread, so its socket has no room left, then sends a
  // request larger than the whole budget, which is drained and answered
  // busy by the io thread. Its receive buffer is fixed: on a loaded machine
  // the system could otherwise widen the window after the queue was filled
  // and let the answer leave after all.
  std::vector<std::unique_ptr<RawSocket>> unread;
  for (uint32_t i = 0; i < RemoteServer::SocketThreadsCount; ++i) unread.push_back(listener.Join(1, 4096));
  for (auto& socket : unread) {
    ASSERT_TRUE(socket->SendRequest(RemotingTest::SessionOf(1), TestCallsWrapper::Unread, {}));
  }
  for (auto& socket : unread) {
    ASSERT_TRUE(
        socket->SendRequest(RemotingTest::SessionOf(1), TestCallsWrapper::Echo, std::vector<uint8_t>(2 << 20, 1)));
  }
  // Its answer cannot leave at once: the socket ends, and the io threads
  // serve others.
  EXPECT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 0; }));
  auto other = listener.Join(3);
  EXPECT_TRUE(Echoes(*other, {1}));
}

}  // namespace ListenerLimitsTest
