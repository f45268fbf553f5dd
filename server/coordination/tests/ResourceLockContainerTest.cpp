#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/coordination/tests/LockTestSupport.h"
#include "server/foundation/errors/Assert.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/functional/hash.hpp>

#include <future>
#include <mutex>
#include <string>
#include <utility>

using namespace QorResourceLock;
using QorTest::ContextOf;
using QorTest::Eventually;
using QorTest::MakeClient;
using QorTest::QueuedWriters;

namespace {

constexpr int32_t Datastore = 2;

class ResourceLockContainerTest : public ::testing::Test {
 protected:
  std::unique_ptr<IResourceLockReaderWriter> readerWriter_ = std::make_unique<ResourceLockReaderWriterEmpty>();
  ResourceLockContainer table_{*readerWriter_, 100};
  const ClientId a_ = MakeClient(1);
  const ClientId b_ = MakeClient(2);
  const ResourceKey key_{u"7", Datastore};
};

std::string Message(const std::exception& e) {
  const std::string text = e.what();
  return text.substr(0, text.find('\n'));
}

}  // namespace

TEST(ResourceKeyTest, CollectionIndexIsBoostPairHashModulo100) {
  // boost 1.74's hash of a pair (name, type) is the specified combination;
  // other boost versions changed hash_combine, so fixed values pin it too.
  const std::vector<std::pair<std::u16string, int32_t>> keys = {
      {u"7", 2}, {u"12", 4},           {u"0", 3}, {u"18446744073709551615", 2}, {u"datastores", 5},
      {u"", 2},  {u"\u00e9\u4e2d", -1}};
  for (const auto& [name, type] : keys) {
    const ResourceKey key{name, type};
#if BOOST_VERSION >= 107400 && BOOST_VERSION < 108100
    using Pair = std::pair<std::u16string, int32_t>;
    EXPECT_EQ(HashResourceKey(key), boost::hash<Pair>()(Pair{name, type}));
#endif
    EXPECT_LT(CollectionIndex(key, 100), 100u);
  }
  EXPECT_EQ(HashResourceKey({u"7", 2}), 0x5eefc47a5da18175ULL);
  EXPECT_EQ(CollectionIndex({u"7", 2}, 100), 1u);
  EXPECT_EQ(HashResourceKey({u"12", 4}), 0xd7df4f5607b7ed09ULL);
  EXPECT_EQ(CollectionIndex({u"12", 4}, 100), 69u);
  EXPECT_EQ(HashResourceKey({u"", 0}), 0xcb34c5ae03d8f098ULL);
}

TEST(ResourceKeyTest, NamesAndTexts) {
  EXPECT_EQ(DecimalResourceName(0), u"0");
  EXPECT_EQ(DecimalResourceName(18446744073709551615ULL), u"18446744073709551615");
  EXPECT_EQ(ResourceNameToText(u"Tab\u00e9\U0001F600"), "Tab\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(ResourceNameToText(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

TEST_F(ResourceLockContainerTest, ReadersShareUnlockedOrReadLockedResourcesEvenWithQueuedWriters) {
  const auto r1 = NewOperationId(), r2 = NewOperationId(), w = NewOperationId(), r3 = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, ReadLock, a_, r1, false));
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, ReadLock, b_, r2, false));
  auto writer = std::async(std::launch::async,
                           [&] { return table_.LockResource(Datastore, key_.Name, WriteLock, b_, w, false); });
  ASSERT_TRUE(Eventually([&] { return QueuedWriters(table_, key_) == 1; }));
  EXPECT_NE(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // A queued writer does not hold readers back.
  EXPECT_TRUE(table_.TryLockResource(Datastore, key_.Name, ReadLock, a_, r3, false));
  {
    auto context = ContextOf(table_, key_);
    std::lock_guard lock(context->Mutex());
    ASSERT_EQ(context->ClientLocks().size(), 2u);
    EXPECT_EQ(context->FindClient(a_)->LocksCount(), 2);
  }
  table_.UnlockTheResource(Datastore, key_.Name, ReadLock, a_, r1, false);
  table_.UnlockTheResource(Datastore, key_.Name, ReadLock, a_, r3, false);
  EXPECT_EQ(ContextOf(table_, key_)->GetLockType(), ReadLock);  // b still reads
  table_.UnlockTheResource(Datastore, key_.Name, ReadLock, b_, r2, false);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(ContextOf(table_, key_)->GetLockType(), WriteLock);
  // A reader now waits for the writer.
  EXPECT_FALSE(table_.TryLockResource(Datastore, key_.Name, ReadLock, a_, NewOperationId(), false));
  EXPECT_EQ(QorTest::WaitingReaders(table_, key_), 0);
  table_.UnlockTheResource(Datastore, key_.Name, WriteLock, b_, w, false);
  LocksSnapshot snapshot;
  table_.GetAllLocks(snapshot);
  EXPECT_TRUE(snapshot.empty());  // the last release drops the context
}

// A release sent again, arriving just after the holder let go and before the
// writer waiting for the resource took it: nobody holds the resource then,
// and the release is answered as for a resource nobody locked (done), never
// by a failed assertion. The moment is not held still: it is met whenever the
// woken writer is slower to run than the releasing thread, which is most
// rounds.
TEST_F(ResourceLockContainerTest, AReleaseWhileTheNextHolderWakesIsAnsweredAsForAnUnlockedResource) {
  for (const int32_t lockType : {ReadLock, WriteLock}) {
    SCOPED_TRACE(lockType);
    int failed = 0;
    std::string failure;
    for (int round = 0; round < 200; ++round) {
      const auto held = NewOperationId(), next = NewOperationId();
      ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, lockType, a_, held, false));
      auto writer = std::async(std::launch::async,
                               [&] { return table_.LockResource(Datastore, key_.Name, WriteLock, b_, next, false); });
      ASSERT_TRUE(Eventually([&] { return QueuedWriters(table_, key_) == 1; }));
      table_.UnlockTheResource(Datastore, key_.Name, lockType, a_, held, false);
      try {
        table_.UnlockTheResource(Datastore, key_.Name, lockType, a_, held, true);
      } catch (const std::exception& e) {
        ++failed;
        failure = e.what();
      }
      ASSERT_TRUE(writer.get());
      table_.UnlockTheResource(Datastore, key_.Name, WriteLock, b_, next, false);
    }
    EXPECT_EQ(failed, 0) << "rounds whose repeated release failed, the last with: " << failure;
  }
}

TEST_F(ResourceLockContainerTest, WritersAreServedInArrivalOrder) {
  const auto holder = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, WriteLock, a_, holder, false));
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<OperationId> ids;
  std::vector<std::future<void>> writers;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(NewOperationId());
    writers.push_back(std::async(std::launch::async, [&, i, id = ids.back()] {
      ASSERT_TRUE(
          table_.LockResource(Datastore, key_.Name, WriteLock, MakeClient(static_cast<uint8_t>(10 + i)), id, false));
      std::lock_guard lock(orderMutex);
      order.push_back(i);
    }));
    // Arrival order is the order in which the requests are queued.
    ASSERT_TRUE(Eventually([&] { return QueuedWriters(table_, key_) == static_cast<size_t>(i + 1); }));
  }
  table_.UnlockTheResource(Datastore, key_.Name, WriteLock, a_, holder, false);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(orderMutex);
      return order.size() == static_cast<size_t>(i + 1);
    }));
    table_.UnlockTheResource(Datastore, key_.Name, WriteLock, MakeClient(static_cast<uint8_t>(10 + i)), ids[i], false);
  }
  for (auto& writer : writers) writer.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ResourceLockContainerTest, TimedRequestsGiveUpWithoutTrace) {
  const auto reader = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, ReadLock, a_, reader, false));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(table_.LockResource(Datastore, key_.Name, WriteLock, b_, 100, NewOperationId(), false));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(QueuedWriters(table_, key_), 0u);

  const auto tryStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(table_.TryLockResource(Datastore, key_.Name, WriteLock, b_, NewOperationId(), false));
  const auto tried = std::chrono::steady_clock::now() - tryStart;
  EXPECT_GE(tried, std::chrono::milliseconds(1));
  EXPECT_LT(tried, std::chrono::seconds(5));  // a bounded wait, not a hang; never a speed check
  EXPECT_EQ(QueuedWriters(table_, key_), 0u);

  // With the resource write-locked, a timed-out reader leaves the count as it was.
  table_.UnlockTheResource(Datastore, key_.Name, ReadLock, a_, reader, false);
  const auto writer = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, WriteLock, b_, writer, false));
  EXPECT_FALSE(table_.LockResource(Datastore, key_.Name, ReadLock, a_, 20, NewOperationId(), false));
  EXPECT_EQ(QorTest::WaitingReaders(table_, key_), 0);
  // ... and the writer's release is still an ordinary one.
  table_.UnlockTheResource(Datastore, key_.Name, WriteLock, b_, writer, false);
  EXPECT_EQ(ContextOf(table_, key_), nullptr);
}

TEST(LockContextTest, GrantTest) {
  // A context can be unlocked while requests still wait for it (its waiters
  // have been woken but not yet served): then only the head of the writer
  // queue may take it, while readers may always.
  const ClientId a = MakeClient(1), b = MakeClient(2);
  const auto first = NewOperationId(), second = NewOperationId();
  LockContext context(NotLocked, a, NewOperationId(), false);
  std::lock_guard lock(context.Mutex());
  EXPECT_TRUE(context.CanTakeLock(WriteLock, NewOperationId()));  // nobody queued
  context.AddAwaitingWriter(a, first);
  context.AddAwaitingWriter(b, second);
  context.AddAwaitingWriter(b, second);  // queued once only
  EXPECT_EQ(context.AwaitingWriters().size(), 2u);
  EXPECT_TRUE(context.CanTakeLock(WriteLock, first));
  EXPECT_FALSE(context.CanTakeLock(WriteLock, second));
  EXPECT_TRUE(context.CanTakeLock(ReadLock, NewOperationId()));
  EXPECT_TRUE(context.CanTakeLock(UnconditionalLock, NewOperationId()));
  EXPECT_THROW(context.CanTakeLock(WriteLock, NewOperationId()), AssertionFailedException);  // never queued

  context.ChangeLockType(WriteLock, a, first);
  EXPECT_EQ(context.AwaitingWriters().size(), 1u);
  EXPECT_FALSE(context.CanTakeLock(WriteLock, second));
  EXPECT_FALSE(context.CanTakeLock(ReadLock, NewOperationId()));
  EXPECT_THROW(context.AddReadLock(b, NewOperationId(), false), QorMisc::InvalidOperationException);
  context.RemoveWriteLock(a, first);
  EXPECT_TRUE(context.CanTakeLock(WriteLock, second));
  // Granting a writer that is not the head is an inconsistency.
  EXPECT_THROW(context.ChangeLockType(WriteLock, a, NewOperationId()), AssertionFailedException);
}

TEST_F(ResourceLockContainerTest, RepeatedWriteByItsHolderChangesNothing) {
  const auto id = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, WriteLock, a_, id, false));
  EXPECT_TRUE(table_.LockResource(Datastore, key_.Name, WriteLock, a_, 50, id, true));
  auto context = ContextOf(table_, key_);
  EXPECT_EQ(context->GetLockType(), WriteLock);
  EXPECT_TRUE(context->AwaitingWriters().empty());
  table_.UnlockTheResource(Datastore, key_.Name, WriteLock, a_, id, false);
  EXPECT_EQ(ContextOf(table_, key_), nullptr);
}

// A read request under an operation id the client already reads under, not
// marked as sent again, is the client's mistake (or a hostile peer's): it is
// refused, and neither its refusal nor its repetition leaves a waiting request
// behind that would keep the resource's entry in the table for good.
TEST_F(ResourceLockContainerTest, AReadUnderAnOperationIdAlreadyHeldIsRefusedWithoutTrace) {
  const auto read = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, ReadLock, a_, read, false));
  const ClientId sameAsA = MakeClient(1, 7, "10.9.9.9");  // one client, whatever its address
  for (const ClientId& client : {a_, sameAsA, a_}) {
    try {
      table_.LockResource(Datastore, key_.Name, ReadLock, client, 50, read, false);
      ADD_FAILURE() << "granted twice under one operation id";
    } catch (const QorMisc::InvalidOperationException& e) {
      EXPECT_EQ(Message(e), "Client holds the read lock under this operation id already");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused as an inconsistency: " << e.what();
    }
    EXPECT_EQ(QorTest::WaitingReaders(table_, key_), 0);
  }
  // Sent again (the first reply may have been lost): granted, still one hold.
  EXPECT_TRUE(table_.TryLockResource(Datastore, key_.Name, ReadLock, a_, read, true));
  {
    auto context = ContextOf(table_, key_);
    std::lock_guard lock(context->Mutex());
    EXPECT_EQ(context->FindClient(a_)->LocksCount(), 1);
  }
  table_.UnlockTheResource(Datastore, key_.Name, ReadLock, a_, read, false);
  EXPECT_TRUE(ContextOf(table_, key_) == nullptr) << "the resource's entry stays in the table";
  const auto write = NewOperationId();
  EXPECT_TRUE(table_.TryLockResource(Datastore, key_.Name, WriteLock, b_, write, false));
  table_.UnlockTheResource(Datastore, key_.Name, WriteLock, b_, write, false);
  EXPECT_TRUE(ContextOf(table_, key_) == nullptr);

  // Two such reads waiting for a writer: the first woken is granted, the
  // other refused alike.
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, WriteLock, b_, write, false));
  const auto readWhenFree = [&] {
    try {
      return table_.LockResource(Datastore, key_.Name, ReadLock, a_, read, false) ? 1 : 0;
    } catch (const QorMisc::InvalidOperationException&) {
      return 2;
    } catch (const std::exception&) {
      return 3;
    }
  };
  auto first = std::async(std::launch::async, readWhenFree), second = std::async(std::launch::async, readWhenFree);
  ASSERT_TRUE(Eventually([&] { return QorTest::WaitingReaders(table_, key_) == 2; }));
  table_.UnlockTheResource(Datastore, key_.Name, WriteLock, b_, write, false);
  const int results = first.get() * 10 + second.get();
  EXPECT_TRUE(results == 12 || results == 21) << results;
  EXPECT_EQ(QorTest::WaitingReaders(table_, key_), 0);
  table_.UnlockTheResource(Datastore, key_.Name, ReadLock, a_, read, false);
  EXPECT_TRUE(ContextOf(table_, key_) == nullptr);
}

// A read sent again after its first, still waiting, seemed lost: whichever of
// the two is woken first takes the one hold, the other is granted with it (sent
// again) or refused (the first), and one release frees the resource for good.
TEST_F(ResourceLockContainerTest, AReadSentAgainWhileItsFirstWaitsMakesOneHold) {
  const auto write = NewOperationId();
  const auto read = NewOperationId();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, WriteLock, b_, write, false));
    const auto readWhenFree = [&](bool repeated) {
      try {
        return table_.LockResource(Datastore, key_.Name, ReadLock, a_, read, repeated) ? 1 : 0;
      } catch (const QorMisc::InvalidOperationException&) {
        return 2;
      } catch (const std::exception&) {
        return 3;
      }
    };
    auto first = std::async(std::launch::async, readWhenFree, false);
    auto again = std::async(std::launch::async, readWhenFree, true);
    ASSERT_TRUE(Eventually([&] { return QorTest::WaitingReaders(table_, key_) == 2; }));
    table_.UnlockTheResource(Datastore, key_.Name, WriteLock, b_, write, false);
    const int firstResult = first.get();
    EXPECT_TRUE(firstResult == 1 || firstResult == 2) << firstResult;
    EXPECT_EQ(again.get(), 1);
    EXPECT_EQ(QorTest::WaitingReaders(table_, key_), 0);
    {
      auto context = ContextOf(table_, key_);
      ASSERT_NE(context, nullptr);
      std::lock_guard lock(context->Mutex());
      ASSERT_NE(context->FindClient(a_), nullptr);
      EXPECT_EQ(context->FindClient(a_)->LocksCount(), 1);
    }
    table_.UnlockTheResource(Datastore, key_.Name, ReadLock, a_, read, false);
    ASSERT_TRUE(ContextOf(table_, key_) == nullptr) << "round " << round;
  }
}

TEST_F(ResourceLockContainerTest, ReleasesThatDoNotMatchAHold) {
  QorTest::LogCapture log;
  const auto read = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, u"1", ReadLock, a_, read, false));
  const auto write = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, u"2", WriteLock, a_, write, false));

  // Another client, or the holder itself under an operation id it does not
  // hold (a late release of a hold it has since taken again).
  struct Case {
    std::u16string name;
    int32_t lockType;
    ClientId client;
    const char* message;
  };
  for (const Case& c : {Case{u"1", ReadLock, b_, "Client does not own the read lock"},
                        Case{u"2", WriteLock, b_, "Client does not own the write lock"},
                        Case{u"1", ReadLock, a_, "Client does not own the read lock"},
                        Case{u"2", WriteLock, a_, "Client does not own the write lock"}}) {
    SCOPED_TRACE(testing::Message() << c.message << ", client " << static_cast<int>(c.client.ServiceId));
    try {
      table_.UnlockTheResource(Datastore, c.name, c.lockType, c.client, NewOperationId(), false);
      ADD_FAILURE() << c.message;
    } catch (const QorMisc::InvalidOperationException& e) {
      EXPECT_EQ(Message(e), c.message);
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    }
    // A repeated release of what the client does not hold does nothing.
    EXPECT_NO_THROW(table_.UnlockTheResource(Datastore, c.name, c.lockType, c.client, NewOperationId(), true));
    EXPECT_TRUE(ContextOf(table_, {c.name, Datastore})->Locked());
  }

  // A key without an entry is only logged.
  EXPECT_NO_THROW(table_.UnlockTheResource(Datastore, u"99", WriteLock, MakeClient(3, 8), NewOperationId(), false));
  EXPECT_NO_THROW(table_.UnlockTheResource(Datastore, u"98", ReadLock, MakeClient(4, 5), NewOperationId(), true));
  table_.UnlockTheResource(Datastore, u"1", ReadLock, a_, read, false);
  table_.UnlockTheResource(Datastore, u"2", WriteLock, a_, write, false);

  const auto warning = log.Find("Resource 99 of type 2 has not been locked for 2 by client 3 op 8");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].text, "Resource 99 of type 2 has not been locked for 2 by client 3 op 8");
  EXPECT_EQ(warning[0].severity, QorLogger::LogSeverity::Warning);
  EXPECT_EQ(warning[0].service, QorLogger::LogService::Unspecified);
  const auto info = log.Find("Resource 98 of type 2 has not been locked for 1 by client 4 op 5. Most likely");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].severity, QorLogger::LogSeverity::Info);
}

TEST_F(ResourceLockContainerTest, RemoveClientLocksReleasesAVanishedClientAndWakesItsWaiters) {
  QorTest::LogCapture log;
  const ResourceKey first{u"11", Datastore}, second{u"12", Datastore};
  const auto aWrite = NewOperationId(), bWrite = NewOperationId(), aQueued = NewOperationId(),
             bWaits = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, first.Name, WriteLock, a_, aWrite, false));
  ASSERT_TRUE(table_.LockResource(Datastore, second.Name, WriteLock, b_, bWrite, false));
  // b waits for a's resource; a is queued for b's resource with a timeout.
  auto bWaiting = std::async(std::launch::async,
                             [&] { return table_.LockResource(Datastore, first.Name, WriteLock, b_, bWaits, false); });
  auto aWaiting = std::async(std::launch::async, [&] {
    try {
      return table_.LockResource(Datastore, second.Name, WriteLock, a_, 300, aQueued, false);
    } catch (const std::exception&) {
      return false;  // a vanished client's own waiting request may fail when it re-tests
    }
  });
  ASSERT_TRUE(Eventually([&] { return QueuedWriters(table_, first) == 1 && QueuedWriters(table_, second) == 1; }));

  const auto removed = table_.RemoveClientLocks(a_);
  EXPECT_TRUE(removed.empty());  // both contexts are still in use
  EXPECT_EQ(QueuedWriters(table_, second), 0u);
  EXPECT_TRUE(bWaiting.get());  // woken and granted
  EXPECT_FALSE(aWaiting.get());
  EXPECT_EQ(ContextOf(table_, first)->GetLockType(), WriteLock);
  {
    auto context = ContextOf(table_, first);
    std::lock_guard lock(context->Mutex());
    EXPECT_TRUE(context->FindClient(b_)->Knows(b_, bWaits));
  }

  // b goes too: both its resources leave the table and are reported.
  auto keys = table_.RemoveClientLocks(b_);
  std::sort(keys.begin(), keys.end(), [](const auto& l, const auto& r) { return l.Name < r.Name; });
  EXPECT_EQ(keys, (std::vector<ResourceKey>{first, second}));
  LocksSnapshot snapshot;
  table_.GetAllLocks(snapshot);
  EXPECT_TRUE(snapshot.empty());

  const auto reports = log.Find("disconnected. Unlocking leftover lock contexts:\n");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].text, "Client ID 1 Address 10.0.0.1 disconnected. Unlocking leftover lock contexts:\n");
  EXPECT_EQ(reports[0].severity, QorLogger::LogSeverity::Warning);
  EXPECT_NE(reports[1].text.find("Context of resource 11 has been removed from collection\n"), std::string::npos);
  EXPECT_NE(reports[1].text.find("Context of resource 12 has been removed from collection\n"), std::string::npos);
}

TEST_F(ResourceLockContainerTest, ClientsAreToldApartByServiceIdOrByAddressWhenUnknown) {
  using QorRemoteCommon::OverNetworkStructures::IsSameClient;
  EXPECT_TRUE(IsSameClient(MakeClient(3, 1, "10.0.0.1"), MakeClient(3, 2, "10.0.0.2")));
  EXPECT_FALSE(IsSameClient(MakeClient(3, 1, "10.0.0.1"), MakeClient(4, 1, "10.0.0.1")));
  EXPECT_TRUE(IsSameClient(MakeClient(255, 0, "10.0.0.1"), MakeClient(4, 9, "10.0.0.1")));
  EXPECT_FALSE(IsSameClient(MakeClient(255, 0, "10.0.0.1"), MakeClient(255, 0, "10.0.0.2")));
  EXPECT_FALSE(IsSameClient(MakeClient(255, 0, "::1"), MakeClient(255, 0, "0.0.0.1")));

  // One client holding two reads of a resource releases them one by one.
  const ClientId sameAsA = MakeClient(1, 7, "10.9.9.9");
  const auto first = NewOperationId(), second = NewOperationId();
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, ReadLock, a_, first, false));
  ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, ReadLock, sameAsA, second, false));
  table_.UnlockTheResource(Datastore, key_.Name, ReadLock, sameAsA, first, false);
  EXPECT_TRUE(ContextOf(table_, key_)->Locked());
  table_.UnlockTheResource(Datastore, key_.Name, ReadLock, a_, second, false);
  EXPECT_EQ(ContextOf(table_, key_), nullptr);
}

namespace {

// Asks for a full resynchronisation once, and records what it is given.
class ResyncingReaderWriter : public IResourceLockReaderWriter {
 public:
  void Touch() override {}
  void SetLockContext(const ResourceKey&, const std::shared_ptr<LockContext>&) override {
    if (std::exchange(throwNext, false)) throw NeedFullResyncException();
  }
  void RemoveLockContext(const ResourceKey&, const std::shared_ptr<LockContext>&) override {}
  void Reserved() override {}
  void SetAllLocks(const LocksSnapshot& snapshot) override {
    ++resyncs;
    if (failResync) throw QorMisc::InvalidOperationException("mirror unavailable");
    lastSnapshotSize = snapshot.size();
  }
  bool throwNext = false;
  bool failResync = false;
  int resyncs = 0;
  size_t lastSnapshotSize = 0;
};

}  // namespace

TEST(ResourceLockContainerResyncTest, ResyncHandsOverTheWholeTableAndAFailedOneLeavesNoLock) {
  auto owned = std::make_unique<ResyncingReaderWriter>();
  auto* readerWriter = owned.get();
  std::unique_ptr<IResourceLockReaderWriter> holder = std::move(owned);
  ResourceLockContainer table(*holder, 100);
  const ClientId client = MakeClient(1);

  ASSERT_TRUE(table.LockResource(Datastore, u"1", WriteLock, client, NewOperationId(), false));
  readerWriter->throwNext = true;
  ASSERT_TRUE(table.LockResource(Datastore, u"2", WriteLock, client, NewOperationId(), false));
  EXPECT_EQ(readerWriter->resyncs, 1);
  EXPECT_EQ(readerWriter->lastSnapshotSize, 2u);

  readerWriter->throwNext = true;
  readerWriter->failResync = true;
  EXPECT_THROW(table.LockResource(Datastore, u"3", WriteLock, client, NewOperationId(), false),
               QorMisc::InvalidOperationException);
  EXPECT_EQ(ContextOf(table, {u"3", Datastore}), nullptr);  // released again
}

TEST_F(ResourceLockContainerTest, AWaitingRequestOfARemovedClientEndsNotGrantedAtOnce) {
  // Without a limit and with one far off: either way the request ends when
  // its client goes, neither granted nor failing, and no hold is recorded for
  // the client gone. When the removed client also held the resource, the
  // resource becomes free at that moment, and its own waiting request must
  // still not take it.
  struct Case {
    int32_t lockType;
    uint32_t waitMs;
    bool removedClientHolds;
  };
  const Case cases[] = {
      {WriteLock, 0, false},     {WriteLock, 120000, false}, {ReadLock, 0, false},
      {ReadLock, 120000, false}, {WriteLock, 0, true},       {ReadLock, 0, true},
  };
  const auto waitingOf = [&](int32_t lockType) {
    return lockType == WriteLock ? static_cast<int32_t>(QueuedWriters(table_, key_))
                                 : QorTest::WaitingReaders(table_, key_);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lock type " << c.lockType << ", wait " << c.waitMs
                                      << ", removed client holds " << c.removedClientHolds);
    const ClientId holder = c.removedClientHolds ? a_ : b_;
    const auto held = NewOperationId(), waits = NewOperationId();
    ASSERT_TRUE(table_.LockResource(Datastore, key_.Name, WriteLock, holder, held, false));
    auto waiting = std::async(std::launch::async, [&] {
      return table_.LockResource(Datastore, key_.Name, c.lockType, a_, c.waitMs, waits, false);
    });
    ASSERT_TRUE(Eventually([&] { return waitingOf(c.lockType) == 1; }));
    table_.RemoveClientLocks(a_);
    // Well within the limited waits' own time-out: only the removal ends them.
    const bool ended = waiting.wait_for(QorTest::kPatience) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting after its client was removed";
    if (!c.removedClientHolds) {
      EXPECT_EQ(waitingOf(c.lockType), 0);
      table_.UnlockTheResource(Datastore, key_.Name, WriteLock, b_, held, false);
    }
    EXPECT_FALSE(waiting.get());
    auto context = ContextOf(table_, key_);
    if (context != nullptr) {
      std::lock_guard lock(context->Mutex());
      ADD_FAILURE() << "left behind: lock type " << context->GetLockType() << ", holds "
                    << context->ClientLocks().size() << ", a holds " << (context->FindClient(a_) != nullptr);
    }
    // Whatever a vanished request left behind must not keep the next one out.
    const auto next = NewOperationId();
    EXPECT_TRUE(table_.TryLockResource(Datastore, key_.Name, WriteLock, b_, next, false));
    table_.UnlockTheResource(Datastore, key_.Name, WriteLock, b_, next, false);
  }
}
