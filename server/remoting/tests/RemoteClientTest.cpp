// The client transport against a scripted listener: what a greeting carries,
// how answers in pieces, refusals and broken handshakes are taken, and that a
// failed session leaves no socket open.

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/tests/RemotingTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using QorRemoteCommon::Remoting::RemoteClient;
using QorRemoteCommon::Remoting::RemotingException;
using RemotingTest::RawSocket;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
using namespace std::chrono_literals;

namespace RemoteClientTest {

// A listener on 127.0.0.1 that reads the handshake of every connection and
// then lets `answer` (connection, its index) reply. Connections stay open
// until the server goes.
class ScriptedServer {
 public:
  using Answer = std::function<void(RawSocket& connection, size_t index)>;

  // The port stays 0 in the zeroed address, so the system picks a free one, and getsockname reads
  // it back. The thread starts last: Serve uses listener_, and listen has already run, so a client
  // can connect as soon as the constructor returns, even before the first accept.
  explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  // The order matters: shutdown makes accept4 fail, which ends Serve; join then waits for an
  // answer still running, and only afterwards is the descriptor closed, so Serve never calls
  // accept4 on a closed or reused number. The members Serve works on are destroyed after the join.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    ::close(listener_);
  }

  int Port() const { return port_; }

  // Returns a copy taken under the lock. Serve files a greeting before it answers, so a client
  // that has its answer is sure to find its greeting here.
  std::vector<Wire::HandshakeRequestHeader> Greetings() {
    std::lock_guard lock(mutex_);
    return greetings_;
  }

  size_t ConnectionsCount() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  // Waits until `count` connections were answered.
  bool Answered(size_t count) {
    // The count rises after the script has returned, which can be later than the client's reaction
    // to the answer. Wait for it before looking at connections the script may still be using.
    return RemotingTest::Eventually([&] {
      std::lock_guard lock(mutex_);
      return answered_ >= count;
    });
  }

  // True when the client closed every connection the script left open.
  bool AllConnectionsClosedByClient() {
    // The lock is held while each peer is waited for, so Serve can file no further connection
    // meanwhile. A connection with a negative descriptor is passed over.
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
      if (connection->Fd() >= 0 && !connection->PeerCloses()) return false;
    }
    return true;
  }

  // Answers accepting the socket.
  static void Accept(RawSocket& connection, size_t) { connection.SendValue(Wire::HandshakeResponseHeader{}); }

 private:
  // Serves one connection at a time: the next accept comes only after the script has returned, so
  // the index follows the order of acceptance and a slow script delays later clients. Any failed
  // accept ends the loop.
  void Serve() {
    for (size_t index = 0;; ++index) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto connection = std::make_unique<RawSocket>(fd, true);
      Wire::HandshakeRequestHeader greeting;
      greeting.ServiceId = 0;
      // The result is not looked at: a connection that ends before its whole greeting arrived is
      // still filed, counted and given to the script.
      connection->Receive(&greeting, sizeof(greeting));
      // Taken before the move below. The object itself stays where it is when the vector grows, so
      // the pointer holds outside the lock.
      RawSocket* answering = connection.get();
      {
        std::lock_guard lock(mutex_);
        greetings_.push_back(greeting);
        connections_.push_back(std::move(connection));
      }
      // Runs without the lock, so a test can read the greetings and counts while a script sleeps
      // or sends.
      answer_(*answering, index);
      std::lock_guard lock(mutex_);
      ++answered_;
    }
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards the three members below, which the serving thread writes and the test's thread reads.
  std::mutex mutex_;
  std::vector<Wire::HandshakeRequestHeader> greetings_;
  std::vector<std::unique_ptr<RawSocket>> connections_;
  size_t answered_ = 0;
};

// Expects a QorException with exactly this code and a message that contains the text, so varying
// parts such as a system error number can be left out. Any other exception type passes through and
// fails the test.
template <typename Call>
void ExpectRemotingFailure(Call&& call, uint64_t code, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no failure";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), code) << e.what();
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

}  // namespace RemoteClientTest

using RemoteClientTest::ScriptedServer;

TEST(RemoteClientTest, EverySocketGreetsWithTheSessionIdAndAnAnswerInPiecesIsAccepted) {
  ScriptedServer server([](RawSocket& connection, size_t) {
    const Wire::HandshakeResponseHeader accepted;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&accepted);
    connection.Send(bytes, 3);
    // Paces the two pieces so that they mostly arrive apart; the test holds
    // when they do not.
    std::this_thread::sleep_for(30ms);
    // With the 3 bytes before, this makes the 8 of a whole answer. A client that took one short
    // read for the answer would fail here.
    connection.Send(bytes + 3, 5);
  });
  RemoteClient client;
  const auto sessionId = client.CreateConnectionInternal("127.0.0.1", server.Port(), 3, 9);

  const auto greetings = server.Greetings();
  ASSERT_EQ(greetings.size(), 3u);
  for (const auto& greeting : greetings) {
    EXPECT_TRUE(greeting.RequestHeader.IsCorrect());
    EXPECT_EQ(greeting.SessionId, sessionId);
    EXPECT_EQ(greeting.ServiceId, 9);
  }
  // A random version-4 id of the RFC 4122 variant.
  EXPECT_EQ(sessionId.data[6] >> 4, 4);
  // The mask keeps the top two bits, which must be 10: the byte lies between 0x80 and 0xBF.
  EXPECT_EQ(sessionId.data[8] & 0xC0, 0x80);
  EXPECT_NE(RemoteClient::NewSessionId(), RemoteClient::NewSessionId());
  EXPECT_EQ(client.SessionsCount(), 1u);
}

// Each case asks for four sockets, has the first two accepted and lets the third fail, so there
// are open sockets to clean up and one that must not be tried.
TEST(RemoteClientTest, FailedSessionIsNotFiledAndClosesEverySocketOpenedForIt) {
  struct Case {
    const char* name;
    ScriptedServer::Answer thirdAnswer;
    uint64_t code;
    const char* text;
  };
  // In this table 45 stands for a complete answer that refuses, and 50 for an answer that never
  // came whole or is not one of the protocol. The HTTP text is longer than 8 bytes, so it must be
  // told from a refusal by its content, not by its length.
  const std::vector<Case> cases = {
      {"refused", [](RawSocket& c, size_t) { c.SendValue(Wire::HandshakeResponseHeader{45}); }, 45,
       "Remote server rejected our connection attempt"},
      {"closed unanswered", [](RawSocket& c, size_t) { c.Close(); }, 50,
       "receive handshakeResponseHeader failed. System error code: "},
      {"answer cut short",
       [](RawSocket& c, size_t) {
         // The length is given because the text is all zero bytes. They equal the start of an
         // accepting answer, whose result is 0, so taking the fragment for the whole would accept
         // the socket.
         c.Send("\0\0\0", 3);
         c.Close();
       },
       50, "receive handshakeResponseHeader failed"},
      {"reset", [](RawSocket& c, size_t) { c.Reset(); }, 50, "receive handshakeResponseHeader failed"},
      {"not a QOR server", [](RawSocket& c, size_t) { c.Send("HTTP/1.1 400 Bad Request\r\n\r\n", 28); }, 50,
       "answer to the handshake is not a QOR server's answer"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new server for each case starts the index at 0 again; it is destroyed before the test case
    // its script refers to.
    ScriptedServer server([&](RawSocket& connection, size_t index) {
      if (index < 2) {
        ScriptedServer::Accept(connection, index);
      } else {
        testCase.thirdAnswer(connection, index);
      }
    });
    RemoteClient client;
    RemoteClientTest::ExpectRemotingFailure(
        [&] { client.CreateConnectionInternal("127.0.0.1", server.Port(), 4, 1); }, testCase.code, testCase.text);
    EXPECT_EQ(client.SessionsCount(), 0u);
    // The client can fail while the third script is still returning; this wait keeps the checks
    // below from meeting it half done.
    ASSERT_TRUE(server.Answered(3));
    EXPECT_EQ(server.ConnectionsCount(), 3u);  // the fourth socket was never opened
    EXPECT_TRUE(server.AllConnectionsClosedByClient());
  }
}

TEST(RemoteClientTest, UnusableArgumentsAreRefused) {
  struct Case {
    const char* address;
    int port;
    uint32_t sockets;
    const char* argument;
  };
  // The ports 0 and 65536 lie just outside the valid range; cut to 16 bits, 65536 would become 0.
  const std::vector<Case> cases = {
      {"127.0.0.1", 6666, 0, "socketsCount"},
      {"::1", 6666, 1, "address"},  // would be 0.0.0.0, this host itself
      {"localhost", 6666, 1, "address"},
      {"127.0.0.1", 0, 1, "port"},
      {"127.0.0.1", 65536, 1, "port"},
  };
  RemoteClient client;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.address);
    RemoteClientTest::ExpectRemotingFailure(
        [&] { client.CreateConnectionInternal(testCase.address, testCase.port, testCase.sockets, 1); },
        QorDataStructs::QorInvalidParameter, testCase.argument);
  }
  // Connect takes host names, so "localhost" passes here and the count of 0 is what gets refused.
  RemoteClientTest::ExpectRemotingFailure([&] { client.Connect("localhost", 6666, 0, 1); },
                                          QorDataStructs::QorInvalidParameter, "socketsCount");
}

TEST(RemoteClientTest, ResolutionTakesTheFirstIpv4Address) {
  using boost::asio::ip::make_address;
  struct Case {
    std::vector<boost::asio::ip::address> resolved;
    const char* expected;  // null: none
  };
  const std::vector<Case> cases = {
      {{make_address("::1"), make_address("127.0.0.1"), make_address("10.0.0.2")}, "127.0.0.1"},
      {{make_address("::ffff:10.1.2.3"), make_address("127.0.0.1")}, "10.1.2.3"},
      {{make_address("fe80::1"), make_address("::1")}, nullptr},
      {{}, nullptr},
  };
  for (const auto& testCase : cases) {
    const auto address = RemoteClient::FirstIpv4Address(testCase.resolved);
    if (testCase.expected == nullptr) {
      EXPECT_FALSE(address.has_value());
    } else {
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(address->to_string(), testCase.expected);
    }
  }
}

TEST(RemoteClientTest, HostNameReachesTheListenerOverIpv4) {
  ScriptedServer server(&ScriptedServer::Accept);
  RemoteClient client;
  const auto sessionId = client.Connect("localhost", server.Port(), 2, 250);
  ASSERT_EQ(server.Greetings().size(), 2u);
  EXPECT_EQ(server.Greetings()[0].SessionId, sessionId);
  EXPECT_EQ(server.Greetings()[0].ServiceId, 250);
}

// On Linux 111 is ECONNREFUSED: the number in the message comes from the system, while 50 is the
// failure's own code.
TEST(RemoteClientTest, ConnectingToAClosedPortFails) {
  RemoteClient client;
  RemoteClientTest::ExpectRemotingFailure(
      [&] { client.CreateConnectionInternal("127.0.0.1", RemotingTest::FreePort(), 2, 1); }, 50,
      "Connect socket failed. System error code: 111");
  EXPECT_EQ(client.SessionsCount(), 0u);
}

TEST(RemoteClientTest, UnknownOrClosedSessionIsRefused) {
  ScriptedServer server(&ScriptedServer::Accept);
  RemoteClient client;
  const auto sessionId = client.CreateConnectionInternal("127.0.0.1", server.Port(), 1, 1);
  EXPECT_NE(client.GetRemoteContextInternal(sessionId), nullptr);

  RemoteClientTest::ExpectRemotingFailure([&] { client.GetRemoteContextInternal(RemoteClient::NewSessionId()); }, 44,
                                          "Session has not been created");
  client.CloseConnectionInternal(sessionId);
  client.CloseConnectionInternal(sessionId);  // unknown by now: nothing happens
  RemoteClientTest::ExpectRemotingFailure([&] { client.GetRemoteContextInternal(sessionId); }, 44,
                                          "Session has not been created");
  // Closing the session must also close its socket, not just forget the id.
  EXPECT_TRUE(server.AllConnectionsClosedByClient());
}

TEST(RemoteClientTest, ResponseWithAWrongSignatureDropsTheSocket) {
  // The script sends the bad response right behind its acceptance, without waiting for a request;
  // the client finds it when it reads a header.
  ScriptedServer server([](RawSocket& connection, size_t index) {
    ScriptedServer::Accept(connection, index);
    Wire::ResponseHeaderCommon reply(RemotingTest::SessionOf(3), 1, 0, 0);
    // Only the last of the signature's 12 bytes is changed, so a comparison that stopped early
    // would let it through.
    reply.ResponseHeader.Bytes[11] = 'Q';  // "IXOREMOTEREQ"
    connection.SendValue(reply);
  });
  RemoteClient client;
  const auto sessionId = client.CreateConnectionInternal("127.0.0.1", server.Port(), 1, 1);
  {
    // The block lets go of the context before the checks below ask whether its socket was closed.
    auto context = client.GetRemoteContextInternal(sessionId);
    Wire::ResponseHeaderCommon header;
    EXPECT_THROW(context->ReadReponseHeader(header), AssertionFailedException);
    EXPECT_FALSE(context->IsUsable());
  }
  ASSERT_TRUE(server.Answered(1));
  EXPECT_TRUE(server.AllConnectionsClosedByClient());
  // The session itself is still known, or the code would be 44; it has merely lost its only
  // socket.
  RemoteClientTest::ExpectRemotingFailure([&] { client.GetRemoteContextInternal(sessionId); }, 50,
                                          "No sockets available");
}
