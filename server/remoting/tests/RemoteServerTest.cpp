// The listener with the tests' calls wrapper and raw client sockets: start and
// stop, sessions and their end, error replies, and peers that misbehave.

#include "server/foundation/errors/QorException.h"
#include "tests/support/LogCapture.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/client/TcpKeepAlive.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/support/ExceptionCodeTable.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using QorRemoteServer::Remoting::RemoteServer;
using RemotingTest::RawSocket;
using RemotingTest::TestCallsWrapper;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
using namespace std::chrono_literals;

namespace RemoteServerTest {

// A listener on a free port with the tests' calls wrapper.
class Listener {
 public:
  explicit Listener(uint32_t ioThreads = 4, std::chrono::milliseconds handshakeDeadline = RemotingTest::Patience)
      : wrapper(std::make_shared<TestCallsWrapper>()),
        port(RemotingTest::FreePort()),
        server(std::make_unique<RemoteServer>(port, wrapper, ioThreads, LimitsOf(handshakeDeadline))) {}

  static QorRemoteServer::Remoting::ListenerLimits LimitsOf(std::chrono::milliseconds handshakeDeadline) {
    QorRemoteServer::Remoting::ListenerLimits limits;
    limits.HandshakeDeadline = handshakeDeadline;
    return limits;
  }

  // A socket greeted as a member of `session`.
  std::unique_ptr<RawSocket> Join(const Wire::SessionId& session) {
    auto socket = std::make_unique<RawSocket>(port);
    EXPECT_TRUE(socket->Connected());
    EXPECT_EQ(socket->Handshake(session), std::optional<uint64_t>(0));
    return socket;
  }

  std::shared_ptr<TestCallsWrapper> wrapper;
  int port;
  std::unique_ptr<RemoteServer> server;
};

// Sends an echo request and checks the whole reply.
void ExpectEcho(RawSocket& socket, const Wire::SessionId& session, const std::vector<uint8_t>& payload) {
  ASSERT_TRUE(socket.SendRequest(session, TestCallsWrapper::Echo, payload));
  const auto header = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->ResponseHeader.IsCorrect());
  EXPECT_EQ(header->SessionId, session);
  EXPECT_EQ(int32_t{header->Operation}, TestCallsWrapper::Echo);
  EXPECT_EQ(int64_t{header->Result}, 0);
  ASSERT_EQ(uint64_t{header->PayloadSize}, payload.size());
  std::vector<uint8_t> echoed(payload.size());
  ASSERT_TRUE(socket.Receive(echoed.data(), echoed.size()));
  EXPECT_EQ(echoed, payload);
}

}  // namespace RemoteServerTest

using RemoteServerTest::Listener;

// Both ends of a connection probe their peer when it goes quiet: a peer
// whose machine went silent ends its sessions (and a lock server's holds)
// within minutes, not after the system's default of over two hours.
TEST(RemoteServerTest, BothEndsOfAConnectionProbeAQuietPeer) {
  Listener listener;
  QorRemoteCommon::Remoting::RemoteClient client;
  client.CreateConnectionInternal("127.0.0.1", listener.port, 1, 0);

  using QorRemoteCommon::Remoting::TcpKeepAlive;
  const auto option = [](int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
  };
  int ends = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in self{};
    sockaddr_in peer{};
    socklen_t selfLength = sizeof(self);
    socklen_t peerLength = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || self.sin_family != AF_INET) {
      continue;
    }
    const int port = listener.port;
    if (ntohs(self.sin_port) != port && ntohs(peer.sin_port) != port) continue;
    ++ends;
    SCOPED_TRACE(ntohs(self.sin_port) == port ? "accepted end" : "client end");
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), TcpKeepAlive::IdleSeconds);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), TcpKeepAlive::IntervalSeconds);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), TcpKeepAlive::Probes);
  }
  EXPECT_EQ(ends, 2);
}

TEST(RemoteServerTest, StartLogsStoppingThenStartedAndAPortInUseIsRefused) {
  QorTest::LogCapture log;
  const int port = RemotingTest::FreePort();
  auto wrapper = std::make_shared<TestCallsWrapper>();
  {
    RemoteServer server(port, wrapper, 2);
    try {
      RemoteServer second(port, wrapper, 2);
      ADD_FAILURE() << "a second listener on the same port";
    } catch (const QorRemoteCommon::Remoting::RemotingException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFailedToStartListener);
      EXPECT_NE(std::string(e.what()).find("Failed to start listener on port " + std::to_string(port)),
                std::string::npos);
    }
  }
  std::vector<std::string> texts;
  for (const auto& record : log.Records()) {
    if (record.text.find("listener") != std::string::npos) texts.push_back(record.text);
  }
  const std::string started = "Started listener on port: " + std::to_string(port);
  const std::string refused = "Failed to start listener on port " + std::to_string(port);
  // First listener, refused second one, the first one's stop.
  EXPECT_EQ(texts, (std::vector<std::string>{"Stopping listener.", started, "Stopping listener.", refused,
                                             "Stopping listener."}));
}

TEST(RemoteServerTest, PortZeroListensOnTheDefaultPort) {
  {
    RawSocket probe(RemoteServer::DefaultPort);
    if (probe.Connected()) GTEST_SKIP() << "port 6666 is taken on this machine";
  }
  auto wrapper = std::make_shared<TestCallsWrapper>();
  std::unique_ptr<RemoteServer> server;
  try {
    server = std::make_unique<RemoteServer>(0, wrapper, 1);
  } catch (const QorRemoteCommon::Remoting::RemotingException&) {
    GTEST_SKIP() << "port 6666 is taken on this machine";
  }
  RawSocket socket(RemoteServer::DefaultPort);
  ASSERT_TRUE(socket.Connected());
  EXPECT_EQ(socket.Handshake(RemotingTest::SessionOf(1)), std::optional<uint64_t>(0));
}

namespace RemoteServerTest {

// A local IPv4 address other than the loopback one, when the machine has one.
std::optional<in_addr> OtherLocalAddress() {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) != 127) found = address;
  }
  ::freeifaddrs(interfaces);
  return found;
}

}  // namespace RemoteServerTest

TEST(RemoteServerTest, AGivenAddressIsTheOnlyOneListenedOnAndOneThatIsNoAddressIsRefused) {
  const int port = RemotingTest::FreePort();
  auto wrapper = std::make_shared<TestCallsWrapper>();
  {
    RemoteServer server("127.0.0.1", port, wrapper, 1);
    RawSocket socket(port);
    ASSERT_TRUE(socket.Connected());
    EXPECT_EQ(socket.Handshake(RemotingTest::SessionOf(1)), std::optional<uint64_t>(0));
    if (const auto other = RemoteServerTest::OtherLocalAddress()) {
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr = *other;
      EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      ::close(probe);
    }
  }
  for (const char* address : {"qor.example", "127.0.0.300", "::g"}) {
    try {
      RemoteServer server(address, port, wrapper, 1);
      ADD_FAILURE() << "listening on " << address;
    } catch (const QorRemoteCommon::Remoting::RemotingException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFailedToStartListener) << address;
    }
  }
}

TEST(RemoteServerTest, ZeroCallThreadsAreRefused) {
  try {
    RemoteServer server(RemotingTest::FreePort(), std::make_shared<TestCallsWrapper>(), 0);
    ADD_FAILURE() << "a listener without call threads";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter);
  }
}

TEST(RemoteServerTest, EveryGreetingIsAcceptedAndFiledUnderItsSession) {
  Listener listener;
  RawSocket oddGreeting(listener.port);
  Wire::HandshakeRequestHeader greeting(RemotingTest::SessionOf(2), 42);
  greeting.RequestHeader.Bytes[0] = 'Z';  // a wrong signature is answered too
  ASSERT_TRUE(oddGreeting.SendValue(greeting));
  const auto answer = oddGreeting.ReceiveValue<Wire::HandshakeResponseHeader>();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(uint64_t{answer->Result}, 0u);

  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->ConnectedCountLocked() == 1; }));
  EXPECT_EQ(listener.wrapper->Connected()[0], RemotingTest::SessionOf(2));
  EXPECT_EQ(listener.wrapper->ConnectedServiceIds()[0], 42);
  RemoteServerTest::ExpectEcho(oddGreeting, RemotingTest::SessionOf(2), {1, 2, 3});
}

TEST(RemoteServerTest, FirstSocketToEndReportsTheSessionAndTheLastOneReportsItEndedAndForgetsIt) {
  Listener listener;
  const auto session = RemotingTest::SessionOf(3);
  auto first = listener.Join(session);
  auto second = listener.Join(session);
  // Both filed (a greeting is answered just before its socket is filed).
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->ConnectedCountLocked() == 2; }));
  EXPECT_EQ(listener.server->SessionsCount(), 1u);

  first->Close();
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->DisconnectedCountLocked() == 1; }));
  EXPECT_EQ(listener.wrapper->Disconnected()[0], session);
  RemoteServerTest::ExpectEcho(*second, session, {4, 5});  // the other socket is still served
  EXPECT_TRUE(listener.wrapper->Ended().empty());

  // The session is forgotten only once its end has been reported.
  second->Close();
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 0; }));
  EXPECT_EQ(listener.wrapper->ReportsOf(session), "DE");

  // The session was forgotten with its last socket: the id starts afresh,
  // and a session of one socket gets both reports.
  auto again = listener.Join(session);
  RemoteServerTest::ExpectEcho(*again, session, {6});
  again->Close();
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->EndedCountLocked() == 2; }));
  EXPECT_EQ(listener.wrapper->ReportsOf(session), "DEDE");
}

TEST(RemoteServerTest, TheSessionsEndIsReportedAfterItsFirstReportAndAfterEverySocketThatJoinedMeanwhile) {
  // The last socket ends while the first report still runs: the session's
  // end waits for it.
  {
    Listener listener(2);
    listener.wrapper->HoldReports();
    const auto session = RemotingTest::SessionOf(14);
    auto first = listener.Join(session);
    auto second = listener.Join(session);
    first->Close();
    ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->ReportingLocked() == 1; }));
    // Ended by the server, on the call thread left.
    ASSERT_TRUE(second->SendRequest(session, TestCallsWrapper::HangUp, {}));
    EXPECT_TRUE(second->PeerCloses());
    EXPECT_EQ(listener.server->SessionsCount(), 1u);
    listener.wrapper->Release();
    ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->EndedCountLocked() == 1; }));
    EXPECT_EQ(listener.wrapper->ReportsOf(session), "DE");
    ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 0; }));
  }
  // A socket with the session's id that arrives while the session's end is
  // reported joins it: the session stays, and its end is reported again
  // after that socket, whether it ends during the report or after it.
  for (const bool endsDuringReport : {false, true}) {
    SCOPED_TRACE(endsDuringReport ? "ends during the report" : "ends after it");
    Listener listener(2);
    listener.wrapper->HoldSessionEnds();
    const auto session = RemotingTest::SessionOf(16);
    listener.Join(session)->Close();
    ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->EndingLocked() == 1; }));
    auto late = listener.Join(session);
    RemoteServerTest::ExpectEcho(*late, session, {2});
    if (endsDuringReport) {
      // Its end is handled a moment after its peer sees it, most often
      // before the release below; either way the session's end follows it.
      ASSERT_TRUE(late->SendRequest(session, TestCallsWrapper::HangUp, {}));
      EXPECT_TRUE(late->PeerCloses());
    }
    listener.wrapper->Release();
    if (!endsDuringReport) {
      ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->EndedCountLocked() == 1; }));
      RemoteServerTest::ExpectEcho(*late, session, {3});
      EXPECT_EQ(listener.server->SessionsCount(), 1u);
      late->Close();
    }
    ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->EndedCountLocked() == 2; }));
    EXPECT_EQ(listener.wrapper->ReportsOf(session), "DEE");
    ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 0; }));
  }
}

TEST(RemoteServerTest, FailedRequestIsAnsweredWithItsCodeAndTheSocketServesOn) {
  struct Case {
    int64_t code;
  };
  const std::vector<Case> cases = {{QorDataStructs::QorRemotingInvalidRequest}, {QorDataStructs::QorGenericError},
                                   {QorDataStructs::QorSimpleFileDoesNotExist}};
  Listener listener;
  const auto session = RemotingTest::SessionOf(4);
  auto socket = listener.Join(session);
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.code);
    ASSERT_TRUE(socket->SendRequest(session, TestCallsWrapper::Throw, RemotingTest::CodePayload(testCase.code)));
    const Wire::ResponseHeaderCommon expected(session, TestCallsWrapper::Throw, testCase.code, 0);
    const auto reply = socket->ReceiveValue<Wire::ResponseHeaderCommon>();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::memcmp(&*reply, &expected, sizeof(expected)), 0);  // all 49 bytes
    RemoteServerTest::ExpectEcho(*socket, session, {7, 8, 9});
  }
}

TEST(RemoteServerTest, StreamOutOfStepEndsTheSocket) {
  Listener listener;
  const auto session = RemotingTest::SessionOf(5);

  // A header with a wrong signature.
  auto wrongSignature = listener.Join(session);
  Wire::RequestHeaderCommon header(session, TestCallsWrapper::Echo, 7, 0);
  header.RequestHeader.Bytes[12] = '!';
  ASSERT_TRUE(wrongSignature->SendValue(header));
  EXPECT_TRUE(wrongSignature->PeerCloses());

  // A request the wrapper could not finish: no reply, the socket goes.
  auto hungUp = listener.Join(session);
  ASSERT_TRUE(hungUp->SendRequest(session, TestCallsWrapper::HangUp, {}));
  EXPECT_TRUE(hungUp->PeerCloses());

  EXPECT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->CallsLocked() == 1; }));
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 0; }));
}

// A connection acts for the session of its greeting only: what a call does
// for the session a request names (files opened, locks taken) is released
// when the greeting's session ends, so a request naming any other session
// would leave it held forever, or act for a session of another client. Such
// a request is refused without a call, its payload read past, and the
// connection serves on; also when it follows a served request at once.
TEST(RemoteServerTest, ARequestNamingAnotherSessionThanItsConnectionsIsRefusedWithoutACall) {
  Listener listener(2);
  listener.wrapper->SetMaximumPayload(1024 * 1024);
  const auto own = RemotingTest::SessionOf(12);
  const auto other = RemotingTest::SessionOf(13);
  auto otherSocket = listener.Join(other);  // a live session of another client
  auto socket = listener.Join(own);
  struct Case {
    const char* name;
    Wire::SessionId named;
    size_t payloadBytes;
    bool afterServedRequest;
  };
  const std::vector<Case> cases = {
      {"another client's session", other, 0, false},
      {"the nil session", Wire::SessionId{}, 0, false},
      {"another session with a small payload", other, 100, false},
      {"another session with a payload above the kept size", other, 300 * 1024, false},
      {"another session with a payload the rule does not keep", other, 2 * 1024 * 1024, false},
      {"another session right after a served request", other, 8, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const int callsBefore = listener.wrapper->Calls();
    std::vector<uint8_t> request;
    const auto append = [&request](const Wire::SessionId& session, const std::vector<uint8_t>& payload) {
      const Wire::RequestHeaderCommon header(session, TestCallsWrapper::Echo, 7, payload.size());
      const auto* raw = reinterpret_cast<const uint8_t*>(&header);
      request.insert(request.end(), raw, raw + sizeof(header));
      request.insert(request.end(), payload.begin(), payload.end());
    };
    if (testCase.afterServedRequest) append(own, {1, 2});
    append(testCase.named, std::vector<uint8_t>(testCase.payloadBytes, 0x33));
    std::thread sender([&] { EXPECT_TRUE(socket->Send(request.data(), request.size())); });
    if (testCase.afterServedRequest) {
      const auto served = socket->ReceiveValue<Wire::ResponseHeaderCommon>();
      ASSERT_TRUE(served.has_value());
      ASSERT_EQ(int64_t{served->Result}, 0);
      ASSERT_EQ(uint64_t{served->PayloadSize}, 2u);
      std::vector<uint8_t> echoed(2);
      ASSERT_TRUE(socket->Receive(echoed.data(), echoed.size()));
    }
    const auto reply = socket->ReceiveValue<Wire::ResponseHeaderCommon>();
    sender.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ResponseHeader.IsCorrect());
    EXPECT_EQ(int32_t{reply->Operation}, TestCallsWrapper::Echo);
    ASSERT_EQ(int64_t{reply->Result}, int64_t{QorDataStructs::QorRemotingInvalidRequest});
    ASSERT_EQ(uint64_t{reply->PayloadSize}, 0u);
    RemoteServerTest::ExpectEcho(*socket, own, {9, 9});  // in step, serving on
    EXPECT_EQ(listener.wrapper->Calls(), callsBefore + (testCase.afterServedRequest ? 2 : 1));
  }
  RemoteServerTest::ExpectEcho(*otherSocket, other, {5});
  EXPECT_EQ(listener.server->SessionsCount(), 2u);
}

// The other side of that refusal: a peer that names its greeting's session
// is never refused, whichever of the session's sockets it uses, with the nil
// id a client may greet with, and when it greets again with the same id after
// the session ended (a reconnect). Refusing an honest peer would be an outage.
TEST(RemoteServerTest, EverySocketNamingItsGreetingsSessionIsServed) {
  Listener listener(2);
  const auto session = RemotingTest::SessionOf(21);
  const Wire::SessionId nil{};
  auto first = listener.Join(session);
  auto second = listener.Join(session);
  auto unnamed = listener.Join(nil);
  for (int round = 0; round < 3; ++round) {
    RemoteServerTest::ExpectEcho(*first, session, {1, static_cast<uint8_t>(round)});
    RemoteServerTest::ExpectEcho(*second, session, {2, static_cast<uint8_t>(round)});
    RemoteServerTest::ExpectEcho(*unnamed, nil, {3, static_cast<uint8_t>(round)});
  }
  EXPECT_EQ(listener.server->SessionsCount(), 2u);
  first->Reset();
  second->Reset();
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 1; }));
  auto again = listener.Join(session);
  RemoteServerTest::ExpectEcho(*again, session, {4});
  RemoteServerTest::ExpectEcho(*unnamed, nil, {5});
  EXPECT_EQ(listener.wrapper->Calls(), 3 * 3 + 2);
}

TEST(RemoteServerTest, SilentPeerHoldsUpNoOneAndLosesItsSocketAtTheDeadline) {
  // One io thread: a handshake read that blocked would stop everything.
  Listener listener(1, 1s);
  RawSocket silent(listener.port);
  ASSERT_TRUE(silent.Connected());
  RawSocket halfGreeting(listener.port);
  ASSERT_TRUE(halfGreeting.Send("IXOREMOTE", 9));

  auto served = listener.Join(RemotingTest::SessionOf(6));
  RemoteServerTest::ExpectEcho(*served, RemotingTest::SessionOf(6), {1});

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.PeerCloses());
  EXPECT_TRUE(halfGreeting.PeerCloses());
  EXPECT_LT(std::chrono::steady_clock::now() - started, RemotingTest::Patience / 2);
  EXPECT_EQ(listener.wrapper->Connected().size(), 1u);
}

TEST(RemoteServerTest, PeersEndingAtAnyStepLeaveTheServerServing) {
  Listener listener(2);
  const auto session = RemotingTest::SessionOf(7);
  {
    RawSocket midHandshake(listener.port);
    ASSERT_TRUE(midHandshake.Send("IXOREMOTEREQ", 12));
  }
  {
    RawSocket resetMidHandshake(listener.port);
    ASSERT_TRUE(resetMidHandshake.Send("IXOREMOTEREQ", 12));
    resetMidHandshake.Reset();
  }
  {
    auto midHeader = listener.Join(session);
    ASSERT_TRUE(midHeader->Send("IXOREMOTEREQ", 12));
  }
  {
    auto midPayload = listener.Join(session);
    const Wire::RequestHeaderCommon header(session, TestCallsWrapper::Echo, 7, 100);
    ASSERT_TRUE(midPayload->SendValue(header));
    ASSERT_TRUE(midPayload->Send("0123456789", 10));
  }
  {
    auto reset = listener.Join(session);
    const Wire::RequestHeaderCommon header(session, TestCallsWrapper::Echo, 7, 100);
    ASSERT_TRUE(reset->SendValue(header));
    reset->Reset();
  }
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 0; }));

  auto healthy = listener.Join(RemotingTest::SessionOf(8));
  RemoteServerTest::ExpectEcho(*healthy, RemotingTest::SessionOf(8), {1, 2, 3, 4});
}

TEST(RemoteServerTest, RequestsArrivingInPiecesOrBackToBackAreServedWholeAndInOrder) {
  // The listener takes what a socket holds at once and waits for the rest:
  // every cut, in the header, at its end or in the payload, must join up.
  Listener listener(1);
  listener.wrapper->SetMaximumPayload(1024 * 1024);
  const auto session = RemotingTest::SessionOf(11);
  auto socket = listener.Join(session);
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  const Wire::RequestHeaderCommon header(session, TestCallsWrapper::Echo, 7, payload.size());
  std::vector<uint8_t> request(sizeof(header));
  std::memcpy(request.data(), &header, sizeof(header));
  request.insert(request.end(), payload.begin(), payload.end());
  const size_t headerSize = sizeof(header);
  for (const size_t cut : {size_t{1}, size_t{20}, headerSize - 1, headerSize, headerSize + 1, headerSize + 1500,
                           request.size() - 1}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(socket->Send(request.data(), cut));
    // Room for the listener to take the first piece alone; the reply is the
    // same either way.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(socket->Send(request.data() + cut, request.size() - cut));
    const auto reply = socket->ReceiveValue<Wire::ResponseHeaderCommon>();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(int64_t{reply->Result}, 0);
    ASSERT_EQ(uint64_t{reply->PayloadSize}, payload.size());
    std::vector<uint8_t> echoed(payload.size());
    ASSERT_TRUE(socket->Receive(echoed.data(), echoed.size()));
    EXPECT_EQ(echoed, payload);
  }

  // Requests in one send: each next one is already there when the call
  // before it ends, whether the call thread serves it itself (small, whole)
  // or hands it to the io threads (a large payload, a quick operation, a
  // payload still on its way); each is answered, in order.
  struct Queued {
    int32_t Operation;
    std::vector<uint8_t> Payload;
  };
  std::vector<uint8_t> large(200 * 1024);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i % 251);
  const std::vector<Queued> queued{{TestCallsWrapper::Echo, {1}},
                                   {TestCallsWrapper::Echo, {}},
                                   {TestCallsWrapper::Echo, large},
                                   {TestCallsWrapper::Quick, {4, 4}},
                                   {TestCallsWrapper::Echo, {5, 5, 5, 5, 5}},
                                   {TestCallsWrapper::Echo, payload}};
  std::vector<uint8_t> pipelined;
  for (const auto& each : queued) {
    const Wire::RequestHeaderCommon eachHeader(session, each.Operation, 7, each.Payload.size());
    const auto* raw = reinterpret_cast<const uint8_t*>(&eachHeader);
    pipelined.insert(pipelined.end(), raw, raw + sizeof(eachHeader));
    pipelined.insert(pipelined.end(), each.Payload.begin(), each.Payload.end());
  }
  // The last payload comes a moment after the rest.
  const size_t late = 1000;
  std::thread sender([&] {
    EXPECT_TRUE(socket->Send(pipelined.data(), pipelined.size() - late));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(socket->Send(pipelined.data() + pipelined.size() - late, late));
  });
  for (const auto& each : queued) {
    const auto reply = socket->ReceiveValue<Wire::ResponseHeaderCommon>();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(int32_t{reply->Operation}, each.Operation);
    EXPECT_EQ(int64_t{reply->Result}, 0);
    ASSERT_EQ(uint64_t{reply->PayloadSize}, each.Payload.size());
    std::vector<uint8_t> echoed(each.Payload.size());
    ASSERT_TRUE(socket->Receive(echoed.data(), echoed.size()));
    EXPECT_EQ(echoed, each.Payload);
  }
  sender.join();
  EXPECT_EQ(listener.wrapper->Calls(), 13);
}

TEST(RemoteServerTest, RequestsOfOneSessionAreServedInParallel) {
  Listener listener(3);
  const auto session = RemotingTest::SessionOf(9);
  auto first = listener.Join(session);
  auto second = listener.Join(session);
  ASSERT_TRUE(first->SendRequest(session, TestCallsWrapper::Hold, {1}));
  ASSERT_TRUE(second->SendRequest(session, TestCallsWrapper::Hold, {2}));
  // Both in progress at once, and a third socket is still greeted and served.
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->HoldingLocked() == 2; }));
  auto third = listener.Join(session);
  listener.wrapper->Release();
  const auto firstReply = first->ReceiveValue<Wire::ResponseHeaderCommon>();
  const auto secondReply = second->ReceiveValue<Wire::ResponseHeaderCommon>();
  ASSERT_TRUE(firstReply.has_value() && secondReply.has_value());
  EXPECT_EQ(int64_t{firstReply->Result}, 0);
  EXPECT_EQ(int64_t{secondReply->Result}, 0);
}

TEST(RemoteServerTest, NewClientsAndQuickRequestsAreServedWhileSlowCallsAndReportsHoldEveryCallThread) {
  Listener listener(2);
  listener.wrapper->HoldReports();
  // One call thread held by a call, the other by a session's end report.
  const auto holdingSession = RemotingTest::SessionOf(20);
  auto holding = listener.Join(holdingSession);
  ASSERT_TRUE(holding->SendRequest(holdingSession, TestCallsWrapper::Hold, {1}));
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->HoldingLocked() == 1; }));
  listener.Join(RemotingTest::SessionOf(21))->Close();
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->ReportingLocked() == 1; }));
  // Far more sessions end meanwhile than there are threads of any kind.
  constexpr int ending = 12;
  for (int i = 0; i < ending; ++i) listener.Join(RemotingTest::SessionOf(static_cast<uint8_t>(22 + i)))->Close();

  // A fresh client is greeted and its quick request answered, repeatedly;
  // a slow request of its waits for a call thread.
  const auto fresh = RemotingTest::SessionOf(60);
  auto probe = listener.Join(fresh);
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(probe->SendRequest(fresh, TestCallsWrapper::Quick, {i, 7}));
    const auto reply = probe->ReceiveValue<Wire::ResponseHeaderCommon>();
    ASSERT_TRUE(reply.has_value()) << "a quick request waited for a call thread";
    EXPECT_EQ(int32_t{reply->Operation}, TestCallsWrapper::Quick);
    ASSERT_EQ(uint64_t{reply->PayloadSize}, 2u);
    std::vector<uint8_t> echoed(2);
    ASSERT_TRUE(probe->Receive(echoed.data(), echoed.size()));
    EXPECT_EQ(echoed, (std::vector<uint8_t>{i, 7}));
  }
  auto second = listener.Join(fresh);
  ASSERT_TRUE(second->SendRequest(fresh, TestCallsWrapper::Echo, {9}));

  listener.wrapper->Release();
  for (RawSocket* waiting : {holding.get(), second.get()}) {
    const auto reply = waiting->ReceiveValue<Wire::ResponseHeaderCommon>();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(int64_t{reply->Result}, 0);
  }
  // Every ended session reported once.
  ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->DisconnectedCountLocked() == 1 + ending; }));
}

TEST(RemoteServerTest, AQuickReplyThePeerHasNoRoomForEndsItsSocketAtOnce) {
  Listener listener(1);
  const auto session = RemotingTest::SessionOf(61);
  auto greedy = listener.Join(session);
  const int small = 4096;
  ::setsockopt(greedy->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  // Quick requests sent without a reply read: once the replies fill the
  // socket buffers, the next one cannot leave and the socket ends, instead
  // of an io thread waiting for the peer.
  const std::vector<uint8_t> payload(60 * 1024, 3);
  bool sent = true;
  for (int i = 0; i < 4000 && sent; ++i) sent = greedy->SendRequest(session, TestCallsWrapper::Quick, payload);
  EXPECT_FALSE(sent) << "the server kept answering a peer that reads nothing";
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 0; }));

  auto other = listener.Join(RemotingTest::SessionOf(62));
  RemoteServerTest::ExpectEcho(*other, RemotingTest::SessionOf(62), {4});
}

TEST(RemoteServerTest, DestroyingTheServerEndsEverySessionWithoutReportingIt) {
  Listener listener(2);
  auto idle = listener.Join(RemotingTest::SessionOf(10));
  auto sameSession = listener.Join(RemotingTest::SessionOf(10));
  auto midPayload = listener.Join(RemotingTest::SessionOf(11));
  const Wire::RequestHeaderCommon header(RemotingTest::SessionOf(11), TestCallsWrapper::Echo, 7, 100);
  ASSERT_TRUE(midPayload->SendValue(header));  // the wrapper now blocks reading the payload
  RawSocket greeting(listener.port);           // still in its handshake
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 2; }));

  listener.server.reset();
  EXPECT_TRUE(idle->PeerCloses());
  EXPECT_TRUE(sameSession->PeerCloses());
  EXPECT_TRUE(midPayload->PeerCloses());
  EXPECT_TRUE(greeting.PeerCloses());
  EXPECT_TRUE(listener.wrapper->Disconnected().empty());
  EXPECT_TRUE(listener.wrapper->Ended().empty());
}

TEST(RemoteServerTest, RestartedListenerServesAgain) {
  Listener listener(2);
  auto before = listener.Join(RemotingTest::SessionOf(12));
  listener.server->StopListener();
  EXPECT_TRUE(before->PeerCloses());
  EXPECT_FALSE(RawSocket(listener.port).Connected());

  listener.server->RestartListener(listener.port);
  auto after = listener.Join(RemotingTest::SessionOf(12));
  RemoteServerTest::ExpectEcho(*after, RemotingTest::SessionOf(12), {3});
  EXPECT_TRUE(listener.wrapper->Disconnected().empty());
  EXPECT_TRUE(listener.wrapper->Ended().empty());
}

TEST(RemoteServerTest, PeerGoneBeforeItsReplyCostsOnlyItsSocket) {
  Listener listener(2);
  const auto session = RemotingTest::SessionOf(13);
  {
    // A reply far larger than the socket buffers: writing it to a closed
    // peer fails (a signal would end this process).
    auto leaving = listener.Join(session);
    ASSERT_TRUE(leaving->SendRequest(session, TestCallsWrapper::Hold, std::vector<uint8_t>(4 << 20, 1)));
    ASSERT_TRUE(listener.wrapper->WaitFor([&] { return listener.wrapper->HoldingLocked() == 1; }));
  }
  listener.wrapper->Release();
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.server->SessionsCount() == 0; }));
  auto staying = listener.Join(RemotingTest::SessionOf(14));
  RemoteServerTest::ExpectEcho(*staying, RemotingTest::SessionOf(14), {2});
}

namespace RemoteServerTest {

// Refuses every socket it is told about; the listener serves them anyway.
class RefusingCallsWrapper : public TestCallsWrapper {
 public:
  void HandleSocketConnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>&) override {
    throw QorMisc::QorException(QorDataStructs::QorDatastoreCorrupted, "Test refusal");
  }
};

}  // namespace RemoteServerTest

TEST(RemoteServerTest, FailuresOfTheCallsWrapperAreLoggedWithTheirCodes) {
  QorTest::LogCapture log;
  const auto session = RemotingTest::SessionOf(15);
  {
    const int port = RemotingTest::FreePort();
    RemoteServer server(port, std::make_shared<RemoteServerTest::RefusingCallsWrapper>(), 2);
    RawSocket socket(port);
    ASSERT_EQ(socket.Handshake(session), std::optional<uint64_t>(0));
    RemoteServerTest::ExpectEcho(socket, session, {1});  // served although refused
    for (int64_t code : {int64_t{QorDataStructs::QorGenericError}, int64_t{QorDataStructs::QorRemotingInvalidRequest}}) {
      ASSERT_TRUE(socket.SendRequest(session, TestCallsWrapper::Throw, RemotingTest::CodePayload(code)));
      ASSERT_TRUE(socket.ReceiveValue<Wire::ResponseHeaderCommon>().has_value());
    }
    RemoteServerTest::ExpectEcho(socket, session, {2});
  }
  std::vector<std::string> failures;
  for (const auto& record : log.Records()) {
    if (record.service == QorLogger::LogService::QorRemoteService) failures.push_back(record.text);
  }
  auto logged = [&](const std::string& text) {
    for (const auto& failure : failures) {
      if (failure.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("Handle socket connected failed with error 57"));
  EXPECT_TRUE(logged("Handle remote call failed with error 9"));
  EXPECT_TRUE(logged("ConnectionHandlerTaskEndedWrapper got error 9"));
  EXPECT_TRUE(logged("Handle remote call failed with remoting exception, error 51"));
  EXPECT_FALSE(logged("ConnectionHandlerTaskEndedWrapper got error 51"));
}

namespace RemoteServerTest {

// Throws a failure of the code table: for a request of operation
// RowOperation + n, row n; for a socket of a session whose first byte is
// RowSession, the row named by its second byte as the socket is connected.
class TableCallsWrapper : public TestCallsWrapper {
 public:
  static constexpr int32_t RowOperation = 100;
  static constexpr uint8_t RowSession = 0xEE;

  void HandleSocketConnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override {
    TestCallsWrapper::HandleSocketConnected(context);
    if (context->SessionId.data[0] == RowSession) QorTest::ExceptionCodeTable().at(context->SessionId.data[1]).Throw();
  }

  void HandleRemoteCall(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override {
    const int32_t operation = context->RequestHeader.Operation;
    // The requests carry no payload: nothing is left unread.
    if (operation >= RowOperation) QorTest::ExceptionCodeTable().at(operation - RowOperation).Throw();
    TestCallsWrapper::HandleRemoteCall(context);
  }
};

Wire::SessionId TableSession(uint8_t first, uint8_t second) {
  Wire::SessionId id{};
  id.data[0] = first;
  id.data[1] = second;
  id.data[15] = 0x5A;
  return id;
}

bool ThrowsRemotingException(const QorTest::ExceptionCodeRow& row) {
  try {
    row.Throw();
  } catch (const QorRemoteCommon::Remoting::RemotingException&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The record the listener writes for `row` after `prefix`: the failure's
// type and message (for a std::exception), then the text with its code.
std::string TableRecordText(const QorTest::ExceptionCodeRow& row, const std::string& prefix) {
  const std::string text = prefix +
                           (ThrowsRemotingException(row) ? " with remoting exception, error " : " with error ") +
                           std::to_string(row.Listener);
  const std::string what = QorTest::WhatOf(row);
  return what.empty() ? text : "Exception message: " + what + "\n" + text + "\n";
}

}  // namespace RemoteServerTest

TEST(RemoteServerTest, EveryClassOfFailureIsAnsweredWithItsListenerCodeOrEndsTheSocketAndIsLogged) {
  using RemoteServerTest::TableCallsWrapper;
  const auto& table = QorTest::ExceptionCodeTable();
  QorTest::LogCapture log;
  {
    const int port = RemotingTest::FreePort();
    RemoteServer server(port, std::make_shared<TableCallsWrapper>(), 2);
    uint8_t sockets = 0;
    auto session = RemoteServerTest::TableSession(0xED, sockets);
    auto socket = std::make_unique<RawSocket>(port);
    ASSERT_EQ(socket->Handshake(session), std::optional<uint64_t>(0));
    for (size_t row = 0; row < table.size(); ++row) {
      SCOPED_TRACE(table[row].Name);
      const int32_t operation = TableCallsWrapper::RowOperation + static_cast<int32_t>(row);
      ASSERT_TRUE(socket->SendRequest(session, operation, {}));
      if (table[row].Listener == QorDataStructs::QorRemotingGeneralCommunicationError) {
        // A socket failure: no reply, the socket ends; the next row gets a new one.
        EXPECT_TRUE(socket->PeerCloses());
        session = RemoteServerTest::TableSession(0xED, ++sockets);
        socket = std::make_unique<RawSocket>(port);
        ASSERT_EQ(socket->Handshake(session), std::optional<uint64_t>(0));
        continue;
      }
      const Wire::ResponseHeaderCommon expected(session, operation, static_cast<int64_t>(table[row].Listener), 0);
      const auto reply = socket->ReceiveValue<Wire::ResponseHeaderCommon>();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(std::memcmp(&*reply, &expected, sizeof(expected)), 0);
      RemoteServerTest::ExpectEcho(*socket, session, {3});  // and the socket serves on
    }

    // A failure while a socket is connected is logged, and the socket served.
    for (size_t row = 0; row < table.size(); ++row) {
      SCOPED_TRACE(table[row].Name);
      const auto rowSession = RemoteServerTest::TableSession(TableCallsWrapper::RowSession, static_cast<uint8_t>(row));
      RawSocket connected(port);
      ASSERT_EQ(connected.Handshake(rowSession), std::optional<uint64_t>(0));
      RemoteServerTest::ExpectEcho(connected, rowSession, {4});
    }
  }
  const auto records = log.Records();
  auto loggedOnce = [&](const std::string& text) {
    size_t found = 0;
    for (const auto& record : records) {
      if (record.service == QorLogger::LogService::QorRemoteService &&
          record.severity == QorLogger::LogSeverity::Error && record.text.find(text) != std::string::npos) {
        ++found;
      }
    }
    return found == 1;
  };
  for (const auto& row : table) {
    EXPECT_TRUE(loggedOnce(RemoteServerTest::TableRecordText(row, "Handle remote call failed"))) << row.Name;
    EXPECT_TRUE(loggedOnce(RemoteServerTest::TableRecordText(row, "Handle socket connected failed"))) << row.Name;
  }
}
