#include "platform/crash/CrashPoints.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

TEST(CrashPoints, UnarmedPointsOnlyCount) {
  const uint64_t before = GetCrashPointHitCount(12);
  for (int i = 0; i < 3; ++i) QOR_CRASH_POINT(12);
  EXPECT_EQ(GetCrashPointHitCount(12), before + 3);
  // Numbers past the table share one overflow counter and never fire.
  TriggerCrashPoint(100000);
}

// A process started with QOR_CRASH_POINT set reads it at its first trigger.
// A forked child would inherit what its parent read already, so the child
// runs this test binary afresh, filtered to this test, which then plays the
// armed process.
TEST(CrashPoints, ArmedPointEndsAFreshProcessAtOnce) {
  if (std::getenv("QOR_CRASH_POINTS_TEST_CHILD") != nullptr) {
    TriggerCrashPoint(4);
    TriggerCrashPoint(5);
    _exit(0);  // not reached
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QOR_CRASH_POINT", "5", 1);
    setenv("QOR_CRASH_POINTS_TEST_CHILD", "1", 1);
    char program[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=CrashPoints.ArmedPointEndsAFreshProcessAtOnce";
    char* arguments[] = {program, filter, nullptr};
    execv(program, arguments);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), QorCrashPointExitCode);
}

TEST(CrashPoints, HitNumberAndListsAreHonoured) {
  struct Case {
    const char* environment;
    uint32_t point;
    int triggers;
    bool dies;
  };
  const Case cases[] = {
      {"QOR_CRASH_POINT=7:3", 7, 2, false},
      {"QOR_CRASH_POINT=7:3", 7, 3, true},
      {"QOR_CRASH_POINT=1,7", 7, 1, true},
      {"QOR_CRASH_POINT=8", 7, 5, false},
      {"QOR_CRASH_POINT=255", 255, 1, true},
      {"QOR_CRASH_POINT=256", 256, 3, false},
      // Mistyped items arm nothing: neither point 0 nor a neighbour of the
      // point meant.
      {"QOR_CRASH_POINT=garbage", 0, 3, false},
      {"QOR_CRASH_POINT=x7", 0, 3, false},
      {"QOR_CRASH_POINT=7x", 7, 3, false},
      {"QOR_CRASH_POINT=7:", 7, 3, false},
      {"QOR_CRASH_POINT=7:0", 7, 3, false},
      {"QOR_CRASH_POINT=:2", 0, 3, false},
      {"QOR_CRASH_POINT=bad,7:2", 7, 2, true},
  };
  for (const auto& c : cases) {
    const auto result = QorTest::RunInChild(
        [&] {
          ReloadCrashPointsFromEnvironment();
          for (int i = 0; i < c.triggers; ++i) TriggerCrashPoint(c.point);
        },
        {c.environment});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, c.dies ? QorCrashPointExitCode : 0)
        << c.environment << " point " << c.point << " x" << c.triggers;
  }
}

TEST(CrashPoints, UnhandledExceptionCallbackRunsBeforeTheEnd) {
  const auto result = QorTest::RunInChild([] {
    InitializeCrashPoints(nullptr);
    RegisterUnhandledExceptionCallback([] { _exit(42); });
    std::terminate();
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 42);
}
