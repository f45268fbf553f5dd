#include "platform/crash/CrashPoints.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

TEST(CrashPoints, UnarmedPointsOnlyCount) {
  const uint64_t before = GetCrashPointHitCount(12);
  for (int i = 0; i < 3; ++i) QOR_CRASH_POINT(12);
  EXPECT_EQ(GetCrashPointHitCount(12), before + 3);
  // Numbers past the table share one overflow counter and never fire.
  TriggerCrashPoint(100000);
}

TEST(CrashPoints, ArmedPointEndsTheProcessAtOnce) {
  const auto died = QorTest::RunInChild(
      [] {
        TriggerCrashPoint(4);
        TriggerCrashPoint(5);
        _exit(0);  // not reached
      },
      {"QOR_CRASH_POINT=5"});
  EXPECT_TRUE(died.exited);
  EXPECT_EQ(died.exitCode, QorCrashPointExitCode);
}

TEST(CrashPoints, HitNumberAndListsAreHonoured) {
  struct Case {
    const char* environment;
    int triggersOf7;
    bool dies;
  };
  const Case cases[] = {
      {"QOR_CRASH_POINT=7:3", 2, false},
      {"QOR_CRASH_POINT=7:3", 3, true},
      {"QOR_CRASH_POINT=1,7", 1, true},
      {"QOR_CRASH_POINT=8", 5, false},
      {"QOR_CRASH_POINT=garbage", 5, false},
  };
  for (const auto& c : cases) {
    const auto result = QorTest::RunInChild(
        [&] {
          ReloadCrashPointsFromEnvironment();
          for (int i = 0; i < c.triggersOf7; ++i) TriggerCrashPoint(7);
        },
        {c.environment});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, c.dies ? QorCrashPointExitCode : 0) << c.environment << " x" << c.triggersOf7;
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
