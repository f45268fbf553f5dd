// The client transport against the listener: replies read into prepared
// blocks or vectors, replies that do not fit, a socket lost mid-exchange, and
// many threads sharing one session.

#include "server/foundation/errors/Assert.h"
#include "server/remoting/client/NotVeryCriticalRemotingException.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

using QorRemoteCommon::Remoting::RemoteClient;
using QorRemoteCommon::Remoting::RemoteContext;
using QorRemoteServer::Remoting::RemoteServer;
using RemotingTest::TestCallsWrapper;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

namespace ClientServerTest {

// A listener and one client session against it, built afresh for each test or case. Replies come
// back in order on a socket, so the reply to one SendEcho is read before the next goes out on the
// same context.
struct Connection {
  explicit Connection(uint32_t sockets)
      : port(RemotingTest::FreePort()), server(port, std::make_shared<TestCallsWrapper>(), 4),
        sessionId(client.CreateConnectionInternal("127.0.0.1", port, sockets, 3)) {}

  // Only sends; the caller reads the reply through the same context. The request refers to the
  // payload's bytes without owning them, so payload has to live until SendRequest returns, which a
  // braced temporary in the call does.
  void SendEcho(RemoteContext& context, const std::vector<uint8_t>& payload) {
    Wire::NonOwningDataBuffer request;
    request.PushOwnedDataBlock<Wire::RequestHeaderCommon>(sessionId, TestCallsWrapper::Echo, uint8_t{3},
                                                          uint64_t{payload.size()});
    request.PushDataBlock(payload.data(), payload.size());
    context.SendRequest(request);
  }

  // Declaration order is construction order: the port is picked, the server is built on it, and
  // only then can sessionId be initialised by connecting through client. Destruction runs
  // backwards, so the client goes before the server.
  int port;
  RemoteServer server;
  RemoteClient client;
  Wire::SessionId sessionId;
};

// Counts up from first, wrapping past 255: Bytes(3, 254) is 254, 255, 0. Consecutive values make a
// shifted reply differ from what was sent.
std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

}  // namespace ClientServerTest

using ClientServerTest::Connection;

TEST(ClientServerTest, ReplyFillsThePreparedBlocksWithoutAllocating) {
  Connection connection(1);
  auto context = connection.client.GetRemoteContextInternal(connection.sessionId);
  const auto payload = ClientServerTest::Bytes(28, 1);
  connection.SendEcho(*context, payload);

  Wire::ResponseHeaderCommon header;
  std::array<uint8_t, 28> reply{};
  Wire::NonOwningDataBuffer response;
  response.PushDataBlock(&header);
  response.PushDataBlock(reply.data(), reply.size());
  context->ReadResponse(response);
  // Still the two blocks pushed above: reading added none, so the payload landed in reply itself.
  EXPECT_EQ(response.Blocks().size(), 2u);
  EXPECT_EQ(uint64_t{header.PayloadSize}, 28u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.end()), payload);

  // The same socket serves the next exchange, read as header and vector.
  connection.SendEcho(*context, {9, 8, 7});
  context->ReadReponseHeader(header);
  std::vector<uint8_t> bytes;
  // The limit equals the payload's size, so a reply of exactly the limit has to be accepted.
  context->ReadResponsePayload(header, bytes, 3);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 8, 7}));

  connection.SendEcho(*context, {});
  context->ReadReponseHeader(header);
  context->ReadResponsePayload(header, bytes, 3);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 8, 7}));  // an empty payload leaves the vector alone
  EXPECT_TRUE(context->IsUsable());
}

TEST(ClientServerTest, AShorterReplyFillsWhatItCarriesAndLeavesTheRestToTheCallersCheck) {
  // A header-only answer (an error code, "busy") is shorter than the reply
  // the caller prepared for, and must reach it: the read does not fail, it
  // fills only the bytes that came, and the caller tells a full reply by
  // the header's PayloadSize. The stream stays in step for the next one.
  Connection connection(1);
  auto context = connection.client.GetRemoteContextInternal(connection.sessionId);
  for (const size_t carried : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(carried);
    const auto payload = ClientServerTest::Bytes(carried, 1);
    connection.SendEcho(*context, payload);
    Wire::ResponseHeaderCommon header;
    std::array<uint8_t, 28> reply;
    // 0xEE lies outside the payload's values 1 to 5, so a byte written past the carried ones shows
    // up in the all_of check below.
    reply.fill(0xEE);
    Wire::NonOwningDataBuffer response;
    response.PushDataBlock(&header);
    response.PushDataBlock(reply.data(), reply.size());
    context->ReadResponse(response);
    EXPECT_EQ(uint64_t{header.PayloadSize}, carried);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + carried), payload);
    EXPECT_TRUE(std::all_of(reply.begin() + carried, reply.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(context->IsUsable());
  }
  // A full reply after two short ones: bytes left over on the socket would be taken for part of
  // its header. Its values, 40 to 67, repeat nothing sent before.
  const auto full = ClientServerTest::Bytes(28, 40);
  connection.SendEcho(*context, full);
  Wire::ResponseHeaderCommon header;
  std::vector<uint8_t> bytes;
  context->ReadReponseHeader(header);
  context->ReadResponsePayload(header, bytes, full.size());
  EXPECT_EQ(bytes, full);
}

TEST(ClientServerTest, ReplyLargerThanTheCallerAllowsIsRefusedAndItsSocketDropped) {
  // One way of reading a 30-byte echo and the error code it must end in; the two ways report the
  // same excess under different codes.
  struct Case {
    const char* name;
    std::function<void(RemoteContext&)> read;
    uint64_t code;
  };
  const std::vector<Case> cases = {
      {"prepared blocks",
       [](RemoteContext& context) {
         Wire::ResponseHeaderCommon header;
         std::array<uint8_t, 28> reply{};
         Wire::NonOwningDataBuffer response;
         response.PushDataBlock(&header);
         response.PushDataBlock(reply.data(), reply.size());
         context.ReadResponse(response);
       },
       QorDataStructs::QorAssertionFailed},
      {"vector",
       [](RemoteContext& context) {
         Wire::ResponseHeaderCommon header;
         context.ReadReponseHeader(header);
         std::vector<uint8_t> bytes;
         // One byte below the 30 that arrive, the closest limit that must still refuse.
         context.ReadResponsePayload(header, bytes, 29);
         ADD_FAILURE() << "read " << bytes.size() << " bytes";
       },
       QorDataStructs::QorRemotingInvalidResponse},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Each case needs its own connection, since the refusal costs the session its only socket.
    Connection connection(1);
    {
      // The inner scope ends the loan before the borrowing below; otherwise a failure there would
      // not tell a dropped socket from one still out.
      auto context = connection.client.GetRemoteContextInternal(connection.sessionId);
      connection.SendEcho(*context, ClientServerTest::Bytes(30, 0));
      try {
        testCase.read(*context);
        ADD_FAILURE() << "the reply was taken";
      } catch (const QorMisc::QorException& e) {
        EXPECT_EQ(e.GetErrorCode(), testCase.code);
      }
      EXPECT_FALSE(context->IsUsable());
    }
    // The one socket, its reply unread, was not lent again.
    try {
      // With the session's one socket dropped, borrowing itself has to throw, before anything is
      // sent.
      connection.client.GetRemoteContextInternal(connection.sessionId);
      ADD_FAILURE() << "the socket was lent again";
    } catch (const QorMisc::QorException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorRemotingGeneralCommunicationError);
    }
  }
}

TEST(ClientServerTest, AfterAFailedReceiveTheNextBorrowerGetsAnotherWorkingSocket) {
  Connection connection(2);
  int lost = -1;
  {
    auto context = connection.client.GetRemoteContextInternal(connection.sessionId);
    lost = context->GetSocket();
    Wire::NonOwningDataBuffer request;
    request.PushOwnedDataBlock<Wire::RequestHeaderCommon>(connection.sessionId, TestCallsWrapper::HangUp, uint8_t{3},
                                                          uint64_t{0});
    context->SendRequest(request);
    Wire::ResponseHeaderCommon header;
    // The request goes out normally; the loss surfaces at the first read, as this exception type.
    EXPECT_THROW(context->ReadReponseHeader(header), QorRemoteCommon::Remoting::NotVeryCriticalRemotingException);
  }
  // Three borrowings from a session opened with two sockets give a lost one that was still on
  // offer more than one chance to turn up.
  for (int i = 0; i < 3; ++i) {
    auto context = connection.client.GetRemoteContextInternal(connection.sessionId);
    EXPECT_NE(context->GetSocket(), lost);
    connection.SendEcho(*context, {5});
    Wire::ResponseHeaderCommon header;
    std::vector<uint8_t> bytes;
    context->ReadReponseHeader(header);
    context->ReadResponsePayload(header, bytes, 1);
    EXPECT_EQ(bytes, std::vector<uint8_t>{5});
  }
}

TEST(ClientServerTest, ManyThreadsShareOneSession) {
  // Eight threads over three sockets, so there are more borrowers than sockets.
  Connection connection(3);
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  for (uint8_t t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads run; the rest is captured by
    // reference, which holds because the threads are joined before those locals go.
    threads.emplace_back([&, t] {
      for (int call = 0; call < 20; ++call) {
        // The first byte, t * 20 + call, runs from 0 to 159 and differs for every pair, so a reply
        // meant for another thread or call cannot equal payload.
        const auto payload = ClientServerTest::Bytes(64 + t, static_cast<uint8_t>(t * 20 + call));
        auto context = connection.client.GetRemoteContextInternal(connection.sessionId);
        connection.SendEcho(*context, payload);
        Wire::ResponseHeaderCommon header;
        std::vector<uint8_t> bytes;
        context->ReadReponseHeader(header);
        context->ReadResponsePayload(header, bytes, payload.size());
        if (bytes == payload) ++correct;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(correct.load(), 8 * 20);
}
