// The remote lock back-end against a scripted lock server on loopback: the
// bytes of a request, the pauses between "not granted yet" answers, a
// connection lost mid-lock, an unreachable server, error replies, refused
// try-locks, and a back-end destroyed while a lock call waits.

#include "server/coordination/client/ConnectionRefusedException.h"
#include "server/coordination/client/QorResourceLockServiceClientImplRemote.h"
#include "server/coordination/messages/ResourceLockRequest.h"
#include "server/coordination/messages/ResourceLockResponse.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/foundation/errors/Assert.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/listener/CallsWrapperBase.h"
#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace RemoteLockBackEndTest {

using namespace std::chrono_literals;
using QorCore::QorResourceLock::OperationId;
using QorCore::QorResourceLock::QorResourceLockServiceClientImplRemote;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
namespace LockWire = QorRemoteCommon::OverNetworkStructures::QorResourceLock;
using Clock = std::chrono::steady_clock;

struct SeenRequest {
  std::vector<uint8_t> Bytes;  // header and payload as received
  Wire::RequestHeaderCommon Header;
  LockWire::ResourceLockRequest Request;
  Clock::time_point At;
};

// A lock server whose answers a test scripts: `answer` gets the request's
// number (from 0) and the request; nullopt drops the socket instead. The
// keep-alive's GetServiceVersion is refused with 51, as a lock server does,
// and only counted (Probes).
class ScriptedLockServer : public QorRemoteServer::CallsWrapper::CallsWrapperBase {
 public:
  using Answer = std::function<std::optional<LockWire::ResourceLockResponse>(size_t, const SeenRequest&)>;

  explicit ScriptedLockServer(Answer answer) : answer_(std::move(answer)) {}

  void HandleRemoteCall(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override {
    if (context->RequestHeader.Operation == Wire::GetServiceVersion) {
      CallsWrapperBase::HandleRemoteCall(*context, QorRemoteServer::CallsWrapper::PayloadRule::Ignored());
      ++probes_;
      // A server that stalls: the request was read, and no answer comes.
      for (size_t left = unansweredProbes_.load(); left > 0;) {
        if (unansweredProbes_.compare_exchange_weak(left, left - 1)) return;
      }
      throw QorRemoteCommon::Remoting::RemotingException(QorDataStructs::QorRemotingInvalidRequest,
                                                         "Unknown operation");
    }
    CallsWrapperBase::HandleRemoteCall(*context, QorRemoteServer::CallsWrapper::PayloadRule::Kept(1024, "size"));
    SeenRequest seen;
    seen.Header = context->RequestHeader;
    seen.Bytes.resize(sizeof(seen.Header));
    std::memcpy(seen.Bytes.data(), &seen.Header, sizeof(seen.Header));
    seen.Bytes.insert(seen.Bytes.end(), context->Payload.begin(), context->Payload.end());
    seen.At = Clock::now();
    const auto request = LockWire::ResourceLockRequest::Decode(context->Payload.data(), context->Payload.size());
    if (request) seen.Request = *request;
    size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      index = requests_.size() - 1;
      changed_.notify_all();
    }
    const int32_t operation = context->RequestHeader.Operation;
    const auto answer = answer_(index, seen);
    if (!answer)
      throw QorRemoteCommon::Remoting::RemotingException(QorRemoteCommon::Remoting::SystemError{ECONNRESET},
                                                         "Dropped by the test");
    Wire::ResponseHeaderCommon header(context->RequestHeader.SessionId, operation, 0,
                                      operation == Wire::StopInstance ? 0 : sizeof(*answer));
    const Garble garble = index == garbledIndex_.load() ? garble_.load() : Garble::None;
    if (garble == Garble::Signature) header.ResponseHeader.Bytes[0] ^= 0xFF;
    if (garble == Garble::ShortPayload) header.PayloadSize = sizeof(*answer) / 2;
    Wire::NonOwningDataBuffer reply;
    reply.PushDataBlock(&header);
    if (operation != Wire::StopInstance) {
      reply.PushDataBlock(reinterpret_cast<const uint8_t*>(&*answer), static_cast<size_t>(header.PayloadSize));
    }
    QorRemoteServer::Remoting::SendExactly(reply, context->Socket);
    if (index == answeredTwice_.load()) QorRemoteServer::Remoting::SendExactly(reply, context->Socket);
  }
  void HandleSocketDisconnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>&) override {}

  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool WaitForRequests(size_t count) {
    std::unique_lock lock(mutex_);
    return QorTest::WaitFor(changed_, lock, [&] { return requests_.size() >= count; });
  }
  size_t Probes() const { return probes_.load(); }
  // The next `count` keep-alive requests get no answer.
  void LeaveProbesUnanswered(size_t count) { unansweredProbes_ = count; }
  // Request number `index` gets its answer twice: the second one waits in
  // the socket for whatever is sent there next.
  void AnswerTwice(size_t index) { answeredTwice_ = index; }
  // How request number `index`'s answer is spoilt: a response signature that
  // is not one, or half of the answer's bytes, announced as all there is.
  enum class Garble { None, Signature, ShortPayload };
  void GarbleAnswer(size_t index, Garble garble) {
    garble_ = garble;
    garbledIndex_ = index;
  }

 private:
  std::atomic<Garble> garble_{Garble::None};
  std::atomic<size_t> garbledIndex_{SIZE_MAX};
  std::atomic<size_t> answeredTwice_{SIZE_MAX};
  std::atomic<size_t> probes_{0};
  std::atomic<size_t> unansweredProbes_{0};
  Answer answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenRequest> requests_;
};

std::optional<LockWire::ResourceLockResponse> Reply(int32_t status, const SeenRequest& seen, int64_t error = 0) {
  return LockWire::ResourceLockResponse(status, error, seen.Request.OperationId);
}

// The registry of instance 3, pointing at the test's lock server; it counts
// the reloads, one per connection attempt.
class LockServerRegistry : public QorTest::LockServerAt {
 public:
  explicit LockServerRegistry(int port) : LockServerAt(3, port) {}
  void ReloadResourceLockServiceConfig() override {
    std::lock_guard lock(mutex_);
    reloads_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> Reloads() {
    std::lock_guard lock(mutex_);
    return reloads_;
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> reloads_;
};

// A scripted lock server (none when `answer` is empty), the registry and a
// back-end with millisecond connect pauses, torn down back-end first.
struct Harness {
  // No keep-alive unless asked for: its looks read the registry too.
  explicit Harness(ScriptedLockServer::Answer answer, std::chrono::milliseconds keepAlive = 0ms,
                   std::chrono::milliseconds leaseGrace = 30s, std::chrono::milliseconds leaseMargin = 5s,
                   uint32_t sockets = 4)
      : port(RemotingTest::FreePort()), registry(port) {
    if (answer) {
      server = std::make_shared<ScriptedLockServer>(std::move(answer));
      listener = std::make_unique<QorRemoteServer::Remoting::RemoteServer>(port, server, 4);
    }
    backEnd = std::make_unique<QorResourceLockServiceClientImplRemote>(
        sockets, &registry,
        QorResourceLockServiceClientImplRemote::Options{8, 1ms, &client, keepAlive, 5s, leaseGrace, leaseMargin});
  }
  ~Harness() { backEnd.reset(); }

  int port;
  std::shared_ptr<ScriptedLockServer> server;
  std::unique_ptr<QorRemoteServer::Remoting::RemoteServer> listener;
  LockServerRegistry registry;
  QorRemoteCommon::Remoting::RemoteClient client{5s};
  std::unique_ptr<QorResourceLockServiceClientImplRemote> backEnd;
};

std::vector<uint8_t> RequestSlice(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
  return {bytes.begin() + static_cast<ptrdiff_t>(offset), bytes.begin() + static_cast<ptrdiff_t>(offset + length)};
}

OperationId IdOf(const SeenRequest& seen) { return seen.Request.OperationId; }

}  // namespace RemoteLockBackEndTest

using RemoteLockBackEndTest::Harness;
using RemoteLockBackEndTest::Reply;
using RemoteLockBackEndTest::SeenRequest;
using namespace std::chrono_literals;
namespace RlWire = QorRemoteCommon::OverNetworkStructures;
namespace RlLockWire = QorRemoteCommon::OverNetworkStructures::QorResourceLock;

TEST(RemoteLockBackEndTest, WriteLockRequestCarriesEveryFieldAtItsOffset) {
  Harness harness([](size_t, const SeenRequest& seen) { return Reply(RlLockWire::ResourceLockDone, seen); });
  harness.backEnd->ExplicitlyConnect();
  const OperationId id = harness.backEnd->LockDatastoreWrite(42, 4);

  const auto requests = harness.server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& bytes = requests[0].Bytes;
  ASSERT_EQ(bytes.size(), 51u + 125u);
  EXPECT_EQ(RemoteLockBackEndTest::RequestSlice(bytes, 37, 4), (std::vector<uint8_t>{0x12, 0, 0, 0}));
  EXPECT_EQ(bytes[41], 3);
  EXPECT_EQ(RemoteLockBackEndTest::RequestSlice(bytes, 42, 8), (std::vector<uint8_t>{0x7D, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes[50], 0);
  const auto payload = RemoteLockBackEndTest::RequestSlice(bytes, 51, 125);
  EXPECT_EQ(RemoteLockBackEndTest::RequestSlice(payload, 0, 14),
            (std::vector<uint8_t>{2, 0, 0, 0, 2, 0, 0, 0, 0x34, 0, 0x32, 0, 0, 0}));
  EXPECT_EQ(payload[72], 3);
  EXPECT_EQ(RemoteLockBackEndTest::RequestSlice(payload, 73, 28), std::vector<uint8_t>(28, 0));
  EXPECT_EQ(RemoteLockBackEndTest::RequestSlice(payload, 101, 4), (std::vector<uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(RemoteLockBackEndTest::RequestSlice(payload, 105, 4), (std::vector<uint8_t>{0x0A, 0, 0, 0}));
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(requests[0]), id);
  EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(id.variant(), boost::uuids::uuid::variant_rfc_4122);

  // The unlock names the hold; a caller's timeout travels as given.
  harness.backEnd->UnlockDatastoreWrite(42, id, 4);
  OperationId timed{};
  EXPECT_TRUE(harness.backEnd->LockDatastoreWriteWithTimeout(42, 4, 250, timed));
  const auto later = harness.server->Requests();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(int32_t{later[1].Header.Operation}, RlWire::UnlockResource);
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(later[1]), id);
  EXPECT_EQ(int32_t{later[2].Request.Timeout}, 250);
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(later[2]), timed);
}

TEST(RemoteLockBackEndTest, EachSlotSendsItsResourceTypeLockTypeNameAndRequester) {
  struct Case {
    const char* slot;
    std::function<void(QorCore::QorResourceLock::QorResourceLockServiceClientImplRemote&)> call;
    int32_t operation, type, lockType;
    std::u16string name;
    uint32_t requester;
  };
  const OperationId held = QorCore::QorResourceLock::NewOperationId();
  const std::vector<Case> cases = {
      {"LockDatastoreRead", [](auto& b) { b.LockDatastoreRead(7, 5); }, 18, 2, 1, u"7", 5},
      {"UnlockDatastoreRead", [&](auto& b) { b.UnlockDatastoreRead(7, held, 5); }, 19, 2, 1, u"7", 5},
      {"LockDatastoreNotifyCompaction", [](auto& b) { b.LockDatastoreNotifyCompaction(18446744073709551615ull, 8); },
       18, 3, 2, u"18446744073709551615", 8},
      {"UnlockDatastoreNotifyCompaction", [&](auto& b) { b.UnlockDatastoreNotifyCompaction(9, held, 8); }, 19, 3, 2,
       u"9", 8},
      {"LockRefCountLogs", [](auto& b) { b.LockRefCountLogs(200); }, 18, 4, 2, u"200", 12},
      {"TryLockRefCountLogs",
       [](auto& b) {
         OperationId id{};
         b.TryLockRefCountLogs(3, id);
       },
       17, 4, 2, u"3", 12},
      {"UnlockRefCountLogs", [&](auto& b) { b.UnlockRefCountLogs(held, 3); }, 19, 4, 2, u"3", 12},
      {"LockAzureTable", [](auto& b) { b.LockAzureTable(u"QorCompactionQueue", 13); }, 18, 5, 2, u"QorCompactionQueue",
       13},
      {"UnlockAzureTable", [&](auto& b) { b.UnlockAzureTable(u"QorCompactionQueue", held, 13); }, 19, 5, 2,
       u"QorCompactionQueue", 13},
  };
  Harness harness([](size_t, const SeenRequest& seen) { return Reply(RlLockWire::ResourceLockDone, seen); });
  harness.backEnd->ExplicitlyConnect();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    c.call(*harness.backEnd);
    const auto requests = harness.server->Requests();
    ASSERT_EQ(requests.size(), i + 1) << c.slot;
    const SeenRequest& seen = requests.back();
    EXPECT_EQ(int32_t{seen.Header.Operation}, c.operation) << c.slot;
    EXPECT_EQ(int32_t{seen.Request.ResourceType}, c.type) << c.slot;
    EXPECT_EQ(int32_t{seen.Request.LockType}, c.lockType) << c.slot;
    EXPECT_EQ(seen.Request.Name(), c.name) << c.slot;
    EXPECT_EQ(uint32_t{seen.Request.ClientId.Kind}, c.requester) << c.slot;
    EXPECT_EQ(int32_t{seen.Request.Timeout}, 10) << c.slot;
    if (c.operation == 19) {
      EXPECT_EQ(RemoteLockBackEndTest::IdOf(seen), held) << c.slot;
    }
  }
}

TEST(RemoteLockBackEndTest, NamesUpToThirtyOneCharactersAreSentLongerOnesRefusedUnsent) {
  Harness harness([](size_t, const SeenRequest& seen) { return Reply(RlLockWire::ResourceLockDone, seen); });
  harness.backEnd->ExplicitlyConnect();
  harness.backEnd->LockAzureTable(std::u16string(31, u't'), 13);
  ASSERT_EQ(harness.server->Requests().size(), 1u);
  EXPECT_EQ(harness.server->Requests()[0].Request.Name(), std::u16string(31, u't'));
  EXPECT_THROW(harness.backEnd->LockAzureTable(std::u16string(32, u't'), 13), AssertionFailedException);
  EXPECT_EQ(harness.server->Requests().size(), 1u);
}

TEST(RemoteLockBackEndTest, NotGrantedYetIsAskedAgainWithTheSameIdAfterGrowingPauses) {
  Harness harness([](size_t index, const SeenRequest& seen) {
    return Reply(index < 3 ? RlLockWire::ResourceLockNotGrantedYet : RlLockWire::ResourceLockDone, seen);
  });
  harness.backEnd->ExplicitlyConnect();
  const OperationId id = harness.backEnd->LockDatastoreWrite(42, 4);
  const auto requests = harness.server->Requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::chrono::milliseconds pauses[] = {1ms, 2ms, 4ms};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(RemoteLockBackEndTest::IdOf(requests[i]), id) << i;
    EXPECT_EQ(requests[i].Header.IsRetry, 0) << i;
    if (i > 0) {
      EXPECT_GE(requests[i].At - requests[i - 1].At, pauses[i - 1]) << i;
    }
  }
}

TEST(RemoteLockBackEndTest, PausesDoubleUpToFourSecondsThenStartOver) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1},    {1, 2},       {2, 4},    {1024, 2048}, {2048, 4096},
                                                 {4096, 1}, {2499, 4998}, {2500, 1}, {5000, 1},    {70000, 1}};
  for (const auto& [previous, next] : cases) {
    EXPECT_EQ(QorCore::QorResourceLock::QorResourceLockServiceClientImplRemote::NextBackoff(previous), next)
        << previous;
  }
}

TEST(RemoteLockBackEndTest, ALostConnectionIsRenewedAndTheLockSentAgainAsRetry) {
  // The second request is dropped mid-exchange; all others are granted.
  Harness harness([](size_t index, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
    if (index == 1) return std::nullopt;
    return Reply(RlLockWire::ResourceLockDone, seen);
  });
  // Before any connection the first send fails on the nil session: it goes
  // out only after connecting, already as a retry.
  const OperationId first = harness.backEnd->LockDatastoreRead(1, 5);
  const OperationId second = harness.backEnd->LockDatastoreWrite(2, 4);
  harness.backEnd->UnlockDatastoreWrite(2, second, 4);

  const auto requests = harness.server->Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].Header.IsRetry, 1);
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(requests[0]), first);
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(requests[1]), second);
  EXPECT_EQ(requests[1].Header.IsRetry, 0);
  // The new session first asks again for the hold the lost one may have
  // taken with it: the same hold, as a repeated try-lock.
  EXPECT_EQ(int32_t{requests[2].Header.Operation}, RlWire::TryLockResource);
  EXPECT_EQ(requests[2].Header.IsRetry, 1);
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(requests[2]), first);
  EXPECT_EQ(requests[2].Request.Name(), u"1");
  EXPECT_EQ(int32_t{requests[2].Request.ResourceType}, 2);
  EXPECT_EQ(int32_t{requests[2].Request.LockType}, 1);
  EXPECT_EQ(uint32_t{requests[2].Request.ClientId.Kind}, 5u);
  EXPECT_NE(requests[2].Header.SessionId, requests[1].Header.SessionId);
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(requests[3]), second);
  EXPECT_EQ(requests[3].Header.IsRetry, 1);
  EXPECT_EQ(requests[3].Header.SessionId, requests[2].Header.SessionId);
  // A later call starts afresh.
  EXPECT_EQ(int32_t{requests[4].Header.Operation}, RlWire::UnlockResource);
  EXPECT_EQ(requests[4].Header.IsRetry, 0);
  EXPECT_EQ(harness.registry.Reloads().size(), 2u);
}

// A lock server that does not know the keep-alive's request refuses it (51)
// and keeps the connection, as every lock server did: an idle back-end keeps
// its lease through such refusals alone, long past the lease its last lock
// call gave, and nothing makes it reconnect.
TEST(RemoteLockBackEndTest, AnIdleBackEndKeepsItsLeaseThroughTheKeepAlivesRefusedRequests) {
  Harness harness(
      [](size_t, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
        return Reply(RlLockWire::ResourceLockDone, seen);
      },
      10ms, 1s, 200ms);
  EXPECT_FALSE(harness.backEnd->IsLeaseValid()) << "a lease before any answer";
  const OperationId held = harness.backEnd->LockDatastoreWrite(7, 4);
  EXPECT_TRUE(harness.backEnd->IsLeaseValid());
  const auto until = RemoteLockBackEndTest::Clock::now() + 2500ms;
  QorTest::Eventually([&] { return RemoteLockBackEndTest::Clock::now() >= until; });
  EXPECT_TRUE(harness.backEnd->IsLeaseValid());
  EXPECT_GT(harness.server->Probes(), 0u);
  EXPECT_EQ(harness.server->Requests().size(), 1u) << "the back-end reconnected and asked for its hold again";
  harness.backEnd->UnlockDatastoreWrite(7, held, 4);
}

// A keep-alive request left unanswered costs its socket; once the session has
// none left the lock server counts the instance as gone and drops its holds
// after the grace period, so the keep-alive must connect again and ask for
// them, not wait for a lock call that an idle instance may never make.
TEST(RemoteLockBackEndTest, AKeepAliveLeftUnansweredOnTheLastSocketIsFollowedByAReconnect) {
  Harness harness(
      [](size_t, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
        return Reply(RlLockWire::ResourceLockDone, seen);
      },
      10ms, 30s, 5s, 1);
  const OperationId held = harness.backEnd->LockDatastoreWrite(7, 4);
  // Only now: a probe the keep-alive sends before the lock's answer renewed
  // the lease would cost the session before the hold was ever asked for.
  harness.server->LeaveProbesUnanswered(1);
  ASSERT_TRUE(harness.server->WaitForRequests(2)) << "the hold was never asked for again on a new session";
  const std::vector<SeenRequest> requests = harness.server->Requests();
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(requests[1]), held);
  EXPECT_EQ(requests[1].Header.IsRetry, 1);
  EXPECT_NE(requests[1].Header.SessionId, requests[0].Header.SessionId);
  EXPECT_TRUE(QorTest::Eventually([&] { return harness.backEnd->IsLeaseValid(); }));
  harness.backEnd->UnlockDatastoreWrite(7, held, 4);
}

// The lock server's machine falls silent while every socket of the session
// is lent to calls waiting for its answers, which may take minutes to fail.
// A lock server started elsewhere over the stored holds keeps them only for
// its grace period: the back-end must follow the registry there by itself,
// and ask for its holds again, though no socket is free for its other looks.
TEST(RemoteLockBackEndTest, ABackEndWhoseSocketsAllWaitOnASilentServerFollowsTheRegistryElsewhere) {
  std::mutex mutex;
  std::condition_variable changed;
  bool silent = false, over = false;
  Harness harness(
      [&](size_t, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
        std::unique_lock lock(mutex);
        if (silent) changed.wait(lock, [&] { return over; });
        return Reply(RlLockWire::ResourceLockDone, seen);
      },
      10ms, 30s, 5s, 1);
  auto elsewhere = std::make_shared<RemoteLockBackEndTest::ScriptedLockServer>(
      [](size_t, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
        return Reply(RlLockWire::ResourceLockDone, seen);
      });
  const int elsewherePort = RemotingTest::FreePort();
  QorRemoteServer::Remoting::RemoteServer elsewhereListener(elsewherePort, elsewhere, 4);

  const OperationId held = harness.backEnd->LockDatastoreWrite(7, 4);
  {
    std::lock_guard lock(mutex);
    silent = true;
  }
  // Whatever fails below, the silent server's answer is let go before the
  // harness ends.
  struct LetGo {
    std::mutex& Mutex;
    std::condition_variable& Changed;
    bool& Over;
    ~LetGo() {
      std::lock_guard lock(Mutex);
      Over = true;
      Changed.notify_all();
    }
  };
  auto waiting = std::async(std::launch::async, [&] {
    try {
      return harness.backEnd->LockDatastoreWrite(8, 4);
    } catch (const std::exception&) {
      return OperationId{};
    }
  });
  LetGo letGo{mutex, changed, over};
  ASSERT_TRUE(harness.server->WaitForRequests(2));
  // The keep-alive's rounds read the registry, still naming the silent
  // server, and look at the session, whose only socket is lent. The pause
  // only lets them get there; a build that follows the registry passes
  // either way.
  std::this_thread::sleep_for(200ms);

  harness.registry.PointAt(elsewherePort);
  ASSERT_TRUE(elsewhere->WaitForRequests(1)) << "the back-end never came to the lock server now registered";
  const SeenRequest asked = elsewhere->Requests()[0];
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(asked), held);
  EXPECT_EQ(int32_t{asked.Header.Operation}, RlWire::TryLockResource);
  EXPECT_EQ(asked.Header.IsRetry, 1);
}

// The old lock server answers a lock just as the back-end follows the
// registry elsewhere, and the call files its hold only after the new
// session's holds were asked for again. Believed held, the lock must be held
// where the registry now points, or another instance is granted it there.
TEST(RemoteLockBackEndTest, ALockAnsweredOnTheSessionBeingReplacedIsAskedForWhereTheRegistryNowPoints) {
  const auto granting = [](size_t, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
    return Reply(RlLockWire::ResourceLockDone, seen);
  };
  Harness harness(granting, 10ms);
  auto elsewhere = std::make_shared<RemoteLockBackEndTest::ScriptedLockServer>(granting);
  const int elsewherePort = RemotingTest::FreePort();
  QorRemoteServer::Remoting::RemoteServer elsewhereListener(elsewherePort, elsewhere, 4);
  const OperationId held = harness.backEnd->LockDatastoreWrite(7, 4);

  // Declared first, gone last: the points let the held call go before its
  // future is waited for.
  std::future<OperationId> late;
  QorTest::SyncPoints points;
  const std::string answered = "QorResourceLockServiceClientImplRemote::Answered";
  points.Hold(answered);
  late = std::async(std::launch::async, [&] { return harness.backEnd->LockDatastoreWrite(8, 4); });
  ASSERT_TRUE(points.WaitUntilReached(answered));
  harness.registry.PointAt(elsewherePort);
  ASSERT_TRUE(elsewhere->WaitForRequests(1)) << "the back-end never came to the lock server now registered";
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(elsewhere->Requests()[0]), held);
  points.Release(answered);

  const OperationId granted = late.get();
  const auto requests = elsewhere->Requests();
  const auto asked = std::find_if(requests.begin(), requests.end(), [&](const SeenRequest& seen) {
    return RemoteLockBackEndTest::IdOf(seen) == granted && int32_t{seen.Header.Operation} != RlWire::UnlockResource;
  });
  ASSERT_NE(asked, requests.end()) << "granted by a lock server the registry no longer names";
  EXPECT_EQ(asked->Header.IsRetry, 1);
  harness.backEnd->UnlockDatastoreWrite(8, granted, 4);
  harness.backEnd->UnlockDatastoreWrite(7, held, 4);
}

// A release the old lock server answers just as the back-end follows the
// registry elsewhere, filed only after the new session sent the recent
// releases again: the lock server now registered may have restored the hold
// from storage before the old one stored its release, and keeps it for as
// long as the instance stays connected unless the release comes there too.
TEST(RemoteLockBackEndTest, AReleaseAnsweredOnTheSessionBeingReplacedIsSentWhereTheRegistryNowPoints) {
  const auto granting = [](size_t, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
    return Reply(RlLockWire::ResourceLockDone, seen);
  };
  Harness harness(granting, 10ms);
  auto elsewhere = std::make_shared<RemoteLockBackEndTest::ScriptedLockServer>(granting);
  const int elsewherePort = RemotingTest::FreePort();
  QorRemoteServer::Remoting::RemoteServer elsewhereListener(elsewherePort, elsewhere, 4);
  const OperationId released = harness.backEnd->LockDatastoreWrite(7, 4);
  const OperationId kept = harness.backEnd->LockDatastoreWrite(8, 4);

  // Only the release waits at the point: the test's own lock below passes.
  // Declared in this order so that, whatever fails, the release is let go
  // before its future is waited for.
  std::promise<void> go;
  const std::shared_future<void> goFuture = go.get_future().share();
  std::atomic<bool> first{true};
  std::future<void> release;
  struct LetGo {
    std::promise<void>& Go;
    bool Done = false;
    void Now() {
      if (!std::exchange(Done, true)) Go.set_value();
    }
    ~LetGo() { Now(); }
  } letGo{go};
  QorTest::SyncPoints points;
  const std::string answered = "QorResourceLockServiceClientImplRemote::Answered";
  points.SetCallback(answered, [&] {
    if (first.exchange(false)) goFuture.wait();
  });
  release = std::async(std::launch::async, [&] { harness.backEnd->UnlockDatastoreWrite(7, released, 4); });
  ASSERT_TRUE(points.WaitUntilReached(answered));
  harness.registry.PointAt(elsewherePort);
  ASSERT_TRUE(elsewhere->WaitForRequests(1)) << "the back-end never came to the lock server now registered";
  // Granted once the new session stands, whatever it repeated.
  const OperationId later = harness.backEnd->LockDatastoreWrite(9, 4);
  letGo.Now();
  release.get();

  const auto requests = elsewhere->Requests();
  const auto sentAgain = std::find_if(requests.begin(), requests.end(), [&](const SeenRequest& seen) {
    return RemoteLockBackEndTest::IdOf(seen) == released && int32_t{seen.Header.Operation} == RlWire::UnlockResource;
  });
  ASSERT_NE(sentAgain, requests.end()) << "released only where the registry no longer points";
  EXPECT_EQ(sentAgain->Header.IsRetry, 1);
  harness.backEnd->UnlockDatastoreWrite(9, later, 4);
  harness.backEnd->UnlockDatastoreWrite(8, kept, 4);
}

// Such a grant whose call then finds no lock server to ask again holds at the
// lock server that answered it while its caller is told it holds nothing: it
// is released once a session stands again.
TEST(RemoteLockBackEndTest, ALockAnsweredOnAReplacedSessionThatCannotBeAskedAgainIsReleasedOnceConnectedAgain) {
  Harness harness([](size_t, const SeenRequest& seen) { return Reply(RlLockWire::ResourceLockDone, seen); }, 10ms);
  harness.backEnd->ExplicitlyConnect();

  std::future<bool> late;
  QorTest::SyncPoints points;
  const std::string answered = "QorResourceLockServiceClientImplRemote::Answered";
  points.Hold(answered);
  late = std::async(std::launch::async, [&] {
    try {
      harness.backEnd->LockDatastoreWrite(8, 4);
      return true;
    } catch (const QorMisc::ConnectionRefusedException&) {
      return false;
    }
  });
  ASSERT_TRUE(points.WaitUntilReached(answered));
  // The registry names a lock server nobody runs: the session is replaced by
  // none, each round's connection loop (8 attempts) failing.
  const size_t reloads = harness.registry.Reloads().size();
  harness.registry.PointAt(RemotingTest::FreePort());
  ASSERT_TRUE(QorTest::Eventually([&] { return harness.registry.Reloads().size() >= reloads + 20; }));
  points.Release(answered);
  ASSERT_FALSE(late.get()) << "held without a lock server that was asked again";
  const OperationId granted = RemoteLockBackEndTest::IdOf(harness.server->Requests()[0]);

  harness.registry.PointAt(harness.port);
  EXPECT_TRUE(QorTest::Eventually([&] {
    const auto requests = harness.server->Requests();
    return std::any_of(requests.begin(), requests.end(), [&](const SeenRequest& seen) {
      return int32_t{seen.Header.Operation} == RlWire::UnlockResource && RemoteLockBackEndTest::IdOf(seen) == granted;
    });
  })) << "a grant its caller was told it does not hold stays at the lock server";
}

// A lock whose answer is lost and whose reconnection fails may still have been
// granted: once the lock server is reachable again the back-end releases it by
// itself, for the caller was told it holds nothing.
TEST(RemoteLockBackEndTest, ALockThatGaveUpUnansweredIsReleasedOnceConnectedAgain) {
  const int nobody = RemotingTest::FreePort();
  RemoteLockBackEndTest::LockServerRegistry* registry = nullptr;
  // The lock loses its answer, and the lock server is then unreachable until
  // the call gave up.
  Harness harness(
      [&](size_t index, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
        if (index == 0) {
          registry->PointAt(nobody);
          return std::nullopt;
        }
        return Reply(RlLockWire::ResourceLockDone, seen);
      },
      10ms);
  registry = &harness.registry;
  harness.backEnd->ExplicitlyConnect();
  EXPECT_THROW(harness.backEnd->LockDatastoreWrite(42, 4), QorMisc::ConnectionRefusedException);
  harness.registry.PointAt(harness.port);
  ASSERT_TRUE(harness.server->WaitForRequests(2)) << "the lock that may be held was never released";
  const auto requests = harness.server->Requests();
  EXPECT_EQ(int32_t{requests[1].Header.Operation}, RlWire::UnlockResource);
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(requests[1]), RemoteLockBackEndTest::IdOf(requests[0]));
  EXPECT_EQ(requests[1].Request.Name(), u"42");
  EXPECT_EQ(int32_t{requests[1].Request.ResourceType}, 2);
  EXPECT_EQ(int32_t{requests[1].Request.LockType}, 2);
  EXPECT_EQ(uint32_t{requests[1].Request.ClientId.Kind}, 4u);
}

// So is an unlock in the same case sent again: it may never have reached the
// lock server, whose hold would then lock every other instance out, and the
// holder itself too once it asks again. The lock taken again meanwhile has
// its own operation id, which the late unlock does not name.
TEST(RemoteLockBackEndTest, AnUnlockThatGaveUpUnansweredIsSentAgainOnceConnectedAgain) {
  const int nobody = RemotingTest::FreePort();
  RemoteLockBackEndTest::LockServerRegistry* registry = nullptr;
  // The unlock (1) loses its answer, and the lock server is then unreachable
  // until the call gave up.
  Harness harness(
      [&](size_t index, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
        if (index == 1) {
          registry->PointAt(nobody);
          return std::nullopt;
        }
        return Reply(RlLockWire::ResourceLockDone, seen);
      },
      10ms);
  registry = &harness.registry;
  const OperationId held = harness.backEnd->LockDatastoreRead(9, 5);
  EXPECT_THROW(harness.backEnd->UnlockDatastoreRead(9, held, 5), QorMisc::ConnectionRefusedException);
  harness.registry.PointAt(harness.port);
  const OperationId again = harness.backEnd->LockDatastoreRead(9, 5);
  ASSERT_TRUE(harness.server->WaitForRequests(4)) << "the unlock that may not have arrived was never sent again";
  const auto requests = harness.server->Requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto resent = std::find_if(requests.begin() + 2, requests.end(), [](const SeenRequest& seen) {
    return int32_t{seen.Header.Operation} == RlWire::UnlockResource;
  });
  ASSERT_NE(resent, requests.end());
  EXPECT_EQ(RemoteLockBackEndTest::IdOf(*resent), held);
  EXPECT_NE(RemoteLockBackEndTest::IdOf(*resent), again);
  EXPECT_EQ(resent->Request.Name(), u"9");
  EXPECT_EQ(int32_t{resent->Request.ResourceType}, 2);
  EXPECT_EQ(int32_t{resent->Request.LockType}, 1);
  EXPECT_EQ(uint32_t{resent->Request.ClientId.Kind}, 5u);
}

TEST(RemoteLockBackEndTest, ConcurrentFailuresOnOneSessionReconnectOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first two requests (one per thread) wait for each other, then both
  // are dropped; every later one is granted.
  Harness harness([released](size_t index, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
    if (index < 2) {
      released.wait();
      return std::nullopt;
    }
    return Reply(RlLockWire::ResourceLockDone, seen);
  });
  harness.backEnd->ExplicitlyConnect();
  auto one = std::async(std::launch::async, [&] { return harness.backEnd->LockDatastoreWrite(1, 4); });
  auto two = std::async(std::launch::async, [&] { return harness.backEnd->LockDatastoreWrite(2, 4); });
  ASSERT_TRUE(harness.server->WaitForRequests(2));
  release.set_value();
  one.get();
  two.get();
  EXPECT_EQ(harness.registry.Reloads().size(), 2u);  // the first connection and one renewal
}

TEST(RemoteLockBackEndTest, AnUnreachableServerIsTriedEightTimesWithDoublingPausesThenRefused) {
  // By default: 1, 2 and 4 s, then 5 s, for 127 s in all; never a pause that
  // outlasts a restarted lock server's grace period (30 s by default).
  const QorCore::QorResourceLock::QorResourceLockServiceClientImplRemote::Options defaults;
  EXPECT_EQ(defaults.ConnectAttempts, 28u);
  EXPECT_EQ(defaults.FirstConnectPause, std::chrono::seconds(1));
  EXPECT_EQ(defaults.LongestConnectPause, std::chrono::seconds(5));

  Harness harness(nullptr);  // nobody listens
  try {
    harness.backEnd->LockDatastoreWrite(42, 4);
    FAIL() << "no lock without a lock server";
  } catch (const QorMisc::ConnectionRefusedException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorResourceLockConnectionRefused);
  }
  const auto attempts = harness.registry.Reloads();
  ASSERT_EQ(attempts.size(), 8u);
  auto pause = std::chrono::milliseconds(1);
  for (size_t i = 1; i < attempts.size(); ++i, pause *= 2) {
    EXPECT_GE(attempts[i] - attempts[i - 1], pause) << i;
  }
}

TEST(RemoteLockBackEndTest, PausesBetweenConnectionAttemptsStopGrowingAtTheLongest) {
  const int nobody = RemotingTest::FreePort();
  RemoteLockBackEndTest::LockServerRegistry registry(nobody);
  QorRemoteCommon::Remoting::RemoteClient client{5s};
  // Doubling without a limit, the four pauses would take 1500 ms.
  QorResourceLockServiceClientImplRemote backEnd(
      4, &registry, QorResourceLockServiceClientImplRemote::Options{5, 100ms, &client, 0ms, 100ms});
  const auto start = RemoteLockBackEndTest::Clock::now();
  EXPECT_THROW(backEnd.ExplicitlyConnect(), QorMisc::ConnectionRefusedException);
  const auto attempts = registry.Reloads();
  ASSERT_EQ(attempts.size(), 5u);
  for (size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], 100ms) << i;
  EXPECT_LT(RemoteLockBackEndTest::Clock::now() - start, 1500ms);
}

TEST(RemoteLockBackEndTest, RepliesDecideBetweenFailureRefusalAndGrant) {
  Harness harness([](size_t index, const SeenRequest& seen) {
    switch (index) {
      case 0:
        return Reply(RlLockWire::ResourceLockDone, seen, QorDataStructs::QorResourceLockTimeout);
      case 1:
        return Reply(RlLockWire::ResourceLockNotGranted, seen);
      default:
        return Reply(RlLockWire::ResourceLockDone, seen);
    }
  });
  harness.backEnd->ExplicitlyConnect();
  try {
    harness.backEnd->LockDatastoreWrite(42, 4);
    FAIL() << "an error reply is no grant";
  } catch (const QorMisc::QorResourceLockServiceException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorResourceLockTimeout);
  }
  EXPECT_EQ(harness.server->Requests().size(), 1u);  // not repeated

  OperationId tried{};
  EXPECT_FALSE(harness.backEnd->TryLockRefCountLogs(3, tried));
  EXPECT_EQ(tried, RemoteLockBackEndTest::IdOf(harness.server->Requests()[1]));
  OperationId granted{};
  EXPECT_TRUE(harness.backEnd->TryLockRefCountLogs(3, granted));
  EXPECT_NE(granted, tried);
}

TEST(RemoteLockBackEndTest, RepliesThatDoNotFitTheRequestFailAssertions) {
  // 0: another operation id; 1: "not granted yet" to a try-lock; 2: "not
  // granted" to a lock; 3: "not granted yet" to an unlock.
  Harness harness([](size_t index, const SeenRequest& seen) {
    if (index == 0)
      return std::optional(RlLockWire::ResourceLockResponse(1, 0, QorCore::QorResourceLock::NewOperationId()));
    if (index == 1 || index == 3) return Reply(RlLockWire::ResourceLockNotGrantedYet, seen);
    return Reply(RlLockWire::ResourceLockNotGranted, seen);
  });
  harness.backEnd->ExplicitlyConnect();
  OperationId id{};
  EXPECT_THROW(harness.backEnd->LockDatastoreRead(1, 5), AssertionFailedException);
  EXPECT_THROW(harness.backEnd->TryLockRefCountLogs(3, id), AssertionFailedException);
  EXPECT_THROW(harness.backEnd->LockDatastoreWrite(1, 4), AssertionFailedException);
  EXPECT_THROW(harness.backEnd->UnlockDatastoreWrite(1, QorCore::QorResourceLock::NewOperationId(), 4),
               AssertionFailedException);
  // Calls that start from the wrong id send nothing.
  OperationId notNil = QorCore::QorResourceLock::NewOperationId();
  EXPECT_THROW(harness.backEnd->TryLockRefCountLogs(3, notNil), AssertionFailedException);
  EXPECT_THROW(harness.backEnd->UnlockDatastoreRead(1, OperationId{}, 5), AssertionFailedException);
  EXPECT_EQ(harness.server->Requests().size(), 4u);
}

TEST(RemoteLockBackEndTest, ALockWithTimeoutGivesUpOnceItsTimeHasPassed) {
  Harness harness([](size_t, const SeenRequest& seen) { return Reply(RlLockWire::ResourceLockNotGrantedYet, seen); });
  harness.backEnd->ExplicitlyConnect();
  OperationId id{};
  const auto start = RemoteLockBackEndTest::Clock::now();
  EXPECT_FALSE(harness.backEnd->LockDatastoreWriteWithTimeout(7, 8, 30, id));
  EXPECT_GE(RemoteLockBackEndTest::Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_FALSE(id.is_nil());
}

TEST(RemoteLockBackEndTest, DestroyingTheBackEndFailsAWaitingLockInsteadOfGrantingIt) {
  Harness harness([](size_t, const SeenRequest& seen) { return Reply(RlLockWire::ResourceLockNotGrantedYet, seen); });
  harness.backEnd->ExplicitlyConnect();
  auto waiting = std::async(std::launch::async, [&] { return harness.backEnd->LockDatastoreWrite(7, 4); });
  ASSERT_TRUE(harness.server->WaitForRequests(3));
  harness.backEnd.reset();
  try {
    static_cast<void>(waiting.get());
    FAIL() << "a lock that was never granted came back as held";
  } catch (const QorMisc::ConnectionRefusedException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorResourceLockConnectionRefused);
  }
}

TEST(RemoteLockBackEndTest, StopLockServiceInstanceSendsStopInstanceAndReadsItsAnswer) {
  Harness harness([](size_t, const SeenRequest& seen) { return Reply(RlLockWire::ResourceLockDone, seen); });
  harness.backEnd->StopLockServiceInstance();
  const auto requests = harness.server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(int32_t{requests[0].Header.Operation}, RlWire::StopInstance);
  EXPECT_EQ(uint64_t{requests[0].Header.PayloadSize}, 0u);
}

// Back from a cut-off still holding its own ref-count-logs lock, the back-end
// asks the registry whether a peer took its logs over (and removed its
// record) meanwhile. While that cannot be read, the instance's logs are not
// known to be its own: its holders must acknowledge nothing, and the question
// is asked again until the registry answers, instead of the take-over going
// unnoticed for as long as no other reconnect comes.
TEST(RemoteLockBackEndTest, ATakeOverTheRegistryCouldNotTellAfterAReconnectIsLookedForAgain) {
  struct Case {
    const char* what;
    bool recordGone;
  };
  for (const Case c :
       {Case{"a peer took the logs over and removed the record", true}, Case{"the record is still stored", false}}) {
    SCOPED_TRACE(c.what);
    // The second lock request loses its answer: the back-end reconnects and
    // asks for its logs lock again, then sends that request once more.
    Harness harness(
        [](size_t index, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
          if (index == 1) return std::nullopt;
          return Reply(RlLockWire::ResourceLockDone, seen);
        },
        10ms);
    harness.registry.SetStored({QorMisc::ServiceConfig{6000, "127.0.0.1", 3}});
    harness.backEnd->OwnRecordStored();
    const OperationId logs = harness.backEnd->LockRefCountLogs(3);
    if (c.recordGone) harness.registry.SetStored({});
    harness.registry.FailStoredQueries(true);
    const OperationId read = harness.backEnd->LockDatastoreRead(9, 5);
    const auto requests = harness.server->Requests();
    ASSERT_EQ(requests.size(), 4u);
    ASSERT_EQ(int32_t{requests[2].Header.Operation}, RlWire::TryLockResource);
    ASSERT_EQ(RemoteLockBackEndTest::IdOf(requests[2]), logs);
    ASSERT_GT(harness.registry.storedQueries.load(), 0);

    EXPECT_FALSE(harness.backEnd->IsLeaseValid()) << "acknowledged while a take-over could not be ruled out";
    const int queries = harness.registry.storedQueries.load();
    ASSERT_TRUE(QorTest::Eventually([&] { return harness.registry.storedQueries.load() > queries + 1; }))
        << "the registry was not asked again";
    EXPECT_FALSE(harness.backEnd->IsLeaseValid());

    harness.registry.FailStoredQueries(false);
    if (c.recordGone) {
      // Fenced for good: no lock is granted any more, releases still go.
      EXPECT_TRUE(QorTest::Eventually([&] {
        try {
          harness.backEnd->UnlockDatastoreWrite(7, harness.backEnd->LockDatastoreWrite(7, 4), 4);
          return false;
        } catch (const QorMisc::ConnectionRefusedException&) {
          return true;
        }
      })) << "the take-over went unnoticed";
      EXPECT_FALSE(harness.backEnd->IsLeaseValid());
    } else {
      EXPECT_TRUE(QorTest::Eventually([&] { return harness.backEnd->IsLeaseValid(); }));
      harness.backEnd->UnlockDatastoreWrite(7, harness.backEnd->LockDatastoreWrite(7, 4), 4);
    }
    harness.backEnd->UnlockDatastoreRead(9, read, 5);
    harness.backEnd->UnlockRefCountLogs(logs, 3);
  }
}

// A holder asks for the lease while a look for a take-over changes it: it must
// never see valid where no single moment was. The look that finds the record
// gone fences the back-end before it stops owing itself; a reconnect whose
// look fails owes it before it renews the lease. A holder that read the
// other flag, or the old lease, before the change and the rest after it
// would acknowledge an append into logs a peer may have read already.
TEST(RemoteLockBackEndTest, ALeaseAskedForWhileATakeOverIsLookedForNeverShowsValidInBetween) {
  // The second lock request loses its answer: the back-end reconnects and
  // asks for its logs lock again, then sends that request once more.
  const auto secondLost = [](size_t index, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
    if (index == 1) return std::nullopt;
    return Reply(RlLockWire::ResourceLockDone, seen);
  };
  const char* const looked = "QorResourceLockServiceClientImplRemote::LeaseLooked";
  {
    SCOPED_TRACE("a reconnect after the lease ended cannot read the record");
    // No keep-alive: nothing renews the lease but the test's calls.
    Harness harness(secondLost, 0ms, 400ms, 100ms);
    harness.registry.SetStored({QorMisc::ServiceConfig{6000, "127.0.0.1", 3}});
    harness.backEnd->OwnRecordStored();
    const OperationId logs = harness.backEnd->LockRefCountLogs(3);
    ASSERT_TRUE(QorTest::Eventually([&] { return !harness.backEnd->IsLeaseValid(); }));

    // Declared first, gone last: the points let a held holder go before its
    // future is waited for.
    std::future<bool> lease;
    QorTest::SyncPoints points;
    points.Hold(looked);
    lease = std::async(std::launch::async, [&] { return harness.backEnd->IsLeaseValid(); });
    ASSERT_TRUE(points.WaitUntilReached(looked));
    harness.registry.SetStored({});
    harness.registry.FailStoredQueries(true);
    const OperationId read = harness.backEnd->LockDatastoreRead(9, 5);
    ASSERT_EQ(harness.server->Requests().size(), 4u);
    points.Release(looked);
    EXPECT_FALSE(lease.get()) << "valid on the reconnect's lease while its look was owed";
    harness.backEnd->UnlockDatastoreRead(9, read, 5);
    harness.backEnd->UnlockRefCountLogs(logs, 3);
  }
  {
    SCOPED_TRACE("the owed look finds the record gone");
    Harness harness(secondLost, 10ms);
    harness.registry.SetStored({QorMisc::ServiceConfig{6000, "127.0.0.1", 3}});
    harness.backEnd->OwnRecordStored();
    const OperationId logs = harness.backEnd->LockRefCountLogs(3);
    harness.registry.SetStored({});
    harness.registry.FailStoredQueries(true);
    const OperationId read = harness.backEnd->LockDatastoreRead(9, 5);
    ASSERT_FALSE(harness.backEnd->IsLeaseValid());

    // Declared first, gone last: the points let a held holder go before its
    // future is waited for.
    std::future<bool> lease;
    QorTest::SyncPoints points;
    points.Hold(looked);
    lease = std::async(std::launch::async, [&] { return harness.backEnd->IsLeaseValid(); });
    ASSERT_TRUE(points.WaitUntilReached(looked));
    harness.registry.FailStoredQueries(false);
    EXPECT_TRUE(QorTest::Eventually([&] {
      try {
        harness.backEnd->UnlockDatastoreWrite(7, harness.backEnd->LockDatastoreWrite(7, 4), 4);
        return false;
      } catch (const QorMisc::ConnectionRefusedException&) {
        return true;
      }
    })) << "the take-over went unnoticed";
    points.Release(looked);
    EXPECT_FALSE(lease.get()) << "valid after the take-over was found";
    harness.backEnd->UnlockDatastoreRead(9, read, 5);
    harness.backEnd->UnlockRefCountLogs(logs, 3);
  }
}

// An answer that echoes another request's operation id belongs to a request
// sent earlier on that socket: the stream is out of step, and every later
// request there would read the answer of the one before. The socket is given
// up, so the next request is answered as its own, and the lock that the lost
// answer may have granted is released once the lock server is reached again.
TEST(RemoteLockBackEndTest, AnAnswerToAnotherRequestCostsItsSocketAndThatRequestsHold) {
  const auto done = [](size_t, const SeenRequest& seen) { return Reply(RlLockWire::ResourceLockDone, seen); };
  {
    // No keep-alive, whose look at an idle socket would find the extra
    // answer first.
    Harness harness(done, 0ms, 30s, 5s, 1);
    harness.backEnd->ExplicitlyConnect();
    harness.server->AnswerTwice(0);
    const OperationId first = harness.backEnd->LockDatastoreWrite(1, 4);
    EXPECT_THROW(harness.backEnd->LockDatastoreWrite(2, 4), AssertionFailedException);
    OperationId third{};
    EXPECT_NO_THROW(third = harness.backEnd->LockDatastoreWrite(3, 4)) << "answered with the request before's answer";
    const auto requests = harness.server->Requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [&](const SeenRequest& request) { return RemoteLockBackEndTest::IdOf(request) == third; }));
    EXPECT_NO_THROW(harness.backEnd->UnlockDatastoreWrite(1, first, 4));
    if (!third.is_nil()) harness.backEnd->UnlockDatastoreWrite(3, third, 4);
  }
  // The second request is answered for another one only.
  Harness harness(
      [](size_t index, const SeenRequest& seen) {
        if (index == 1)
          return std::optional(RlLockWire::ResourceLockResponse(1, 0, QorCore::QorResourceLock::NewOperationId()));
        return Reply(RlLockWire::ResourceLockDone, seen);
      },
      10ms, 30s, 5s, 1);
  harness.backEnd->ExplicitlyConnect();
  const OperationId first = harness.backEnd->LockDatastoreWrite(1, 4);
  EXPECT_THROW(harness.backEnd->LockDatastoreWrite(2, 4), AssertionFailedException);
  ASSERT_TRUE(harness.server->WaitForRequests(2));
  const OperationId lost = RemoteLockBackEndTest::IdOf(harness.server->Requests()[1]);
  EXPECT_TRUE(QorTest::Eventually([&] {
    const auto seen = harness.server->Requests();
    return std::any_of(seen.begin(), seen.end(), [&](const SeenRequest& request) {
      return int32_t{request.Header.Operation} == RlWire::UnlockResource &&
             RemoteLockBackEndTest::IdOf(request) == lost;
    });
  })) << "the lock whose answer was lost stays held at the lock server";
  harness.backEnd->UnlockDatastoreWrite(1, first, 4);
}

// A lock whose answer cannot be read, or whose repeat after a lost answer is
// refused, may still be granted at the lock server: the server carried the
// request out before answering, or granted the first send. The caller holds
// nothing, so the possible hold is released once a session stands, under
// the call's operation id. A plain refusal of a first request made no hold.
TEST(RemoteLockBackEndTest, ALockWhoseGrantIsUnknownAfterAnOddAnswerIsReleased) {
  using Garble = RemoteLockBackEndTest::ScriptedLockServer::Garble;
  struct Case {
    const char* Name;
    Garble Spoilt;        // the first answer's
    bool DropFirst;       // the first answer is lost, its repeat refused
    int64_t RefusalCode;  // of the answer that is read
    bool MayBeHeld;
  };
  const std::vector<Case> cases = {
      {"bad signature", Garble::Signature, false, 0, true},
      {"short payload", Garble::ShortPayload, false, 0, true},
      {"refused repeat", Garble::None, true, QorDataStructs::QorResourceLockTimeout, true},
      {"refused first request", Garble::None, false, QorDataStructs::QorResourceLockTimeout, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Harness harness(
        [&](size_t index, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
          if (index == 0 && c.DropFirst) return std::nullopt;
          if (index <= 1 && int32_t{seen.Header.Operation} != RlWire::UnlockResource) {
            return Reply(RlLockWire::ResourceLockDone, seen, c.RefusalCode);
          }
          return Reply(RlLockWire::ResourceLockDone, seen);
        },
        10ms);
    harness.backEnd->ExplicitlyConnect();
    harness.server->GarbleAnswer(0, c.Spoilt);
    EXPECT_THROW(harness.backEnd->LockDatastoreWrite(42, 4), QorMisc::QorResourceLockServiceException);
    const OperationId asked = RemoteLockBackEndTest::IdOf(harness.server->Requests().front());
    const auto released = [&] {
      const auto seen = harness.server->Requests();
      return std::any_of(seen.begin(), seen.end(), [&](const SeenRequest& request) {
        return int32_t{request.Header.Operation} == RlWire::UnlockResource &&
               RemoteLockBackEndTest::IdOf(request) == asked;
      });
    };
    if (c.MayBeHeld) {
      EXPECT_TRUE(QorTest::Eventually(released)) << "the lock that may be granted stays held at the lock server";
    } else {
      // Two more keep-alive rounds, each of which releases what is owed.
      const size_t probes = harness.server->Probes();
      EXPECT_TRUE(QorTest::Eventually([&] { return harness.server->Probes() >= probes + 2; }));
      EXPECT_FALSE(released());
    }
  }
}

// A lock with a timeout whose first send lost its answer, and whose repeat is
// answered "not granted yet" once its time has passed: the lock server may
// still have been waiting on the first send, which takes the lock just as the
// repeat gives up. The call returns false, so that hold is released.
TEST(RemoteLockBackEndTest, ALockWithTimeoutThatGivesUpAfterALostAnswerReleasesWhatTheFirstSendMayHold) {
  Harness harness(
      [](size_t index, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
        if (index == 0) return std::nullopt;
        if (index == 1) {
          std::this_thread::sleep_for(60ms);  // the server's wait, longer than the caller's
          return Reply(RlLockWire::ResourceLockNotGrantedYet, seen);
        }
        return Reply(RlLockWire::ResourceLockDone, seen);
      },
      10ms);
  harness.backEnd->ExplicitlyConnect();
  OperationId id{};
  EXPECT_FALSE(harness.backEnd->LockDatastoreWriteWithTimeout(7, 8, 30, id));
  ASSERT_FALSE(id.is_nil());
  EXPECT_TRUE(QorTest::Eventually([&] {
    const auto seen = harness.server->Requests();
    return std::any_of(seen.begin(), seen.end(), [&](const SeenRequest& request) {
      return int32_t{request.Header.Operation} == RlWire::UnlockResource && RemoteLockBackEndTest::IdOf(request) == id;
    });
  })) << "the first send's possible hold stays at the lock server";
}

// A try-lock whose first send lost its answer, and whose repeat is answered
// "not granted": the lock server may carry the first send out after the
// repeat (a request it read late, a holder that let go in between), taking
// the lock for a caller told that it holds nothing. That hold would keep
// everybody out, the instance whose ref-count logs it names at its next
// start among them, so it is released as that of a lock that gave up.
TEST(RemoteLockBackEndTest, ATryLockRefusedOnItsRepeatAfterALostAnswerReleasesWhatTheFirstSendMayHold) {
  Harness harness(
      [](size_t index, const SeenRequest& seen) -> std::optional<RlLockWire::ResourceLockResponse> {
        if (index == 0) return std::nullopt;
        if (index == 1) return Reply(RlLockWire::ResourceLockNotGranted, seen);
        return Reply(RlLockWire::ResourceLockDone, seen);
      },
      10ms);
  harness.backEnd->ExplicitlyConnect();
  OperationId id{};
  EXPECT_FALSE(harness.backEnd->TryLockRefCountLogs(3, id));
  ASSERT_FALSE(id.is_nil());
  EXPECT_TRUE(QorTest::Eventually([&] {
    const auto seen = harness.server->Requests();
    return std::any_of(seen.begin(), seen.end(), [&](const SeenRequest& request) {
      return int32_t{request.Header.Operation} == RlWire::UnlockResource && RemoteLockBackEndTest::IdOf(request) == id;
    });
  })) << "the first send's possible hold stays at the lock server";
}
