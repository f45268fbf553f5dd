// The steps every dispatcher shares, behind a real listener: payloads bounded
// by their operation's rule, drained when refused or ignored, nothing stale,
// large buffers given back, and peers that close mid-payload.

#include "tests/support/LogCapture.h"
#include "server/remoting/listener/CallsWrapperBase.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace CallsWrapperBaseTest {

using QorRemoteServer::CallsWrapper::CallsWrapperBase;
using QorRemoteServer::CallsWrapper::PayloadRule;
using QorRemoteServer::Remoting::OpenSocketContext;
using QorRemoteServer::Remoting::RemoteServer;
using RemotingTest::RawSocket;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
using namespace std::chrono_literals;

constexpr int32_t kSmall = 1;    // kept, at most 16 bytes; echoed
constexpr int32_t kIgnored = 2;  // drained; echoes what it kept (nothing)
constexpr int32_t kLarge = 3;    // kept, at most 4 MiB; echoed
constexpr const char* kSmallRefusal = "Sixteen bytes at most";

// Echoes the payload its rule kept, and notes the payload vector's capacity
// when each request begins and when one fails.
class RuleCallsWrapper : public CallsWrapperBase {
 public:
  static PayloadRule RuleOf(int32_t operation) {
    return operation == kSmall     ? PayloadRule::Kept(16, kSmallRefusal)
           : operation == kIgnored ? PayloadRule::Ignored()
                                   : PayloadRule::Kept(4 << 20, "Too large");
  }

  PayloadRule PayloadRuleFor(const Wire::RequestHeaderCommon& header) override { return RuleOf(header.Operation); }

  void HandleRemoteCall(const std::shared_ptr<OpenSocketContext>& socketContext) override {
    OpenSocketContext& context = *socketContext;
    LargePayloadRelease release(context);
    Note(startCapacities_, context.Payload.capacity());
    const int32_t operation = context.RequestHeader.Operation;
    try {
      CallsWrapperBase::HandleRemoteCall(context, RuleOf(operation));
    } catch (...) {
      Note(failureCapacities_, context.Payload.capacity());
      throw;
    }
    Wire::NonOwningDataBuffer reply;
    reply.PushOwnedDataBlock<Wire::ResponseHeaderCommon>(context.RequestHeader.SessionId, operation, int64_t{0},
                                                         uint64_t{context.Payload.size()});
    reply.PushDataBlock(context.Payload.data(), context.Payload.size());
    WriteResponse(context, reply);
  }

  void HandleSocketDisconnected(const std::shared_ptr<OpenSocketContext>&) override {}

  std::vector<size_t> StartCapacities() {
    std::lock_guard lock(mutex_);
    return startCapacities_;
  }
  std::vector<size_t> FailureCapacities() {
    std::lock_guard lock(mutex_);
    return failureCapacities_;
  }

 private:
  void Note(std::vector<size_t>& list, size_t capacity) {
    std::lock_guard lock(mutex_);
    list.push_back(capacity);
  }

  std::mutex mutex_;
  std::vector<size_t> startCapacities_;
  std::vector<size_t> failureCapacities_;
};

class CallsWrapperBaseFixture : public ::testing::Test {
 protected:
  CallsWrapperBaseFixture()
      : wrapper_(std::make_shared<RuleCallsWrapper>()),
        port_(RemotingTest::FreePort()),
        server_(std::make_unique<RemoteServer>(port_, wrapper_, 4)) {}

  std::unique_ptr<RawSocket> Join() {
    auto socket = std::make_unique<RawSocket>(port_);
    EXPECT_EQ(socket->Handshake(session_), std::optional<uint64_t>(0));
    return socket;
  }

  // Sends a request and returns the reply's Result and payload.
  std::pair<int64_t, std::vector<uint8_t>> Call(RawSocket& socket, int32_t operation,
                                                const std::vector<uint8_t>& payload) {
    EXPECT_TRUE(socket.SendRequest(session_, operation, payload));
    const auto header = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
    if (!header) return {-1, {}};
    std::vector<uint8_t> replyPayload(header->PayloadSize);
    EXPECT_TRUE(socket.Receive(replyPayload.data(), replyPayload.size()));
    return {int64_t{header->Result}, replyPayload};
  }

  std::shared_ptr<RuleCallsWrapper> wrapper_;
  int port_;
  std::unique_ptr<RemoteServer> server_;
  Wire::SessionId session_ = RemotingTest::SessionOf(3);
};

TEST_F(CallsWrapperBaseFixture, PayloadsAboveTheRuleAreDrainedAndRefusedWithItsMessage) {
  QorTest::LogCapture log;
  auto socket = Join();
  EXPECT_EQ(Call(*socket, kSmall, std::vector<uint8_t>(16, 1)),
            std::make_pair(int64_t{0}, std::vector<uint8_t>(16, 1)));
  EXPECT_EQ(Call(*socket, kSmall, std::vector<uint8_t>(100000, 2)).first, 51);
  // In step: the next request is read as a request.
  EXPECT_EQ(Call(*socket, kSmall, {7, 8}), std::make_pair(int64_t{0}, std::vector<uint8_t>{7, 8}));
  server_.reset();
  EXPECT_FALSE(QorTest::LogCapture::Find(log.Records(), kSmallRefusal).empty());
  // Refused without growing the payload vector past the first request's.
  EXPECT_EQ(wrapper_->FailureCapacities(), std::vector<size_t>{16});
}

TEST_F(CallsWrapperBaseFixture, AnEmptyPayloadLeavesNothingOfTheRequestBefore) {
  auto socket = Join();
  EXPECT_EQ(Call(*socket, kSmall, {1, 2, 3}).second, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Call(*socket, kSmall, {}).second, std::vector<uint8_t>{});
}

TEST_F(CallsWrapperBaseFixture, AnIgnoredPayloadIsReadAndThrownAway) {
  auto socket = Join();
  EXPECT_EQ(Call(*socket, kIgnored, std::vector<uint8_t>(200000, 9)),
            std::make_pair(int64_t{0}, std::vector<uint8_t>{}));
  EXPECT_EQ(Call(*socket, kSmall, {4}).second, std::vector<uint8_t>{4});
}

TEST_F(CallsWrapperBaseFixture, APayloadVectorAboveTheKeptCapacityIsFreedAfterItsRequest) {
  auto socket = Join();
  EXPECT_EQ(Call(*socket, kLarge, std::vector<uint8_t>(10000, 1)).first, 0);
  EXPECT_EQ(Call(*socket, kLarge, std::vector<uint8_t>(2 << 20, 2)).first, 0);
  EXPECT_EQ(Call(*socket, kLarge, {3}).first, 0);
  const auto capacities = wrapper_->StartCapacities();
  ASSERT_EQ(capacities.size(), 3u);
  EXPECT_EQ(capacities[0], 10000u);
  EXPECT_GE(capacities[1], size_t{2} << 20);
  // The large one does not come with the next small request (the listener
  // keeps it aside for large ones); a small one stays.
  EXPECT_LE(capacities[2], CallsWrapperBase::KeptPayloadCapacity);
}

TEST_F(CallsWrapperBaseFixture, APeerClosingMidPayloadCostsOnlyItsSocket) {
  {
    auto socket = Join();
    // A size far above the rule: drained in fixed steps, nothing allocated.
    ASSERT_TRUE(socket->SendValue(Wire::RequestHeaderCommon(session_, kLarge, 7, uint64_t{1} << 40)));
    const std::vector<uint8_t> part(300000, 5);
    ASSERT_TRUE(socket->Send(part.data(), part.size()));
  }
  {
    auto socket = Join();
    ASSERT_TRUE(socket->SendValue(Wire::RequestHeaderCommon(session_, kLarge, 7, 1000)));
    ASSERT_TRUE(socket->Send(std::vector<uint8_t>(10).data(), 10));
  }
  EXPECT_TRUE(RemotingTest::Eventually([&] { return server_->SessionsCount() == 0; }));
  // Neither request reached the dispatcher, and nothing stayed reserved.
  EXPECT_TRUE(wrapper_->StartCapacities().empty());
  EXPECT_EQ(server_->Budget()->Reserved(), 0u);
  auto socket = Join();
  EXPECT_EQ(Call(*socket, kSmall, {6}).second, std::vector<uint8_t>{6});
}

}  // namespace CallsWrapperBaseTest
