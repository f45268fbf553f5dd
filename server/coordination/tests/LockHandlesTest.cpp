/*
 * Checks the lock handles against a real QorResourceLockServiceClient whose network back-end is a
 * recording fake. Where a handle is driven through std::unique_lock, the guard's constructor locks
 * it and its destructor releases it at the end of the inner block. In multi-instance mode the
 * calls land in remote_; in single-instance mode the client serves them without the back-end. The
 * fixture leaves the client in neither mode, so a test has to switch it before a lock can be
 * taken. The compaction tests add a fake inter-instance client that records the notices sent
 * around the write lock.
 */
#include "server/coordination/handles/AzureTableLock.h"
#include "server/coordination/handles/DatastoreNotifyCompactionLock.h"
#include "server/coordination/handles/DatastoreReadOnlyLock.h"
#include "server/coordination/handles/DatastoreReadWriteLock.h"
#include "server/coordination/handles/RefCountLogsLock.h"
#include "server/coordination/interinstance/NotifyingDatastoreReadWriteLock.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/foundation/errors/Assert.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace QorCore::QorResourceLock;

namespace {

// Writes each compaction notice as a text line into the test's vector and remembers the id it gave
// out, so that the end of a notice can be matched with its beginning. Started and stopping
// messages are ignored.
class RecordingInterInstanceClient : public QorCore::InterInstanceCommunication::IInterInstanceCommunicationClient {
 public:
  // Keeps a reference, so the vector must outlive this object; the tests declare it first.
  explicit RecordingInterInstanceClient(std::vector<std::string>& calls) : calls_(calls) {}
  OperationId NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId) override {
    calls_.push_back("going " + std::to_string(datastoreId));
    notice = ::QorResourceLock::NewOperationId();
    return notice;
  }
  void NotifyDatastoreCompactionFinished(const uint64_t& datastoreId, const OperationId& operationId,
                                         int32_t reason) override {
    // Recorded before the throw below, so a failed notice is still listed. Just the latest id is
    // kept: an end that carries an earlier one would read "other notice".
    calls_.push_back("finished " + std::to_string(datastoreId) + " reason " + std::to_string(reason) +
                     (operationId == notice ? " same notice" : " other notice"));
    if (failFinished) throw QorMisc::InvalidOperationException("peer unreachable");
  }
  void BroadcastThisInstanceStarted() override {}
  void BroadcastThisInstanceStopping() override {}
  void NotifyOtherInstanceStarted(uint8_t) override {}
  void NotifyOtherInstanceStopping(uint8_t) override {}
  void SetNotificationCallback(std::function<void(uint8_t)>) override {}

  OperationId notice{};
  bool failFinished = false;

 private:
  std::vector<std::string>& calls_;
};

class LockHandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every back-end the factory makes shares remote_, so the test can follow the calls although
    // the client owns the back-end. The lambda captures the fixture, which outlives the client as
    // client_ is its member.
    client_ = std::make_unique<QorResourceLockServiceClient>(
        QorResourceLockServiceClientServices{&registry_}, 48, [this](uint32_t, QorMisc::IInstanceInfoProvider*) {
          return std::make_unique<QorTest::RecordingLockBackEnd>(remote_);
        });
  }
  // Multi-instance mode on a back-end whose releases fail.
  void UseFailingBackEnd() {
    // Switches before taking the mutex, so that no client code runs while the test holds it; a
    // recorded call would block on it.
    client_->SwitchToMultiInstanceMode();
    std::lock_guard lock(remote_->mutex);
    remote_->failUnlocks = true;
  }

  // Declared before client_, which is given its address, so it is destroyed after it. Id 3 makes
  // the ref-count-logs lock of 3 this instance's own and that of 9 a peer's.
  QorTest::FakeInstanceInfoProvider registry_{3};
  std::shared_ptr<QorTest::RecordingLockBackEnd::Shared> remote_ = std::make_shared<QorTest::RecordingLockBackEnd::Shared>();
  std::unique_ptr<QorResourceLockServiceClient> client_;
};

}  // namespace

// The releases run in the guards' destructors, which are noexcept: an exception that left unlock
// would end the process, not just fail the test. So each handle has to catch the error and log it.
TEST_F(LockHandlesTest, ReleasesNeverThrowAndLogTheirFailure) {
  QorTest::LogCapture log;
  UseFailingBackEnd();
  {
    DatastoreReadOnlyLock read(*client_, 1, Requester::DataReading);
    std::unique_lock guard(read);
  }
  {
    DatastoreReadWriteLock write(*client_, 2, Requester::DataWriting);
    std::unique_lock guard(write);
  }
  {
    DatastoreNotifyCompactionLock notice(*client_, 3, Requester::InterInstanceCompactionNotice);
    std::unique_lock guard(notice);
  }
  {
    RefCountLogsLock logs(*client_, 3);
    std::unique_lock guard(logs);
  }
  {
    AzureTableLock table(*client_, u"DatastoresForCompaction");
    std::unique_lock guard(table);
  }
  // Each lock is followed by its unlock, so the locks were granted and the releases did reach the
  // back-end before they failed.
  EXPECT_EQ(remote_->Calls(), (std::vector<std::string>{"LockDatastoreRead 1", "UnlockDatastoreRead 1",
                                                        "LockDatastoreWrite 2", "UnlockDatastoreWrite 2",
                                                        "LockDatastoreNotifyCompaction 3",
                                                        "UnlockDatastoreNotifyCompaction 3", "LockRefCountLogs 3",
                                                        "UnlockRefCountLogs 3", "LockAzureTable 0",
                                                        "UnlockAzureTable 0"}));

  struct Expected {
    const char* text;
    const char* function;
  };
  for (const Expected& expected :
       {Expected{"UnlockDatastoreRead failed", "QorCore::QorResourceLock::DatastoreReadOnlyLock::unlock"},
        Expected{"UnlockDatastoreWrite failed", "QorCore::QorResourceLock::DatastoreReadWriteLock::unlock"},
        Expected{"UnlockDatastoreWrite failed", "QorCore::QorResourceLock::DatastoreNotifyCompactionLock::unlock"},
        Expected{"UnlockRefCountLogs failed", "QorCore::QorResourceLock::RefCountLogsLock::unlock"},
        Expected{"UnlockAzureTable failed", "QorCore::QorResourceLock::AzureTableLock::unlock"}}) {
    size_t found = 0;
    for (const auto& record : log.Find(std::string(expected.text) + "\n")) {
      // Two handles log the same text, "UnlockDatastoreWrite failed", so the function name decides
      // which record belongs to which handle.
      if (record.functionName != expected.function) continue;
      ++found;
      EXPECT_EQ(record.service, QorLogger::LogService::ResourceLockService);
      EXPECT_EQ(record.severity, QorLogger::LogSeverity::Error);
      EXPECT_NE(record.text.find("lock server unreachable"), std::string::npos);
    }
    // Exactly one: none would mean the failure was lost, two that it was logged twice.
    EXPECT_EQ(found, 1u) << expected.function;
  }
}

TEST_F(LockHandlesTest, RefCountLogsLockRegistersItsCallbacksOnce) {
  client_->SwitchToSingleInstanceMode();
  {
    RefCountLogsLock lock(*client_, 3);
    // Two full rounds on one handle, to show that the second does not register the callbacks
    // again.
    lock.lock();
    lock.unlock();
    lock.lock();
    lock.unlock();
    // The handle's registration had id 1; a second one would have taken 2.
    EXPECT_EQ(client_->RegisterModeSwitchCallbacks([] {}, [] {}), 2);
  }
  client_->UnregisterModeSwitchCallbacks(2);

  // A peer's lock that cannot be taken is never released and registers nothing.
  client_->SwitchToMultiInstanceMode();
  {
    std::lock_guard lock(remote_->mutex);
    remote_->tryLockSucceeds = false;
  }
  {
    RefCountLogsLock peer(*client_, 9);
    // try_to_lock calls try_lock once. On false the guard owns nothing, so its destructor does not
    // call unlock.
    std::unique_lock guard(peer, std::try_to_lock);
    EXPECT_FALSE(guard.owns_lock());
  }
  // No unlock follows the refused try. The two rounds above are absent as well, since
  // single-instance mode does not use this back-end.
  EXPECT_EQ(remote_->Calls(), (std::vector<std::string>{"TryLockRefCountLogs 9"}));
  // Ids are not reused, so 3 comes after 1 and 2 although 2 was unregistered; a registration by
  // the peer's handle would have made it 4.
  EXPECT_EQ(client_->RegisterModeSwitchCallbacks([] {}, [] {}), 3);
}

TEST_F(LockHandlesTest, HandlesNeedTheSystemsClient) {
  // Implements the whole interface without being a QorResourceLockServiceClient. The results of
  // the stubs do not matter, only the type does.
  struct NotTheClient : IQorResourceLockServiceClient {
    OperationId LockDatastoreRead(const uint64_t&, uint32_t) override { return {}; }
    void UnlockDatastoreRead(const uint64_t&, const OperationId&, uint32_t) override {}
    OperationId LockDatastoreWrite(const uint64_t&, uint32_t) override { return {}; }
    bool LockDatastoreWriteWithTimeout(const uint64_t&, uint32_t, uint32_t, OperationId&) override { return false; }
    void UnlockDatastoreWrite(const uint64_t&, const OperationId&, uint32_t) override {}
    OperationId LockDatastoreNotifyCompaction(const uint64_t&, uint32_t) override { return {}; }
    void UnlockDatastoreNotifyCompaction(const uint64_t&, const OperationId&, uint32_t) override {}
    OperationId LockRefCountLogs(uint8_t) override { return {}; }
    bool TryLockRefCountLogs(uint8_t, OperationId&) override { return false; }
    void UnlockRefCountLogs(const OperationId&, uint8_t) override {}
    OperationId LockAzureTable(const std::u16string&, uint32_t) override { return {}; }
    void UnlockAzureTable(const std::u16string&, const OperationId&, uint32_t) override {}
    void SwitchToSingleInstanceMode() override {}
    void SwitchToMultiInstanceMode() override {}
    void ExplicitlyConnect() override {}
    void StopLockServiceInstance() override {}
    int RegisterModeSwitchCallbacks(std::function<void()>, std::function<void()>) override { return 0; }
    void UnregisterModeSwitchCallbacks(int) override {}
    bool IsLeaseValid() override { return true; }
    void OwnRecordStored() override {}
  } other;
  // std::bad_cast is what a failed dynamic_cast to a reference throws; the wrong client is refused
  // when the handle is built, not at its first lock.
  EXPECT_THROW(DatastoreReadWriteLock(other, 1, Requester::DataWriting), std::bad_cast);
}

TEST_F(LockHandlesTest, CompactionLockNoticesAroundTheWriteLock) {
  QorTest::LogCapture log;
  client_->SwitchToSingleInstanceMode();
  std::vector<std::string> calls;
  RecordingInterInstanceClient interInstance(calls);
  {
    NotifyingDatastoreReadWriteLock compaction(*client_, 7, Requester::Compaction, interInstance);
    // Declared after the handle, so it is destroyed first and unlocks while the handle is still
    // alive.
    std::unique_lock guard(compaction);
    EXPECT_EQ(compaction.GetNotificationId(), interInstance.notice);
    OperationId other{};
    // A second writer is turned away while the guard holds datastore 7, which shows that the write
    // lock was taken and not just the notice sent. A lock that was not granted needs no release.
    EXPECT_FALSE(client_->LockDatastoreWriteWithTimeout(7, Requester::DataWriting, 10, other));  // held
    // Has to come before the guard's end, as the reason is sent with the notice at unlock.
    compaction.SetReason(3);
  }
  OperationId after{};
  // Granted now that the block has ended. This lock is the test's own and must be released with
  // the id it received.
  EXPECT_TRUE(client_->LockDatastoreWriteWithTimeout(7, Requester::DataWriting, 10, after));  // released
  client_->UnlockDatastoreWrite(7, after, Requester::DataWriting);
  // "same notice" means the end carried the id that the beginning returned. The plain write locks
  // above add no lines, as only the notifying handle tells the peers.
  EXPECT_EQ(calls, (std::vector<std::string>{"going 7", "finished 7 reason 3 same notice"}));

  // A notice that cannot be told at the end is logged, not thrown.
  calls.clear();
  interInstance.failFinished = true;
  {
    NotifyingDatastoreReadWriteLock compaction(*client_, 8, Requester::Compaction, interInstance);
    std::unique_lock guard(compaction);
  }
  // Reason 0, because SetReason was not called on this handle.
  EXPECT_EQ(calls, (std::vector<std::string>{"going 8", "finished 8 reason 0 same notice"}));
  const auto failures = log.Find("NotifyDatastoreCompactionFinished failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].functionName, "QorCore::QorResourceLock::NotifyingDatastoreReadWriteLock::unlock");
  EXPECT_EQ(failures[0].service, QorLogger::LogService::ResourceLockService);
}

TEST_F(LockHandlesTest, ANoticeWhoseWriteLockFailsIsWithdrawn) {
  // Without a back-end the write lock cannot be taken; the notice that went
  // before it must not stay standing.
  std::vector<std::string> calls;
  RecordingInterInstanceClient interInstance(calls);
  NotifyingDatastoreReadWriteLock compaction(*client_, 9, Requester::Compaction, interInstance);
  // The fixture switched to no mode, so the write lock fails an assertion, and the handle lets
  // that exception through to its caller.
  EXPECT_THROW(compaction.lock(), AssertionFailedException);
  // The handle picks reason 6 itself: the test sets none, and an ordinary unlock without one sends
  // 0.
  EXPECT_EQ(calls, (std::vector<std::string>{"going 9", "finished 9 reason 6 same notice"}));
}
