// Raising this process's soft limit of open descriptors to its hard limit,
// and the line a server prints for each outcome.

#include "server/remoting/listener/DescriptorLimit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using QorRemoteServer::Remoting::DescriptorLimit;

namespace DescriptorLimitTest {

// Restores the process's limit, whatever the test did to it.
class SavedLimit {
 public:
  SavedLimit() { EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  ~SavedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit a second time when destroyed.
  SavedLimit(const SavedLimit&) = delete;
  SavedLimit& operator=(const SavedLimit&) = delete;
  const rlimit& Saved() const { return saved_; }

 private:
  rlimit saved_{};
};

}  // namespace DescriptorLimitTest

TEST(DescriptorLimitTest, ALoweredSoftLimitIsRaisedToTheHardOneAndASecondRaiseChangesNothing) {
  // Declared before the limit is touched, so the old one comes back even when an ASSERT returns
  // early.
  DescriptorLimitTest::SavedLimit saved;
  if (saved.Saved().rlim_max != RLIM_INFINITY && saved.Saved().rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
  rlimit lowered = saved.Saved();
  // Only the soft limit is lowered; an unprivileged process could not raise a lowered hard limit
  // again.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const DescriptorLimit raised = DescriptorLimit::Raise();
  EXPECT_EQ(raised.Error, 0);
  EXPECT_EQ(raised.Before, 64u);
  EXPECT_GT(raised.After, 64u);
  // With an unlimited hard limit the value reached is not pinned down, only that it exceeds 64.
  if (saved.Saved().rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raised.After, saved.Saved().rlim_max);
  }
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, raised.After);
  EXPECT_EQ(now.rlim_max, saved.Saved().rlim_max);
  EXPECT_EQ(raised.Describe(), "open-file limit raised from 64 to " + std::to_string(raised.After));

  // Nothing is left to raise, so Before equals After and the wording changes from a raise to a
  // plain statement of the limit.
  const DescriptorLimit again = DescriptorLimit::Raise();
  EXPECT_EQ(again.Error, 0);
  EXPECT_EQ(again.Before, raised.After);
  EXPECT_EQ(again.After, raised.After);
  EXPECT_EQ(again.Describe(), "open-file limit " + std::to_string(raised.After) + " (the hard limit)");
}

TEST(DescriptorLimitTest, AFailedRaiseIsDescribedWithItsCause) {
  // Filled in by hand, so that the wording is tested without making the system refuse.
  DescriptorLimit failed;
  failed.Before = 1024;
  failed.After = 1024;
  failed.Target = 4096;
  failed.Error = EPERM;
  EXPECT_EQ(failed.Describe(), "could not raise the open-file limit from 1024 to 4096: Operation not permitted");
  // With only Error set, the text speaks of reading the limit, not of raising it.
  DescriptorLimit unread;
  unread.Error = EFAULT;
  EXPECT_EQ(unread.Describe(), "could not read the open-file limit: Bad address");
}
