// One reconnect after a communication error: a server restarted on its port,
// one still down, one that fails again, two threads failing together, record
// batches in flight on a connection that drops under them, and a built-in
// server, which is never reconnected.

#include "clients/api/tests/RecordingStorageApi.h"
#include "clients/core/ReconnectingCall.h"
#include "clients/core/tests/CoreClientTestSupport.h"
#include "qor/HostStatus.h"
#include "qor/QorErrorCodes.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordMetadata.h"
#include "qor/RecordKeys.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "tests/support/CoreClientCall.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ReconnectTestNames {

using namespace CoreClientTest;
using RemoteClientTest::ScriptedReply;
using RemoteClientTest::ScriptedRequest;

constexpr uint8_t kId = 17;

// Gives each test a scripted server that can be stopped and started again on its port, and the
// descriptor as it was right after connecting. The tests compare the registry's present descriptor
// with that one: an equal ClientId with a different ConnectionId is the mark of a reconnect.
class ReconnectTest : public CoreClientFixture {
 protected:
  // Stays a void method, because ASSERT_EQ returns from the function it stands in. A script set
  // before this call does not disturb the connect itself.
  void Connect(uint32_t sockets = 1) {
    ASSERT_EQ(client->qor_connect(kId, "127.0.0.1", static_cast<uint32_t>(server.Port()), sockets), 0u);
    before = DescriptorOf(kId);
  }

  RestartableServer server;
  // Held here so that its ids can still be read after a reconnect has put another descriptor into
  // the registry, or after the instance is gone.
  QorCoreClient::DescriptorPtr before;
};

TEST_F(ReconnectTest, ARestartedServerIsReconnectedWithTheSameClientId) {
  Connect();
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), 0u);
  server.Stop();
  server.Start();
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), 0u);
  const auto after = DescriptorOf(kId);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->ClientId, before->ClientId);
  EXPECT_NE(after->ConnectionId, before->ConnectionId);
  EXPECT_EQ(after->Port, before->Port);
  // One request before the restart and one on the new session: the attempt on the dead connection
  // never reached the server. Both counts run on across Stop and Start, or they could not be 2.
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.SessionsSeen(), 2u);
  // The connection now in use stays: no further reconnect.
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), 0u);
  EXPECT_EQ(DescriptorOf(kId)->ConnectionId, after->ConnectionId);
}

TEST_F(ReconnectTest, AServerStillDownTakesTheInstanceAway) {
  Connect();
  server.Stop();
  // The communication error itself is not what the caller sees: the reconnect fails, the instance
  // leaves the registry, and the answer is that of an unknown id. The second call gets the same
  // answer from the lookup alone.
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), QorHostStatus::NoSuchInstance);
  EXPECT_EQ(DescriptorOf(kId), nullptr);
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), QorHostStatus::NoSuchInstance);
}

TEST_F(ReconnectTest, AServerThatFailsAgainAfterTheReconnectGives50) {
  // An empty reply makes the server drop the connection unanswered, on the first session and on
  // the second alike.
  server.SetScript([](const ScriptedRequest&) { return std::optional<std::vector<uint8_t>>(); });
  Connect();
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), QorDataStructs::QorRemotingGeneralCommunicationError);
  // The original call and a single repeat. A client that went on trying would show more than two
  // requests here.
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.SessionsSeen(), 2u);
  const auto after = DescriptorOf(kId);
  // Unlike with a server that is down, the reconnect itself worked, so the instance stays
  // registered on its new connection although the call failed.
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->ClientId, before->ClientId);
  EXPECT_NE(after->ConnectionId, before->ConnectionId);
}

TEST_F(ReconnectTest, TwoThreadsFailingTogetherReconnectOnce) {
  // The first two requests are held until both have arrived, then both
  // connections are dropped; later requests are answered.
  std::mutex mutex;
  std::condition_variable arrived;
  int held = 0;
  server.SetScript([&](const ScriptedRequest& request) -> std::optional<std::vector<uint8_t>> {
    std::unique_lock lock(mutex);
    // Tested before the increment: requests one and two pass on and are held, while the repeats,
    // three and four, find held at 2 and are answered.
    if (held >= 2) return ScriptedReply(request, 0);
    ++held;
    arrived.notify_all();
    // Waiting gives up the mutex, which lets the second request in to raise held to 2 and wake the
    // first.
    QorTest::WaitFor(arrived, lock, [&] { return held >= 2; });
    return std::nullopt;
  });
  // Two sockets, so that both requests can be under way together; with one, the second thread
  // would wait for the socket the first has on loan.
  Connect(2);
  // Starts at 99 so that a result that was never written is not taken for success.
  uint64_t results[2] = {99, 99};
  std::thread first([&] { results[0] = client->qor_cleanup_remote_resources(kId); });
  std::thread second([&] { results[1] = client->qor_cleanup_remote_resources(kId); });
  first.join();
  second.join();
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  EXPECT_EQ(held, 2);
  // Two dropped requests and two repeats. The sessions are the first connection and one reconnect;
  // a reconnect by each thread would make three.
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.SessionsSeen(), 2u);
  EXPECT_EQ(DescriptorOf(kId)->ClientId, before->ClientId);
}

// The record operations of a dedupe store behind the scripted server, with
// the references each id holds and the key it was written with. The first
// two writes that arrive are held until both are there, and then their
// connections are dropped unanswered; everything else is answered.
class DroppingRecordStore {
 public:
  using Md5 = std::array<uint8_t, 16>;

  // Works out the reply to one request. The maps are read and changed under the mutex, as requests
  // arrive on several sockets at once.
  std::optional<std::vector<uint8_t>> Answer(const ScriptedRequest& request) {
    namespace Wire = QorRemoteCommon::OverNetworkStructures;
    const int32_t operation = request.Header.Operation;
    if (operation != Wire::MatchKeysIncrementRefs && operation != Wire::WriteRawRecords) {
      return RemoteClientTest::ScriptedReply(request, 0);
    }
    const auto count = static_cast<size_t>(request.At<int32_t>(0));
    std::unique_lock lock(mutex_);
    // dropped_ is both the count and the gate: the first two writes raise it and wait for each
    // other, later ones pass. They return before any map is touched, so a repeated write finds no
    // trace of its first attempt and the reference counts stay exact.
    if (operation == Wire::WriteRawRecords && dropped_ < 2) {
      ++dropped_;
      changed_.notify_all();
      QorTest::WaitFor(changed_, lock, [&] { return dropped_ >= 2; });
      return std::nullopt;
    }
    // Each record starts as not found, with id 0; a key that has no match leaves the loop early
    // and keeps both values.
    std::vector<uint64_t> ids(count, 0);
    std::vector<uint64_t> codes(count, QorDataStructs::QorNoRecord);
    for (size_t i = 0; i < count; ++i) {
      Md5 md5{};
      if (operation == Wire::MatchKeysIncrementRefs) {
        // Keys lie 48 bytes apart after the header, and the last 16 bytes of each identify it
        // here. For i = 1 they start 48 + 32 = 80 bytes past the header.
        std::memcpy(md5.data(), request.Payload.data() + sizeof(Wire::IoRequestHeader) + i * 48 + 32, md5.size());
        const auto found = byKey_.find(md5);
        if (found == byKey_.end()) continue;
        ids[i] = found->second;
        ++references_[ids[i]];
      } else {
        std::memcpy(
            md5.data(),
            request.Payload.data() + sizeof(Wire::IoRequestHeader) + i * sizeof(QorDataStructs::QorRecordMetadata) + 32,
            md5.size());
        // Every written record gets a new id, even when its key is already stored. byKey_ then
        // points to the newer id while the older keeps its own count, so an id that was written
        // but not handed to a batch does not pass for another.
        ids[i] = QorDataStructs::QorRecordId::Make(1, 1, 3, next_++, 1).Record;
        byKey_[md5] = ids[i];
        keyOf_[ids[i]] = md5;
        references_[ids[i]] = 1;
      }
      codes[i] = QorDataStructs::QorNoError;
    }
    std::vector<uint8_t> payload;
    // The reply holds the header, then all ids, then all codes, not pairs; the two loops must stay
    // apart.
    RemoteClientTest::AppendBytes(payload, Wire::IoRequestHeader::ForReply(static_cast<int32_t>(count), 0));
    for (uint64_t id : ids) RemoteClientTest::AppendBytes(payload, id);
    for (uint64_t code : codes) RemoteClientTest::AppendBytes(payload, code);
    return RemoteClientTest::ScriptedReply(request, 0, payload);
  }

  int References(uint64_t id) {
    std::lock_guard lock(mutex_);
    // Looks before it indexes, since operator[] on a map would add an entry for an unknown id.
    return references_.count(id) != 0 ? references_[id] : 0;
  }
  Md5 KeyOf(uint64_t id) {
    std::lock_guard lock(mutex_);
    return keyOf_.count(id) != 0 ? keyOf_[id] : Md5{};
  }
  int Dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int dropped_ = 0;
  uint16_t next_ = 1;
  std::map<Md5, uint64_t> byKey_;
  std::map<uint64_t, Md5> keyOf_;
  std::map<uint64_t, int> references_;
};

TEST_F(ReconnectTest, RecordBatchesInFlightOnADroppedConnectionEachEndWithTheirOwnRecords) {
  // Six batches on two sockets: each has blocks of its own, one of them
  // twice, and a block that three batches share. The first two writes are
  // held, so that both sockets are lent and the other batches wait for one,
  // and then dropped: every batch in flight fails with 50 at once, one of
  // them reconnects, and each repeats its call on the new connection.
  constexpr uint32_t kRecordSize = 4096;
  constexpr size_t kBatches = 6;
  DroppingRecordStore store;
  server.SetScript([&](const ScriptedRequest& request) { return store.Answer(request); });
  ASSERT_EQ(client->qor_initialize(), 1u);
  Connect(2);
  // The same seed gives the same bytes, so the check below can build a block again. Byte 0 equals
  // the seed, which keeps the blocks of different seeds apart.
  const auto block = [&](int seed) {
    std::vector<uint8_t> bytes(kRecordSize);
    for (uint32_t i = 0; i < kRecordSize; ++i) bytes[i] = static_cast<uint8_t>((i * (seed + 3)) ^ (i >> 7) ^ seed);
    return bytes;
  };
  std::vector<std::vector<int>> seeds;
  std::vector<std::vector<uint8_t>> data(kBatches);
  std::vector<std::unique_ptr<QorTest::CoreClientCall>> batches;
  for (size_t b = 0; b < kBatches; ++b) {
    const int own = 10 + static_cast<int>(b);
    // Batch 0 gets {10, 110, 0, 10} and batch 3 gets {13, 113, 1, 13}. Seed 0 is shared by batches
    // 0, 2 and 4, seed 1 by the other three.
    seeds.push_back({own, 100 + own, static_cast<int>(b % 2), own});
    for (int seed : seeds[b]) {
      const auto bytes = block(seed);
      data[b].insert(data[b].end(), bytes.begin(), bytes.end());
    }
    batches.push_back(std::make_unique<QorTest::CoreClientCall>(seeds[b].size()));
  }
  // All batches are posted before the first wait, so that they overlap. The calls get raw pointers
  // into data and batches, which therefore stay alive and unmoved until every batch has ended.
  for (size_t b = 0; b < kBatches; ++b) {
    auto& batch = *batches[b];
    ASSERT_EQ(client->qor_write_records(kId, data[b].data(), batch.Ids.data(), 2, kRecordSize,
                                        static_cast<uint32_t>(seeds[b].size()), nullptr, &QorTest::CoreClientCall::Done,
                                        &batch, nullptr, &batch.Aggregate, batch.Statuses.data()),
              0u);
  }
  for (auto& batch : batches) ASSERT_TRUE(batch->Wait());

  // Counts how often each id was handed out. The store must hold exactly as many references: more
  // would be a leak left by the failed attempts, fewer would let a record go while a batch still
  // relies on it.
  std::map<uint64_t, int> promised;
  for (size_t b = 0; b < kBatches; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(batches[b]->Aggregate, 0u);
    EXPECT_EQ(batches[b]->Statuses, std::vector<uint64_t>(seeds[b].size(), 0));
    for (size_t r = 0; r < seeds[b].size(); ++r) {
      const uint64_t id = batches[b]->Ids[r];
      ++promised[id];
      QorDataStructs::QorRecordKey key{};
      const auto bytes = block(seeds[b][r]);
      // The key is computed anew from the block, so an id that landed in another record's slot is
      // noticed even though every status is 0.
      ASSERT_EQ(QorComputeRecordKey(bytes.data(), bytes.size(), &key), 0);
      DroppingRecordStore::Md5 md5{};
      std::memcpy(md5.data(), key.Bytes.data() + 32, md5.size());
      EXPECT_EQ(store.KeyOf(id), md5) << "record " << r << " got the id of another block";
    }
  }
  for (const auto& [id, count] : promised) EXPECT_EQ(store.References(id), count) << id;
  EXPECT_EQ(store.Dropped(), 2);
  EXPECT_EQ(server.SessionsSeen(), 2u);
  // No key may stay claimed after the dropped calls, or a later batch with that block would follow
  // a claim that nobody ends.
  EXPECT_EQ(State().InFlight.HeldCount(), 0u);
}

TEST_F(ReconnectTest, ABuiltinServerAnswering50IsNotReconnected) {
  FlatApiTest::RecordingStorageApi builtin;
  builtin.Behaviour = [] { return uint64_t{QorDataStructs::QorRemotingGeneralCommunicationError}; };
  auto descriptor = std::make_shared<QorCoreClient::QorConnectioneDescriptor>();
  descriptor->InstanceId = kId;
  descriptor->StorageApi = &builtin;
  descriptor->IsBuiltinServer = true;
  {
    // The exclusive hold covers the insertion only and ends with the block, before the call looks
    // up the instance.
    const auto hold = State().Registry.Lock().LockExclusive();
    State().Registry.Insert(descriptor);
  }
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), QorDataStructs::QorRemotingGeneralCommunicationError);
  // A single recorded call shows that the operation was not repeated either.
  EXPECT_EQ(builtin.Calls, (std::vector<std::string>{"CleanupRemoteResources"}));
  EXPECT_EQ(DescriptorOf(kId), descriptor);
  EXPECT_FALSE(State().Registry.Lock().IsWriteLocked());
  EXPECT_EQ(State().Registry.Lock().GetReaders(), 0u);
  {
    // The descriptor points to builtin, a local of this test, so it leaves the registry before
    // builtin is destroyed.
    const auto hold = State().Registry.Lock().LockExclusive();
    State().Registry.Erase(kId);
  }
}

TEST_F(ReconnectTest, AnOperationThatThrowsLeavesNoHoldBehind) {
  Connect();
  EXPECT_THROW(QorCoreClient::ExecuteWithReconnect(State().Registry, kId,
                                                   [](const QorCoreClient::QorConnectioneDescriptor&) -> uint64_t {
                                                     throw std::runtime_error("operation failed");
                                                   }),
               std::runtime_error);
  // After a reconnect, on the repeat, too.
  int calls = 0;
  EXPECT_THROW(QorCoreClient::ExecuteWithReconnect(State().Registry, kId,
                                                   [&](const QorCoreClient::QorConnectioneDescriptor&) -> uint64_t {
                                                     // 50 is the communication error that sets off the
                                                     // reconnect; the server is up, so the operation runs
                                                     // a second time and throws there.
                                                     if (++calls == 1) return 50;
                                                     throw std::runtime_error("repeat failed");
                                                   }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  // Checked after both throws, so a hold left by the first attempt or by the repeat would show.
  EXPECT_FALSE(State().Registry.Lock().IsWriteLocked());
  EXPECT_EQ(State().Registry.Lock().GetReaders(), 0u);
  EXPECT_EQ(client->qor_remove_instance(kId), 0u);
}

}  // namespace ReconnectTestNames
