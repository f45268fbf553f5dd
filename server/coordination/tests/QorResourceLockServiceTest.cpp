/*
 * Checks the lock service over a table with a counting reader/writer, and the backup table by
 * itself. Service calls go through to the table, which grants, refuses or queues them, and
 * releases touch the reader/writer. The waiting case needs a second thread, which must be seen in
 * the queue before the lock it waits for is released.
 */
#include "server/coordination/locks/QorResourceLockService.h"
#include "server/coordination/locks/ResourceLockBackupContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/coordination/tests/LockTestSupport.h"
#include "server/foundation/errors/Assert.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <future>

using namespace QorResourceLock;
using QorTest::MakeClient;

namespace {

class CountingReaderWriter : public IResourceLockReaderWriter {
 public:
  void Touch() override { ++touches; }
  void SetLockContext(const ResourceKey&, const std::shared_ptr<LockContext>&) override {}
  void RemoveLockContext(const ResourceKey&, const std::shared_ptr<LockContext>&) override {}
  void Reserved() override {}
  void SetAllLocks(const LocksSnapshot&) override {}
  std::atomic<int> touches{0};
};

class QorResourceLockServiceTest : public ::testing::Test {
 protected:
  // The raw pointer lets tests read the counter, while readerWriter_ owns the object. The member
  // order matters: the table is built on a reference to the object, so it must come after it and
  // be destroyed before it.
  CountingReaderWriter* counting_ = new CountingReaderWriter;
  std::unique_ptr<IResourceLockReaderWriter> readerWriter_{counting_};
  std::shared_ptr<ResourceLockContainer> table_ = std::make_shared<ResourceLockContainer>(*readerWriter_, 100);
  QorResourceLockService service_{table_};
};

}  // namespace

TEST_F(QorResourceLockServiceTest, ForwardsToItsTable) {
  const ClientId client = MakeClient(1), other = MakeClient(2);
  const auto write = NewOperationId();
  EXPECT_TRUE(service_.LockResourceWTimeout(2, u"5", WriteLock, 0, client, write, false));  // 0: no limit
  EXPECT_FALSE(service_.TryLockResource(2, u"5", ReadLock, other, NewOperationId(), false));
  // Client 1 still holds the write lock, so running out of time gives false, not an exception.
  EXPECT_FALSE(service_.LockResourceWTimeout(2, u"5", WriteLock, 10, other, NewOperationId(), false));
  auto waiting = std::async(std::launch::async, [&] { service_.LockResource(2, u"5", ReadLock, other, NewOperationId(), false); });
  // Without this wait the release could come first and the reader would not have had to queue. The
  // key takes the name before the type, the reverse of the service's arguments.
  ASSERT_TRUE(QorTest::Eventually([&] { return QorTest::WaitingReaders(*table_, {u"5", 2}) == 1; }));
  service_.UnlockResource(2, u"5", WriteLock, client, write, false);
  waiting.get();
  EXPECT_THROW(service_.UnlockResource(2, u"5", ReadLock, client, write, false), QorMisc::InvalidOperationException);
  // One touch for the release that worked and one for the refused release above.
  EXPECT_EQ(counting_->touches.load(), 2);  // every release touches the reader/writer
  service_.TouchReaderWriter();
  EXPECT_EQ(counting_->touches.load(), 3);
}

TEST_F(QorResourceLockServiceTest, DroppedConnectionReleasesTheClientsLocks) {
  QorTest::LogCapture log;
  const ClientId client = MakeClient(6);
  ASSERT_TRUE(service_.TryLockResource(2, u"8", WriteLock, client, NewOperationId(), false));
  service_.HandleClientDroppedConnection(client);
  // Client 7 can get the write lock only if the drop released client 6's.
  EXPECT_TRUE(service_.TryLockResource(2, u"8", WriteLock, MakeClient(7), NewOperationId(), false));
  service_.HandleClientDroppedConnection(MakeClient(9));  // holds nothing: only the report
  EXPECT_EQ(log.Find("Client ID 9 Address 10.0.0.1 disconnected.").size(), 1u);
}

TEST_F(QorResourceLockServiceTest, WithoutABackupTableTheFlagStaysFalse) {
  service_.SetBackupFlag();
  EXPECT_FALSE(service_.GetBackupFlag());
  service_.ClearBackupFlag();
  EXPECT_FALSE(service_.GetBackupFlag());
  LocksSnapshot snapshot;
  // With no backup table the call fails an assertion rather than giving an empty snapshot.
  EXPECT_THROW(service_.GetAllLocks(snapshot), AssertionFailedException);
}

TEST(ResourceLockBackupContainerTest, KeepsSharedContextsInTheirCollections) {
  ResourceLockBackupContainer backup(100);
  auto first = std::make_shared<LockContext>(WriteLock, MakeClient(1), NewOperationId(), false);
  auto second = std::make_shared<LockContext>(ReadLock, MakeClient(2), NewOperationId(), true);
  backup.SetLockContext({u"1", 2}, first);
  backup.SetLockContext({u"1", 2}, second);  // replaces
  // One context may stand under several keys. Three calls leave two entries, as the second took
  // the place of the first.
  backup.SetLockContext({u"2", 4}, first);
  LocksSnapshot snapshot;
  backup.GetAllLocks(snapshot);
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ((snapshot[{u"1", 2}]), second);
  backup.RemoveLockContext({u"2", 4});
  backup.RemoveLockContext({u"3", 4});  // absent: nothing

  // One key but no context: the two lists must be of equal length.
  EXPECT_THROW(backup.SetAllLocksExplicitly({{u"9", 2}}, {}), AssertionFailedException);
  // The snapshot is filled afresh, so the two entries it held from before do not remain beside the
  // new one.
  backup.GetAllLocks(snapshot);
  ASSERT_EQ(snapshot.size(), 1u);  // unchanged by the refused call

  // Keys and contexts pair by position and replace the old content: three pairs leave two entries,
  // since "9" comes twice, and "1" is gone.
  backup.SetAllLocksExplicitly({{u"9", 2}, {u"9", 2}, {u"10", 2}}, {first, second, second});
  backup.GetAllLocks(snapshot);
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ((snapshot[{u"9", 2}]), first);  // a key given twice keeps its first pair
}
