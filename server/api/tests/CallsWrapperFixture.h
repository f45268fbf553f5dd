#pragma once
// The storage dispatcher on the server end of a loopback connection, called
// directly as the listener would call it, over a fake storage API; and
// payloads built field by field.

#include "server/api/remote/CallsWrapper.h"
#include "server/api/tests/FakeStorageApi.h"
#include "server/foundation/errors/QorException.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace CallsWrapperTest {

using QorRemoteServer::CallsWrapper::CallsWrapper;
using QorRemoteServer::Remoting::OpenSocketContext;
using QorServerTest::FakeStorageApi;
using RemotingTest::RawSocket;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
using tcp = boost::asio::ip::tcp;

constexpr const char* kPointer = "Pointer should be incremented correctly";
constexpr const char* kSize = "Payload size mismatch";

// A payload built field by field.
class Payload {
 public:
  template <typename T>
  Payload& Add(const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), bytes, bytes + sizeof(T));
    return *this;
  }
  Payload& Fill(size_t count, uint8_t value = 0) {
    bytes_.insert(bytes_.end(), count, value);
    return *this;
  }
  // Cut or padded with zeros to `size` bytes.
  Payload& Resize(size_t size) {
    bytes_.resize(size);
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

template <typename T>
T ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

struct Outcome {
  // The dispatcher's refusal, when it refused.
  std::optional<uint64_t> Code;
  std::string Message;
  Wire::ResponseHeaderCommon Header;
  std::vector<uint8_t> Reply;
};

// The dispatcher on the server end of a loopback connection, called directly
// as the listener would call it.
class CallsWrapperFixture : public ::testing::Test {
 protected:
  CallsWrapperFixture() {
    tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    client_ = std::make_unique<RawSocket>(acceptor.local_endpoint().port());
    auto socket = std::make_shared<tcp::socket>(io_);
    acceptor.accept(*socket);
    // As the listener leaves its sockets.
    socket->native_non_blocking(true);
    context_ = std::make_shared<OpenSocketContext>();
    context_->Socket = socket;
    context_->RemoteEndpoint = socket->remote_endpoint();
    context_->SessionId = RemotingTest::SessionOf(9);
  }

  // Sends `payload` (declared as `declaredSize` bytes when given) and runs the
  // dispatcher; then reads the reply, unless the request was refused.
  Outcome Call(int32_t operation, const std::vector<uint8_t>& payload,
               std::optional<uint64_t> declaredSize = std::nullopt) {
    context_->RequestHeader =
        Wire::RequestHeaderCommon(context_->SessionId, operation, 250, declaredSize.value_or(payload.size()));
    std::thread sender([&] { client_->Send(payload.data(), payload.size()); });
    Outcome outcome;
    try {
      RemotingTest::ReceivePayloadAsTheListenerWould(dispatcher_, *context_);
      dispatcher_.HandleRemoteCall(context_);
    } catch (const QorMisc::QorException& e) {
      outcome.Code = e.GetErrorCode();
      const std::string what = e.what();
      outcome.Message = what.substr(0, what.find('\n'));
    }
    sender.join();
    if (outcome.Code) return outcome;
    const auto header = client_->ReceiveValue<Wire::ResponseHeaderCommon>();
    EXPECT_TRUE(header.has_value());
    if (!header) return outcome;
    outcome.Header = *header;
    EXPECT_TRUE(header->ResponseHeader.IsCorrect());
    EXPECT_EQ(header->SessionId, context_->SessionId);
    EXPECT_EQ(int32_t{header->Operation}, operation);
    outcome.Reply.resize(header->PayloadSize);
    EXPECT_TRUE(client_->Receive(outcome.Reply.data(), outcome.Reply.size()));
    return outcome;
  }

  // A request the dispatcher must refuse with 51 and `message`.
  void ExpectRefused(int32_t operation, const std::vector<uint8_t>& payload, const std::string& message) {
    const Outcome outcome = Call(operation, payload);
    EXPECT_EQ(outcome.Code, std::optional<uint64_t>(QorDataStructs::QorRemotingInvalidRequest))
        << "operation " << operation << ", " << payload.size() << " bytes";
    EXPECT_EQ(outcome.Message, message) << "operation " << operation << ", " << payload.size() << " bytes";
  }

  // `whole` is served; the same bytes cut short, or followed by a few more,
  // are refused with 51 and never reach the storage API (under the
  // sanitizers, a field read past a short payload fails here too). Every
  // length is tried up to 64 bytes (the fixed headers), then every 61st and
  // the last few.
  void ExpectOnlyTheWholePayloadServed(int32_t operation, const std::vector<uint8_t>& whole) {
    const size_t callsBefore = api_.Calls().size();
    const Outcome served = Call(operation, whole);
    EXPECT_FALSE(served.Code.has_value()) << "operation " << operation << ": " << served.Message;
    std::vector<size_t> lengths;
    for (size_t length = 0; length < whole.size(); length += length < 64 ? 1 : 61) lengths.push_back(length);
    for (size_t back = 1; back <= 3 && back <= whole.size(); ++back) lengths.push_back(whole.size() - back);
    for (const size_t extra : {1, 7, 8, 64}) lengths.push_back(whole.size() + extra);
    for (const size_t length : lengths) {
      std::vector<uint8_t> payload(whole);
      payload.resize(length, 0x5A);
      EXPECT_EQ(Call(operation, payload).Code, std::optional<uint64_t>(QorDataStructs::QorRemotingInvalidRequest))
          << "operation " << operation << ", " << length << " of " << whole.size() << " bytes";
    }
    EXPECT_EQ(api_.Calls().size(), callsBefore + 1) << "operation " << operation;
  }

  boost::asio::io_context io_;
  std::unique_ptr<RawSocket> client_;
  std::shared_ptr<OpenSocketContext> context_;
  FakeStorageApi api_;
  CallsWrapper dispatcher_{&api_};
};

}  // namespace CallsWrapperTest
