#include "plugins/filesystem/BucketDirectories.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

namespace BucketDirectoriesTestNames {

using QorFilesystem::BucketDirectories;
using QorTest::FaultInjectingFileFactory;
using QorTest::FaultRule;
using QorTest::FileFault;

const QorMisc::Filesystem::WriteSessionId kNoSession{};

// Each directory it creates stays, once it exists, in a creation whose sync
// of the parent has not ended, until the test lets it end.
class HeldCreations : public FaultInjectingFileFactory {
 public:
  void MakeSurePathExist(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    FaultInjectingFileFactory::MakeSurePathExist(path, session);
    std::unique_lock lock(mutex_);
    ++created_;
    changed_.notify_all();
    QorTest::WaitFor(changed_, lock, [this] { return released_; });
  }
  bool WaitCreated() {
    std::unique_lock lock(mutex_);
    return QorTest::WaitFor(changed_, lock, [this] { return created_ > 0; });
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int created_ = 0;
  bool released_ = false;
};

class BucketDirectoriesTest : public ::testing::Test {
 protected:
  QorTest::TempDirectory directory_;
  const std::string root_ = (directory_.Path() / "data").string();
  const std::string bucket_ = (directory_.Path() / "data" / "036").string();
};

// A bucket directory another thread has made but whose name may still be
// lost is not taken as durable: the second caller returns only once the
// first one's sync of the root has ended, and neither makes nor syncs more.
TEST_F(BucketDirectoriesTest, ADirectoryAnotherThreadIsStillMakingDurableIsWaitedFor) {
  std::filesystem::create_directories(root_);
  auto files = std::make_shared<HeldCreations>();
  BucketDirectories buckets(files);

  auto first = std::async(std::launch::async, [&] { buckets.EnsureDurable(bucket_, kNoSession); });
  ASSERT_TRUE(files->WaitCreated());
  ASSERT_TRUE(std::filesystem::is_directory(bucket_));
  auto second = std::async(std::launch::async, [&] { buckets.EnsureDurable(bucket_, kNoSession); });
  // The directory exists: a caller that only looked for it would be back by now.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(buckets.IsKnownDurable(bucket_));

  files->Release();
  ASSERT_EQ(first.wait_for(QorTest::kPatience), std::future_status::ready);
  ASSERT_EQ(second.wait_for(QorTest::kPatience), std::future_status::ready);
  first.get();
  second.get();
  EXPECT_TRUE(buckets.IsKnownDurable(bucket_));
  EXPECT_EQ(files->CallCount(FileFault::MakeDirectory), 1u);
  EXPECT_EQ(files->CallCount(FileFault::SyncDirectory), 0u);
}

// What a bucket directory costs the first time and every later time, by how
// it was found.
TEST_F(BucketDirectoriesTest, TheRootIsSyncedOnlyUntilTheDirectoryIsKnownDurable) {
  enum class Before { Missing, MadeAfterTheStart, FoundAtTheStart };
  struct Case {
    const char* name;
    Before before;
    uint64_t seedSyncs;   // root syncs of the start
    uint64_t makes;       // creations of the first EnsureDurable
    uint64_t rootSyncs;   // root syncs of the first EnsureDurable
  };
  const std::vector<Case> cases = {
      // The factory's creation syncs the root itself.
      {"a new directory", Before::Missing, 1, 1, 0},
      // Left by an attempt whose sync failed, or by someone else.
      {"a directory made after the start", Before::MadeAfterTheStart, 1, 0, 1},
      {"a directory found at the start", Before::FoundAtTheStart, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    if (c.before == Before::FoundAtTheStart) std::filesystem::create_directory(bucket_);
    auto files = std::make_shared<FaultInjectingFileFactory>();
    BucketDirectories buckets(files);
    buckets.Seed(root_);
    EXPECT_EQ(files->CallCount(FileFault::SyncDirectory), c.seedSyncs);
    if (c.before == Before::MadeAfterTheStart) std::filesystem::create_directory(bucket_);

    buckets.EnsureDurable(bucket_, kNoSession);
    EXPECT_TRUE(std::filesystem::is_directory(bucket_));
    EXPECT_EQ(files->CallCount(FileFault::MakeDirectory), c.makes);
    EXPECT_EQ(files->CallCount(FileFault::SyncDirectory), c.seedSyncs + c.rootSyncs);
    EXPECT_TRUE(buckets.IsKnownDurable(bucket_));

    const uint64_t calls = files->CallCount(FileFault::Any);
    buckets.EnsureDurable(bucket_, kNoSession);
    EXPECT_EQ(files->CallCount(FileFault::Any), calls);
  }
}

// A failed sync of the root leaves the directory unknown: the next caller
// syncs the root again instead of trusting the name.
TEST_F(BucketDirectoriesTest, AFailedSyncOfTheRootIsTriedAgainByTheNextCaller) {
  std::filesystem::create_directories(bucket_);
  auto files = std::make_shared<FaultInjectingFileFactory>();
  BucketDirectories buckets(files);
  files->InjectFault(FaultRule{FileFault::SyncDirectory, "data", 0, 1});
  EXPECT_THROW(buckets.EnsureDurable(bucket_, kNoSession), QorMisc::FilesystemException);
  EXPECT_FALSE(buckets.IsKnownDurable(bucket_));

  buckets.EnsureDurable(bucket_, kNoSession);
  EXPECT_EQ(files->CallCount(FileFault::SyncDirectory), 2u);
  EXPECT_TRUE(buckets.IsKnownDurable(bucket_));
}

// Preparations run on the global thread pool.
class BucketPreparationTest : public BucketDirectoriesTest {
 protected:
  BucketPreparationTest() { QorMisc::Concurrency::AcquireGlobalThreadPool(2); }
  ~BucketPreparationTest() override { QorMisc::Concurrency::ReleaseGlobalThreadPool(); }
};

// A prepared bucket is made durable off the caller's thread; the datastore
// that needs it later pays nothing. A preparation that failed leaves the
// bucket to that datastore, which makes it durable itself.
TEST_F(BucketPreparationTest, APreparedBucketIsDurableAndAFailedPreparationIsLeftToTheNextCaller) {
  struct Case {
    const char* name;
    bool failCreation;
    uint64_t makes;  // creations in all
  };
  const std::vector<Case> cases = {{"prepared", false, 1}, {"preparation failed", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    auto files = std::make_shared<FaultInjectingFileFactory>();
    if (c.failCreation) files->InjectFault(FaultRule{FileFault::MakeDirectory, "036", 0, 1});
    {
      BucketDirectories buckets(files);
      buckets.Prepare(bucket_);
      ASSERT_TRUE(QorTest::Eventually([&] { return files->CallCount(FileFault::MakeDirectory) == 1; }));
      if (!c.failCreation) {
        ASSERT_TRUE(QorTest::Eventually([&] { return buckets.IsKnownDurable(bucket_); }));
        const uint64_t calls = files->CallCount(FileFault::Any);
        buckets.EnsureDurable(bucket_, kNoSession);
        EXPECT_EQ(files->CallCount(FileFault::Any), calls);
      } else {
        buckets.EnsureDurable(bucket_, kNoSession);
        EXPECT_TRUE(buckets.IsKnownDurable(bucket_));
      }
    }
    EXPECT_TRUE(std::filesystem::is_directory(bucket_));
    EXPECT_EQ(files->CallCount(FileFault::MakeDirectory), c.makes);
  }
}

// The object stays until its preparation in progress has ended: the pool
// thread still uses it then.
TEST_F(BucketPreparationTest, DestructionWaitsForAPreparationInProgress) {
  std::filesystem::create_directories(root_);
  auto files = std::make_shared<HeldCreations>();
  auto buckets = std::make_unique<BucketDirectories>(files);
  buckets->Prepare(bucket_);
  ASSERT_TRUE(files->WaitCreated());

  auto destroyed = std::async(std::launch::async, [&] { buckets.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  files->Release();
  ASSERT_EQ(destroyed.wait_for(QorTest::kPatience), std::future_status::ready);
  destroyed.get();
}

}  // namespace BucketDirectoriesTestNames
